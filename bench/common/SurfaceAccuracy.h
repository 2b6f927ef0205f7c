#pragma once

#include "Scene.h"
#include "Usdz.h"

#include <QVector3D>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

// How close a reconstructed surface is to the simulator's true one: distances between
// meshes, sampling, summaries, and the alignment of a model whose frame and scale are
// its own (a model from photos alone) onto the truth.
namespace SurfaceAccuracy {

QVector3D closestOnTriangle(const QVector3D &p, const QVector3D &a, const QVector3D &b, const QVector3D &c);

// Distance from a point to a triangle mesh, through a uniform grid of triangles.
class MeshDistance {
public:
    MeshDistance(std::vector<QVector3D> points, std::vector<std::array<int, 3>> triangles)
        : points_(std::move(points)), triangles_(std::move(triangles))
    {
        for (int t = 0; t < int(triangles_.size()); ++t) {
            QVector3D lo = points_[size_t(triangles_[size_t(t)][0])], hi = lo;
            for (int k = 1; k < 3; ++k) {
                const QVector3D &p = points_[size_t(triangles_[size_t(t)][k])];
                for (int i = 0; i < 3; ++i) {
                    lo[i] = std::min(lo[i], p[i]);
                    hi[i] = std::max(hi[i], p[i]);
                }
            }
            for (int x = cell(lo.x()); x <= cell(hi.x()); ++x)
                for (int y = cell(lo.y()); y <= cell(hi.y()); ++y)
                    for (int z = cell(lo.z()); z <= cell(hi.z()); ++z)
                        cells_[key(x, y, z)].push_back(t);
        }
    }

    // Searches rings of cells until the nearest triangle found is nearer than the ring.
    double distance(const QVector3D &p, double limit = 0.05) const
    {
        const int cx = cell(p.x()), cy = cell(p.y()), cz = cell(p.z());
        double best = std::numeric_limits<double>::infinity();
        for (int ring = 0; ring * kCell <= limit + kCell; ++ring) {
            for (int x = cx - ring; x <= cx + ring; ++x)
                for (int y = cy - ring; y <= cy + ring; ++y)
                    for (int z = cz - ring; z <= cz + ring; ++z) {
                        if (std::max({std::abs(x - cx), std::abs(y - cy), std::abs(z - cz)}) != ring)
                            continue;
                        const auto it = cells_.find(key(x, y, z));
                        if (it == cells_.end())
                            continue;
                        for (int t : it->second) {
                            const auto &tri = triangles_[size_t(t)];
                            const QVector3D q = closestOnTriangle(p, points_[size_t(tri[0])], points_[size_t(tri[1])],
                                                                  points_[size_t(tri[2])]);
                            best = std::min(best, double((q - p).length()));
                        }
                    }
            if (best <= ring * kCell)
                break;
        }
        return std::min(best, limit);
    }

private:
    static constexpr double kCell = 0.005;
    static int cell(double v) { return int(std::floor(v / kCell)); }
    static qint64 key(int x, int y, int z)
    {
        return (qint64(x + 100000) << 40) | (qint64(y + 100000) << 20) | qint64(z + 100000);
    }
    std::vector<QVector3D> points_;
    std::vector<std::array<int, 3>> triangles_;
    std::unordered_map<qint64, std::vector<int>> cells_;
};

std::vector<QVector3D> sampleSurface(const std::vector<QVector3D> &points, const std::vector<std::array<int, 3>> &triangles,
                                     int count);

struct Summary {
    double mean = 0, p95 = 0, within2mm = 0, within3mm = 0;
};
Summary summarise(std::vector<double> distances);

// A model's mesh in the capture's frame (Z up; our USDZ files are Y up).
struct Mesh {
    std::vector<QVector3D> points;
    std::vector<std::array<int, 3>> triangles;
};
Mesh captureFrameMesh(const Usdz::Model &model);

struct Report {
    double scale = 1;    // what the alignment multiplied the model by
    Summary toTruth;     // model surface to the true surface
    Summary fromTruth;   // the whole true surface to the model
};

// Aligns the model onto the object's true surface by the best similarity (rotation,
// translation, scale) that ICP reaches from many starting orientations, then measures.
Report afterSimilarityAlignment(const Usdz::Model &model, const Scene &scene);

} // namespace SurfaceAccuracy
