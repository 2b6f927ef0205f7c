#pragma once

#include "PhotogrammetrySession.h"
#include "Shot.h"
#include "Usdz.h"

#include <array>
#include <functional>
#include <vector>

namespace open3d::geometry {
class TriangleMesh;
}
class AtlasLayout;

// textureMapping: lays the reduced surface out in an atlas of charts, colours every texel
// from the shots that see its point best (exposure levelled between shots, blended by
// angle and distance), fills the gutters, and turns it all into the package's model:
// Y up, vertices split only along chart seams, double-sided where the surface is open.
class TextureBaker {
public:
    using Progress = std::function<void(double fraction)>;
    using Cancelled = std::function<bool()>;
    static constexpr int kCandidatesPerTriangle = 4;

    // `occlusionTolerance`: how far in front of a surface point a shot's depth must lie
    // to count as hiding it (metres).
    TextureBaker(const std::vector<Shot> &shots, double occlusionTolerance, Progress progress, Cancelled cancelled);

    // False when cancelled. `mesh` needs vertex and triangle normals.
    bool bake(const open3d::geometry::TriangleMesh &mesh, Photogrammetry::Detail detail, Usdz::Model *model);

    int textureSize() const { return textureSize_; }

private:
    using Candidates = std::array<int, kCandidatesPerTriangle>;
    double view(const Shot &shot, const Eigen::Vector3d &point, const Eigen::Vector3d &normal, Eigen::Vector3d *colour) const;
    void levelExposure(const open3d::geometry::TriangleMesh &mesh, const std::vector<Candidates> &candidates);
    void bakeTriangle(const open3d::geometry::TriangleMesh &mesh, int triangle, const AtlasLayout &layout,
                      const Candidates &candidates, int side, std::vector<Eigen::Vector3f> &texels,
                      std::vector<uchar> &filled) const;
    QImage dilated(std::vector<Eigen::Vector3f> &texels, std::vector<uchar> &filled, int side) const;

    const std::vector<Shot> &shots_;
    double occlusionTolerance_;
    Progress progress_;
    Cancelled cancelled_;
    std::vector<double> gains_; // per shot
    int textureSize_ = 0;
};
