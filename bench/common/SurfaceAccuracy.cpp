#include "SurfaceAccuracy.h"

#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <random>

namespace SurfaceAccuracy {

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

namespace {

using open3d::pipelines::registration::RegistrationResult;

// More of the model matched, or as much matched more closely.
bool fitsBetter(const RegistrationResult &a, const RegistrationResult &b)
{
    return a.fitness_ > b.fitness_ + 1e-3 || (std::abs(a.fitness_ - b.fitness_) <= 1e-3 && a.inlier_rmse_ < b.inlier_rmse_);
}

// Every axis orientation, turned in 30-degree steps about the up axis (the axis
// orientations already hold the quarter turns), the model first scaled by `scale`: the
// `keep` best, best first. A body of revolution fits nearly as well turned any way at this
// coarse a distance, so the caller decides among them at a closer one.
std::vector<Eigen::Matrix4d> coarseAlignments(const open3d::geometry::PointCloud &source,
                                              const open3d::geometry::PointCloud &target, double scale, bool withScale,
                                              size_t keep)
{
    using namespace open3d::pipelines::registration;
    const Eigen::Vector3d sourceCentre = source.GetCenter(), targetCentre = target.GetCenter();
    std::vector<RegistrationResult> results;
    for (const Eigen::Matrix3d &axes : axisRotations())
        for (int step = 0; step < 3; ++step) {
            const Eigen::Matrix3d rotation = Eigen::AngleAxisd(step * M_PI / 6, Eigen::Vector3d::UnitZ()).toRotationMatrix() * axes;
            Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
            start.block<3, 3>(0, 0) = scale * rotation;
            start.block<3, 1>(0, 3) = targetCentre - scale * rotation * sourceCentre;
            results.push_back(RegistrationICP(source, target, 0.02, start, TransformationEstimationPointToPoint(withScale),
                                              ICPConvergenceCriteria(1e-6, 1e-6, 30)));
        }
    std::stable_sort(results.begin(), results.end(), fitsBetter);
    std::vector<Eigen::Matrix4d> best;
    for (size_t i = 0; i < std::min(keep, results.size()); ++i)
        best.push_back(results[i].transformation_);
    return best;
}

// Closer matches only, from `start`.
Eigen::Matrix4d fineAlignment(const open3d::geometry::PointCloud &source, const open3d::geometry::PointCloud &target,
                              Eigen::Matrix4d transform, bool withScale)
{
    using namespace open3d::pipelines::registration;
    for (double distance : {0.008, 0.004})
        transform = RegistrationICP(source, target, distance, transform, TransformationEstimationPointToPoint(withScale),
                                    ICPConvergenceCriteria(1e-8, 1e-8, 60))
                        .transformation_;
    return transform;
}

} // namespace

Report afterSimilarityAlignment(const Usdz::Model &model, const Scene &scene, bool withScale, const std::vector<bool> &seen)
{
    using namespace open3d::pipelines::registration;
    const Mesh mesh = captureFrameMesh(model);
    std::vector<QVector3D> truthPoints;
    for (const SurfaceSample &s : scene.sampleObjectSurface(6000, 3))
        truthPoints.push_back(s.position);
    const auto coarseSource = cloud(sampleSurface(mesh.points, mesh.triangles, 1000));
    const auto coarseTarget = cloud(truthPoints);
    const auto fineSource = cloud(sampleSurface(mesh.points, mesh.triangles, 20000));
    std::vector<QVector3D> denseTruth;
    for (const SurfaceSample &s : scene.sampleObjectSurface(60000, 5))
        denseTruth.push_back(s.position);
    const auto fineTarget = cloud(denseTruth);

    // The model's own scale first, rigidly; with scale, the similarity is refined from there
    // and also sought from scratch (from the ratio of the clouds' sizes). Scale freedom lets
    // ICP settle where a part of the model fits well and the rest does not, so the
    // similarity kept is the one closer matches favour, never worse than the rigid fit.
    // Each coarse start is refined before the closer matches choose. ICP barely moves the
    // scale from where it starts, so scales around the rigid fit's are each tried held,
    // and the best of them refined with the scale free.
    constexpr size_t starts = 6;
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    RegistrationResult best;
    best.fitness_ = -1;
    auto consider = [&](const Eigen::Matrix4d &start, bool scaled) {
        const Eigen::Matrix4d candidate = fineAlignment(fineSource, fineTarget, start, scaled);
        const RegistrationResult result = EvaluateRegistration(fineSource, fineTarget, 0.004, candidate);
        if (fitsBetter(result, best)) {
            best = result;
            transform = candidate;
        }
    };
    for (const Eigen::Matrix4d &start : coarseAlignments(coarseSource, coarseTarget, 1.0, false, starts))
        consider(start, false);
    if (withScale) {
        const double sizeRatio = rmsRadius(coarseTarget, coarseTarget.GetCenter()) / rmsRadius(coarseSource, coarseSource.GetCenter());
        const Eigen::Matrix4d rigid = transform;
        const Eigen::Vector3d centre = fineSource.GetCenter();
        const Eigen::Vector3d placedCentre = rigid.block<3, 3>(0, 0) * centre + rigid.block<3, 1>(0, 3);
        // A scale off by more than 8 % fits so badly it shows without a finer figure.
        auto held = [&](double scale) {
            Eigen::Matrix4d start = rigid;
            start.block<3, 3>(0, 0) *= scale;
            start.block<3, 1>(0, 3) = placedCentre - start.block<3, 3>(0, 0) * centre;
            consider(start, false);
        };
        for (int step = -8; step <= 8; ++step)
            held(1.0 + 0.01 * step);
        // Then in quarter steps round the best, so the figure reads finer than 1 %.
        const double coarse = std::cbrt(transform.block<3, 3>(0, 0).determinant());
        for (const int quarter : {-3, -2, -1, 1, 2, 3})
            held(coarse + 0.0025 * quarter);
        consider(transform, true);
        for (const Eigen::Matrix4d &start : coarseAlignments(coarseSource, coarseTarget, sizeRatio, true, starts))
            consider(start, true);
    }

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
    std::vector<double> backward, backwardSeen;
    const std::vector<SurfaceSample> samples = scene.sampleObjectSurface(100000);
    for (size_t i = 0; i < samples.size(); ++i) {
        backward.push_back(toModel.distance(samples[i].position));
        if (seen.empty() || seen[i])
            backwardSeen.push_back(backward.back());
    }
    report.fromTruth = summarise(backward);
    report.fromSeen = summarise(backwardSeen);
    return report;
}

} // namespace SurfaceAccuracy
