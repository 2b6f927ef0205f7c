#include "PoseRefinement.h"

#include <Eigen/Dense>

namespace {

// Between passes the phone walks further and drift jumps by several millimetres, but a
// step much beyond the fused band cannot have been measured: it is a wrong lock.
constexpr double maximumStepInBands = 2.5;
// Share of the shot's points that must fall where the volume already knows the surface.
constexpr double minimumOverlap = 0.3;

std::vector<Eigen::Vector3d> measuredPoints(const PoseRefinement::Shot &shot)
{
    const DepthMap &depth = *shot.depth;
    const CameraIntrinsics &k = shot.intrinsics;
    std::vector<Eigen::Vector3d> points;
    for (int y = 0; y < depth.height; ++y)
        for (int x = 0; x < depth.width; ++x)
            if (const double z = depth.at(x, y); z > 0)
                points.emplace_back((x + 0.5 - k.cx) / k.fx * z, (y + 0.5 - k.cy) / k.fy * z, z);
    return points;
}

struct Step {
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    double overlap = 0;
};

// Gauss-Newton on the signed distance of the shot's points (object frame) to the fused
// surface, for a translation.
Step registerTranslation(const std::vector<Eigen::Vector3d> &points, const DepthFusion &volume)
{
    Step step;
    for (int iteration = 0; iteration < 12; ++iteration) {
        Eigen::Matrix3d normalMatrix = Eigen::Matrix3d::Zero();
        Eigen::Vector3d residual = Eigen::Vector3d::Zero();
        int used = 0;
        for (const Eigen::Vector3d &p : points) {
            Eigen::Vector3d gradient;
            const auto distance = volume.signedDistance(p + step.translation, &gradient);
            if (!distance || gradient.squaredNorm() < 0.25)
                continue;
            normalMatrix += gradient * gradient.transpose();
            residual += gradient * *distance;
            ++used;
        }
        step.overlap = points.empty() ? 0 : double(used) / double(points.size());
        if (used < 50)
            return step;
        // A little damping holds a direction the surface does not constrain where it is.
        normalMatrix += Eigen::Matrix3d::Identity() * (1e-3 * used);
        const Eigen::Vector3d delta = -normalMatrix.ldlt().solve(residual);
        step.translation += delta;
        if (delta.norm() < 1e-5)
            break;
    }
    return step;
}

} // namespace

PoseRefinement::Summary PoseRefinement::refine(std::vector<Shot> &shots, const std::function<bool()> &cancelled,
                                               const std::function<void(double)> &progress) const
{
    Summary summary;
    // The correction (object frame) the last shot needed.
    Eigen::Vector3d correction = Eigen::Vector3d::Zero();
    for (size_t i = 0; i < shots.size(); ++i) {
        if (cancelled())
            return summary;
        Eigen::Matrix4d pose = shots[i].cameraToObject;
        pose.block<3, 1>(0, 3) += correction;
        if (i > 0) {
            std::vector<Eigen::Vector3d> points = measuredPoints(shots[i]);
            for (Eigen::Vector3d &p : points)
                p = pose.block<3, 3>(0, 0) * p + pose.block<3, 1>(0, 3);
            const Step step = registerTranslation(points, volume_);
            if (step.overlap >= minimumOverlap && step.translation.norm() <= maximumStepInBands * volume_.truncation()) {
                correction += step.translation;
                pose.block<3, 1>(0, 3) += step.translation;
                summary.largestCorrection = std::max(summary.largestCorrection, correction.norm());
                ++summary.registered;
            } else {
                ++summary.carried;
            }
        }
        shots[i].cameraToObject = pose;
        volume_.integrate(*shots[i].depth, shots[i].intrinsics, pose);
        progress(double(i + 1) / double(shots.size()));
    }
    return summary;
}
