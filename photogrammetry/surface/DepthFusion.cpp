#include "DepthFusion.h"

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/pipelines/integration/UniformTSDFVolume.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

using open3d::pipelines::integration::TSDFVolumeColorType;
using open3d::pipelines::integration::UniformTSDFVolume;

DepthFusion::DepthFusion(const Eigen::Vector3d &boundsMin, const Eigen::Vector3d &boundsMax, double voxel)
    : origin_(boundsMin), boundsMax_(boundsMax), voxel_(voxel),
      // A narrow band: thin walls (a cup's) must not be fused into one.
      truncation_(3 * voxel), n_(int(std::ceil((boundsMax - boundsMin).maxCoeff() / voxel)) + 1),
      volume_(std::make_unique<UniformTSDFVolume>(n_ * voxel, n_, truncation_, TSDFVolumeColorType::NoColor, boundsMin)),
      lastShot_(size_t(n_) * size_t(n_) * size_t(n_), -1)
{
}

DepthFusion::~DepthFusion() = default;

void DepthFusion::integrate(const DepthMap &depth, const CameraIntrinsics &k, const Eigen::Matrix4d &cameraToObject,
                            const DepthFusion *shape)
{
    // Visits only the voxels near each measured surface point (walking every pixel's ray
    // through the band) instead of the whole volume: the object fills little of its box.
    // A voxel is updated once per shot.
    const int shot = shots_++;
    const Eigen::Matrix4d objectToCamera = cameraToObject.inverse();
    const Eigen::Matrix3d rotation = cameraToObject.block<3, 3>(0, 0);
    const Eigen::Vector3d translation = cameraToObject.block<3, 1>(0, 3);
    const Eigen::Matrix3d inverseRotation = objectToCamera.block<3, 3>(0, 0);
    const Eigen::Vector3d inverseTranslation = objectToCamera.block<3, 1>(0, 3);
    const Eigen::Vector3d boundsMax = origin_ + Eigen::Vector3d::Constant(n_ * voxel_);
    // The change of depth to the next pixel along (dx, dy): a surface's slope. A step
    // steeper than a surface seen at 80 degrees is an edge between surfaces; where both
    // sides are surface they must agree, or the steps are noise.
    auto depthStep = [&](int x, int y, int dx, int dy) {
        const double here = depth.at(x, y);
        const double steepest = 5.7 * here / (dx ? k.fx : k.fy);
        double steps[2];
        int found = 0;
        for (int side : {-1, 1}) {
            const int nx = x + side * dx, ny = y + side * dy;
            if (nx < 0 || ny < 0 || nx >= k.width || ny >= k.height || depth.at(nx, ny) <= 0)
                continue;
            const double step = side * (depth.at(nx, ny) - here);
            if (std::abs(step) <= steepest)
                steps[found++] = step;
        }
        if (found < 2)
            return found ? steps[0] : 0.0;
        const double smaller = std::min(std::abs(steps[0]), std::abs(steps[1]));
        if (steps[0] * steps[1] <= 0 || std::max(std::abs(steps[0]), std::abs(steps[1])) > 2 * smaller)
            return 0.0;
        return 0.5 * (steps[0] + steps[1]);
    };
    // Each pixel's depth steps, so that a point anywhere in the pixel reads the surface's
    // depth there: on a surface seen at a grazing angle the depth changes by several
    // voxels across one pixel.
    std::vector<Eigen::Vector2f> slope(size_t(k.width) * size_t(k.height), Eigen::Vector2f::Zero());
    for (int y = 0; y < k.height; ++y)
        for (int x = 0; x < k.width; ++x)
            if (depth.at(x, y) > 0)
                slope[size_t(y) * size_t(k.width) + size_t(x)] = Eigen::Vector2f(float(depthStep(x, y, 1, 0)), float(depthStep(x, y, 0, 1)));
    auto depthAt = [&](double u, double v) {
        const int x = int(u), y = int(v);
        const double d = depth.at(x, y);
        if (d <= 0)
            return d;
        const Eigen::Vector2f &step = slope[size_t(y) * size_t(k.width) + size_t(x)];
        return d + (u - x - 0.5) * step.x() + (v - y - 0.5) * step.y();
    };
    auto update = [&](const Eigen::Vector3d &q) {
        const Eigen::Vector3d g = (q - origin_) / voxel_;
        const int ix = int(g.x()), iy = int(g.y()), iz = int(g.z());
        if (g.minCoeff() < 0 || ix >= n_ || iy >= n_ || iz >= n_)
            return;
        const size_t at = index(ix, iy, iz);
        if (lastShot_[at] == shot)
            return;
        lastShot_[at] = shot;
        const Eigen::Vector3d centre = origin_ + (Eigen::Vector3d(ix, iy, iz) + Eigen::Vector3d::Constant(0.5)) * voxel_;
        const Eigen::Vector3d pc = inverseRotation * centre + inverseTranslation;
        if (pc.z() <= 1e-3)
            return;
        const double u = k.fx * pc.x() / pc.z() + k.cx, v = k.fy * pc.y() / pc.z() + k.cy;
        if (u < 0 || v < 0 || u >= k.width || v >= k.height)
            return;
        const double measured = depthAt(u, v);
        if (measured <= 0)
            return;
        const double sdf = measured - pc.z();
        if (sdf < -truncation_)
            return;
        // The shape's gradient points to free space: a camera on its other side measured
        // another surface in front of this one.
        Eigen::Vector3d gradient;
        if (shape && sdf < 0 && shape->signedDistance(centre, &gradient) && gradient.dot(translation - centre) < 0)
            return;
        auto &cell = volume_->voxels_[at];
        const float value = float(std::min(1.0, sdf / truncation_));
        // Depth noise grows about with the square of the distance: a far measurement
        // counts for less (inverse variance, relative to one taken at half a metre).
        const float weight = float(std::clamp(std::pow(0.5 / measured, 4.0), 0.05, 4.0));
        cell.tsdf_ = (cell.tsdf_ * cell.weight_ + value * weight) / (cell.weight_ + weight);
        cell.weight_ += weight;
    };
    for (int y = 0; y < k.height; ++y)
        for (int x = 0; x < k.width; ++x) {
            const double d = depth.at(x, y);
            if (d <= 0)
                continue;
            const Eigen::Vector3d centreRay((x + 0.5 - k.cx) / k.fx, (y + 0.5 - k.cy) / k.fy, 1.0);
            const Eigen::Vector3d surface = rotation * (centreRay * d) + translation;
            // Only depth inside the object's box is fused: what the mask let through of
            // the table or the background would otherwise grow floaters.
            if ((surface.array() < origin_.array()).any() || (surface.array() > boundsMax.array()).any())
                continue;
            // Walk rays through the pixel whose hits on its surface lie no farther apart
            // than a voxel: far away, or on a surface seen at a grazing angle, a pixel covers
            // several voxels, and the voxels between sparser rays would stay empty (a cup's
            // inside, seen through its mouth by a shot or two, falls apart).
            const Eigen::Vector2f &step = slope[size_t(y) * size_t(k.width) + size_t(x)];
            const int raysX = std::clamp(int(std::ceil(std::hypot(d / k.fx, step.x()) / voxel_)), 1, 6);
            const int raysY = std::clamp(int(std::ceil(std::hypot(d / k.fy, step.y()) / voxel_)), 1, 6);
            for (int sy = 0; sy < raysY; ++sy)
                for (int sx = 0; sx < raysX; ++sx) {
                    const double u = x + (sx + 0.5) / raysX, v = y + (sy + 0.5) / raysY;
                    const Eigen::Vector3d ray((u - k.cx) / k.fx, (v - k.cy) / k.fy, 1.0);
                    const double hit = depthAt(u, v);
                    for (double offset = -truncation_; offset <= truncation_; offset += 0.5 * voxel_)
                        update(rotation * (ray * (hit + offset)) + translation);
                }
        }
}

