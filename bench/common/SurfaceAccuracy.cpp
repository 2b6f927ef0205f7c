#include "SurfaceAccuracy.h"

#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <random>

namespace SurfaceAccuracy {

QVector3D closestOnTriangle(const QVector3D &p, const QVector3D &a, const QVector3D &b, const QVector3D &c)
{
    // Ericson, Real-Time Collision Detection, 5.1.5.
    const QVector3D ab = b - a, ac = c - a, ap = p - a;
    const float d1 = QVector3D::dotProduct(ab, ap), d2 = QVector3D::dotProduct(ac, ap);
    if (d1 <= 0 && d2 <= 0)
        return a;
    const QVector3D bp = p - b;
    const float d3 = QVector3D::dotProduct(ab, bp), d4 = QVector3D::dotProduct(ac, bp);
    if (d3 >= 0 && d4 <= d3)
        return b;
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0)
        return a + ab * (d1 / (d1 - d3));
    const QVector3D cp = p - c;
    const float d5 = QVector3D::dotProduct(ab, cp), d6 = QVector3D::dotProduct(ac, cp);
    if (d6 >= 0 && d5 <= d6)
        return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0)
        return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const float denom = 1.0f / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}


std::vector<QVector3D> sampleSurface(const std::vector<QVector3D> &points, const std::vector<std::array<int, 3>> &triangles,
                                     int count)
{
    std::vector<double> cumulative;
    double total = 0;
    for (const auto &t : triangles) {
        total += 0.5 * double(QVector3D::crossProduct(points[size_t(t[1])] - points[size_t(t[0])],
                                                      points[size_t(t[2])] - points[size_t(t[0])]).length());
        cumulative.push_back(total);
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<QVector3D> samples;
    for (int k = 0; k < count; ++k) {
        const size_t index = size_t(std::lower_bound(cumulative.begin(), cumulative.end(), uniform(random) * total)
                                    - cumulative.begin());
        const auto &t = triangles[std::min(index, triangles.size() - 1)];
        float u = float(uniform(random)), v = float(uniform(random));
        if (u + v > 1) {
            u = 1 - u;
            v = 1 - v;
        }
        const QVector3D &a = points[size_t(t[0])], &b = points[size_t(t[1])], &c = points[size_t(t[2])];
        samples.push_back(a + (b - a) * u + (c - a) * v);
    }
    return samples;
}

Summary summarise(std::vector<double> d)
{
    Summary s;
    std::sort(d.begin(), d.end());
    for (double v : d) {
        s.mean += v / double(d.size());
        s.within2mm += v <= 0.002 ? 1.0 / double(d.size()) : 0;
        s.within3mm += v <= 0.003 ? 1.0 / double(d.size()) : 0;
    }
    s.p95 = d[size_t(0.95 * double(d.size() - 1))];
    return s;
}

Mesh captureFrameMesh(const Usdz::Model &model)
{
    Mesh mesh;
    for (const QVector3D &p : model.points)
        mesh.points.emplace_back(p.x(), -p.z(), p.y());
    for (size_t i = 0; i + 2 < model.faceVertexIndices.size(); i += 3)
        mesh.triangles.push_back({model.faceVertexIndices[i], model.faceVertexIndices[i + 1], model.faceVertexIndices[i + 2]});
    return mesh;
}

namespace {

open3d::geometry::PointCloud cloud(const std::vector<QVector3D> &points)
{
    open3d::geometry::PointCloud result;
    for (const QVector3D &p : points)
        result.points_.emplace_back(p.x(), p.y(), p.z());
    return result;
}

// The 24 rotations that map the axes onto each other.
std::vector<Eigen::Matrix3d> axisRotations()
{
    std::vector<Eigen::Matrix3d> rotations;
    const int permutations[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto &permutation : permutations)
        for (int signs = 0; signs < 8; ++signs) {
            Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
            for (int row = 0; row < 3; ++row)
                m(row, permutation[row]) = (signs >> row) & 1 ? -1 : 1;
            if (m.determinant() > 0)
                rotations.push_back(m);
        }
    return rotations;
}

double rmsRadius(const open3d::geometry::PointCloud &points, const Eigen::Vector3d &centre)
{
    double sum = 0;
    for (const auto &p : points.points_)
        sum += (p - centre).squaredNorm();
    return std::sqrt(sum / double(points.points_.size()));
}

} // namespace

Report afterSimilarityAlignment(const Usdz::Model &model, const Scene &scene)
{
    using namespace open3d::pipelines::registration;
    const Mesh mesh = captureFrameMesh(model);
    std::vector<QVector3D> truthPoints;
    for (const SurfaceSample &s : scene.sampleObjectSurface(6000, 3))
        truthPoints.push_back(s.position);
    const auto coarseSource = cloud(sampleSurface(mesh.points, mesh.triangles, 1000));
    const auto coarseTarget = cloud(truthPoints);
    const Eigen::Vector3d sourceCentre = coarseSource.GetCenter(), targetCentre = coarseTarget.GetCenter();
    const double scale = rmsRadius(coarseTarget, targetCentre) / rmsRadius(coarseSource, sourceCentre);

    // Coarse: every axis orientation, turned in 30-degree steps about the up axis
    // (the axis orientations already hold the quarter turns).
    RegistrationResult best;
    best.fitness_ = -1;
    for (const Eigen::Matrix3d &axes : axisRotations())
        for (int step = 0; step < 3; ++step) {
            const Eigen::Matrix3d rotation = Eigen::AngleAxisd(step * M_PI / 6, Eigen::Vector3d::UnitZ()).toRotationMatrix() * axes;
            Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
            start.block<3, 3>(0, 0) = scale * rotation;
            start.block<3, 1>(0, 3) = targetCentre - scale * rotation * sourceCentre;
            const RegistrationResult result =
                RegistrationICP(coarseSource, coarseTarget, 0.02, start, TransformationEstimationPointToPoint(true),
                                ICPConvergenceCriteria(1e-6, 1e-6, 30));
            if (result.fitness_ > best.fitness_ + 1e-3
                || (std::abs(result.fitness_ - best.fitness_) <= 1e-3 && result.inlier_rmse_ < best.inlier_rmse_))
                best = result;
        }
    // Fine: more points, closer matches only.
    const auto fineSource = cloud(sampleSurface(mesh.points, mesh.triangles, 20000));
    std::vector<QVector3D> denseTruth;
    for (const SurfaceSample &s : scene.sampleObjectSurface(60000, 5))
        denseTruth.push_back(s.position);
    const auto fineTarget = cloud(denseTruth);
    Eigen::Matrix4d transform = best.transformation_;
    for (double distance : {0.008, 0.004})
        transform = RegistrationICP(fineSource, fineTarget, distance, transform, TransformationEstimationPointToPoint(true),
                                    ICPConvergenceCriteria(1e-8, 1e-8, 60))
                        .transformation_;

    Report report;
    report.scale = std::cbrt(transform.block<3, 3>(0, 0).determinant());
    std::vector<QVector3D> aligned;
    for (const QVector3D &p : mesh.points) {
        const Eigen::Vector3d q = transform.block<3, 3>(0, 0) * Eigen::Vector3d(p.x(), p.y(), p.z()) + transform.block<3, 1>(0, 3);
        aligned.emplace_back(float(q.x()), float(q.y()), float(q.z()));
    }
    const SceneMesh &truth = scene.objectMesh();
    const MeshDistance toTruth(truth.positions, truth.triangles);
    std::vector<double> forward;
    for (const QVector3D &p : sampleSurface(aligned, mesh.triangles, 100000))
        forward.push_back(toTruth.distance(p));
    report.toTruth = summarise(forward);
    const MeshDistance toModel(aligned, mesh.triangles);
    std::vector<double> backward;
    for (const SurfaceSample &s : scene.sampleObjectSurface(100000))
        backward.push_back(toModel.distance(s.position));
    report.fromTruth = summarise(backward);
    return report;
}

} // namespace SurfaceAccuracy
