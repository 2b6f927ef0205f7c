#include "PoseRefinement.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <map>
#include <optional>

namespace {

// Between passes the phone walks further and drift jumps by several millimetres, but a
// step much beyond the fused band cannot have been measured: it is a wrong lock.
constexpr double maximumStepInBands = 2.5;
// Share of the shot's points that must fall where the volume already knows the surface.
constexpr double minimumOverlap = 0.3;

// The shot's measured points (camera frame), every `step`-th pixel each way.
std::vector<Eigen::Vector3d> measuredPoints(const PoseRefinement::Shot &shot, int step = 1)
{
    const DepthMap &depth = *shot.depth;
    const CameraIntrinsics &k = shot.intrinsics;
    std::vector<Eigen::Vector3d> points;
    for (int y = step / 2; y < depth.height; y += step)
        for (int x = step / 2; x < depth.width; x += step)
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

// A settled frame moves by no more than the fused band, nor turns by more than the
// coarse placement can be off.
constexpr double maximumFrameTurnDegrees = 5;
constexpr double minimumFrameOverlap = 0.2;
// Shots that must see the support before the frame is moved onto it.
constexpr size_t minimumSupportViews = 5;

// The rigid motion (object frame) that carries a later frame's shots onto the fused
// surface: Gauss-Newton on the signed distance of all their points, Huber-weighted as
// what one frame saw and the other did not meets the surface at a slant.
std::optional<Eigen::Matrix4d> settleFrame(const std::vector<Eigen::Vector3d> &points, const DepthFusion &volume)
{
    if (points.size() < 200)
        return std::nullopt;
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d &p : points)
        centre += p / double(points.size());
    double spread = 0;
    for (const Eigen::Vector3d &p : points)
        spread += (p - centre).squaredNorm() / double(points.size());
    // Turns about the points' centre, so that turning and shifting stay apart.
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    const double huber = volume.voxel();
    double overlap = 0;
    for (int iteration = 0; iteration < 20; ++iteration) {
        Eigen::Matrix<double, 6, 6> normal = Eigen::Matrix<double, 6, 6>::Zero();
        Eigen::Matrix<double, 6, 1> rhs = Eigen::Matrix<double, 6, 1>::Zero();
        int used = 0;
        for (const Eigen::Vector3d &p : points) {
            const Eigen::Vector3d arm = rotation * (p - centre);
            Eigen::Vector3d gradient;
            const auto distance = volume.signedDistance(centre + arm + translation, &gradient);
            if (!distance || gradient.squaredNorm() < 0.25)
                continue;
            Eigen::Matrix<double, 6, 1> j;
            j << arm.cross(gradient), gradient;
            const double weight = std::abs(*distance) <= huber ? 1.0 : huber / std::abs(*distance);
            normal += weight * j * j.transpose();
            rhs -= weight * j * *distance;
            ++used;
        }
        overlap = double(used) / double(points.size());
        if (used < 200)
            return std::nullopt;
        // Damping holds what the surface leaves free: a body of revolution's turn.
        normal.topLeftCorner<3, 3>() += Eigen::Matrix3d::Identity() * (1e-3 * used * spread);
        normal.bottomRightCorner<3, 3>() += Eigen::Matrix3d::Identity() * (1e-3 * used);
        const Eigen::Matrix<double, 6, 1> step = normal.ldlt().solve(rhs);
        if (!step.allFinite())
            return std::nullopt;
        const double angle = step.head<3>().norm();
        if (angle > 0)
            rotation = Eigen::AngleAxisd(angle, step.head<3>() / angle).toRotationMatrix() * rotation;
        translation += step.tail<3>();
        if (angle < 1e-6 && step.tail<3>().norm() < 1e-6)
            break;
    }
    const double turned = Eigen::AngleAxisd(rotation).angle() * 180 / M_PI;
    if (overlap < minimumFrameOverlap || turned > maximumFrameTurnDegrees
        || translation.norm() > maximumStepInBands * volume.truncation())
        return std::nullopt;
    Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
    motion.block<3, 3>(0, 0) = rotation;
    motion.block<3, 1>(0, 3) = centre + translation - rotation * centre;
    return motion;
}

// Every third pixel of every shot of `frame`, in the object frame: plenty for six unknowns.
std::vector<Eigen::Vector3d> framePoints(const std::vector<PoseRefinement::Shot> &shots, const std::vector<size_t> &frame)
{
    std::vector<Eigen::Vector3d> points;
    for (size_t i : frame) {
        const Eigen::Matrix4d &pose = shots[i].cameraToObject;
        for (const Eigen::Vector3d &p : measuredPoints(shots[i], 3))
            points.push_back(pose.block<3, 3>(0, 0) * p + pose.block<3, 1>(0, 3));
    }
    return points;
}

// The support's height in the frame, as the shots saw it after their own corrections
// (`tracked`: their heights before): the median, once enough shots saw it.
std::optional<double> supportLift(const std::vector<PoseRefinement::Shot> &shots, const std::vector<size_t> &frame,
                                  const std::vector<double> &tracked,
                                  std::optional<double> PoseRefinement::Shot::*height = &PoseRefinement::Shot::supportHeight)
{
    std::vector<double> heights;
    for (size_t n = 0; n < frame.size(); ++n)
        if (const PoseRefinement::Shot &shot = shots[frame[n]]; shot.*height)
            heights.push_back(*(shot.*height) + shot.cameraToObject(2, 3) - tracked[n]);
    if (heights.size() < minimumSupportViews)
        return std::nullopt;
    std::nth_element(heights.begin(), heights.begin() + long(heights.size() / 2), heights.end());
    return heights[heights.size() / 2];
}

} // namespace