std::optional<double> DepthFusion::signedDistance(const Eigen::Vector3d &p, Eigen::Vector3d *gradient) const
{
    // Voxel values sit at voxel centres; trilinear between the eight around `p`.
    const Eigen::Vector3d g = (p - origin_) / voxel_ - Eigen::Vector3d::Constant(0.5);
    const int x0 = int(std::floor(g.x())), y0 = int(std::floor(g.y())), z0 = int(std::floor(g.z()));
    if (x0 < 0 || y0 < 0 || z0 < 0 || x0 + 1 >= n_ || y0 + 1 >= n_ || z0 + 1 >= n_)
        return std::nullopt;
    const double fx = g.x() - x0, fy = g.y() - y0, fz = g.z() - z0;
    double v[2][2][2];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const auto &cell = volume_->voxels_[index(x0 + i, y0 + j, z0 + k)];
                // Unseen voxels, and those clamped at the band's edge, say nothing of where
                // the surface is.
                if (cell.weight_ <= 0 || std::abs(cell.tsdf_) >= 0.95f)
                    return std::nullopt;
                v[i][j][k] = cell.tsdf_ * truncation_;
            }
    auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
    const double x00 = lerp(v[0][0][0], v[1][0][0], fx), x10 = lerp(v[0][1][0], v[1][1][0], fx);
    const double x01 = lerp(v[0][0][1], v[1][0][1], fx), x11 = lerp(v[0][1][1], v[1][1][1], fx);
    const double y0v = lerp(x00, x10, fy), y1v = lerp(x01, x11, fy);
    if (gradient) {
        const double dx = lerp(lerp(v[1][0][0] - v[0][0][0], v[1][1][0] - v[0][1][0], fy),
                               lerp(v[1][0][1] - v[0][0][1], v[1][1][1] - v[0][1][1], fy), fz);
        const double dy = lerp(x10 - x00, x11 - x01, fz);
        const double dz = y1v - y0v;
        *gradient = Eigen::Vector3d(dx, dy, dz) / voxel_;
    }
    return lerp(y0v, y1v, fz);
}

void DepthFusion::translate(const Eigen::Vector3d &offset)
{
    origin_ += offset;
    boundsMax_ += offset;
    volume_->origin_ += offset;
}

std::shared_ptr<open3d::geometry::TriangleMesh> DepthFusion::extractMesh() const
{
    return volume_->ExtractTriangleMesh();
}