PoseRefinement::Summary PoseRefinement::refine(std::vector<Shot> &shots, const std::function<bool()> &cancelled,
                                               const std::function<void(double)> &progress) const
{
    Summary summary;
    // The frames in the order the capture first used them, each with its shots in order.
    std::vector<std::vector<size_t>> frames;
    std::map<int, size_t> frameIndex;
    for (size_t i = 0; i < shots.size(); ++i) {
        const auto [it, added] = frameIndex.emplace(shots[i].frame, frames.size());
        if (added)
            frames.emplace_back();
        frames[it->second].push_back(i);
    }
    // A later frame's shots are fused twice: into a volume of their own, then into the whole.
    const size_t work = 2 * shots.size() - (frames.empty() ? 0 : frames.front().size());
    size_t done = 0;
    // Fuses `order` into `volume`, each shot but the first registered to those before it.
    auto registerAndFuse = [&](DepthFusion &volume, const std::vector<size_t> &order) {
        // The correction (object frame) the last shot needed.
        Eigen::Vector3d correction = Eigen::Vector3d::Zero();
        for (size_t n = 0; n < order.size(); ++n) {
            if (cancelled())
                return false;
            Shot &shot = shots[order[n]];
            Eigen::Matrix4d pose = shot.cameraToObject;
            pose.block<3, 1>(0, 3) += correction;
            if (n > 0) {
                std::vector<Eigen::Vector3d> points = measuredPoints(shot);
                for (Eigen::Vector3d &p : points)
                    p = pose.block<3, 3>(0, 0) * p + pose.block<3, 1>(0, 3);
                const Step step = registerTranslation(points, volume);
                if (step.overlap >= minimumOverlap && step.translation.norm() <= maximumStepInBands * volume.truncation()) {
                    correction += step.translation;
                    pose.block<3, 1>(0, 3) += step.translation;
                    summary.largestCorrection = std::max(summary.largestCorrection, correction.norm());
                    ++summary.registered;
                } else {
                    ++summary.carried;
                }
            }
            shot.cameraToObject = pose;
            volume.integrate(*shot.depth, shot.intrinsics, pose);
            progress(double(++done) / double(work));
        }
        return true;
    };
    for (size_t f = 0; f < frames.size(); ++f) {
        if (f == 0) {
            std::vector<double> tracked;
            for (size_t i : frames[f])
                tracked.push_back(shots[i].cameraToObject(2, 3));
            if (!registerAndFuse(volume_, frames[f]))
                return summary;
            const auto lift = supportLift(shots, frames[f], tracked);
            const auto detected = supportLift(shots, frames[f], tracked, &Shot::supportHeightAsRead);
            if (lift && std::abs(*lift) <= maximumStepInBands * volume_.truncation()) {
                volume_.translate(Eigen::Vector3d(0, 0, -*lift));
                for (Shot &shot : shots)
                    shot.cameraToObject(2, 3) -= *lift;
                summary.supportLift = *lift;
                if (detected && std::abs(*lift - *detected) <= volume_.truncation())
                    summary.supportAboveFrame = *lift - *detected;
            }
            continue;
        }
        // Its own drift corrected first, so that the frame is settled as the surface it
        // measured rather than a smear of its passes.
        DepthFusion own(volume_.boundsMin(), volume_.boundsMax(), volume_.voxel());
        if (!registerAndFuse(own, frames[f]))
            return summary;
        if (const auto motion = settleFrame(framePoints(shots, frames[f]), volume_)) {
            for (size_t i : frames[f])
                shots[i].cameraToObject = *motion * shots[i].cameraToObject;
            ++summary.framesSettled;
        }
        // Then fused as settled: registered one by one again, each shot would slide along
        // what the first frame leaves free (a body of revolution's axis) by its own noise.
        for (size_t i : frames[f]) {
            if (cancelled())
                return summary;
            volume_.integrate(*shots[i].depth, shots[i].intrinsics, shots[i].cameraToObject);
            progress(double(++done) / double(work));
        }
    }
    return summary;
}
