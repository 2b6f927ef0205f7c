/*
 * Cuts one object out of a reference mesh and tells where a camera sees it. The constructor fits
 * the dominant plane to points sampled on the mesh, turns its normal toward the cameras and tests
 * each triangle's centre with contains, keeping the answer both as a list of indices and as one
 * flag per triangle. The samples come from the listed triangles alone, while the mask rasterises
 * the whole mesh into a depth buffer and uses the flags to colour whichever surface is nearest.
 */
#include "ReferenceRegion.h"

#include <open3d/geometry/PointCloud.h>

#include <algorithm>
#include <cmath>
#include <limits>

ReferenceRegion::ReferenceRegion(std::shared_ptr<open3d::geometry::TriangleMesh> reference,
                                 const std::vector<Eigen::Vector3d> &cameraCentres, const Eigen::Vector3d &boxLow,
                                 const Eigen::Vector3d &boxHigh, double margin)
    : reference_(std::move(reference)), low_(boxLow), high_(boxHigh), margin_(margin)
{
    Eigen::Vector3d cameras = Eigen::Vector3d::Zero();
    for (const auto &c : cameraCentres)
        cameras += c / double(cameraCentres.size());
    const auto [plane, inliers] = reference_->SamplePointsUniformly(60000)->SegmentPlane(0.02, 3, 2000);
    // Scaling all four coefficients by the normal's length makes the plane equation a signed
    // distance in the mesh's units, which contains compares with margin_. For example (0, 0, 2,
    // -4) becomes (0, 0, 1, -2), and a point at z = 2.5 lies 0.5 in front.
    wall_ = plane / plane.head<3>().norm();
    // Negating all four coefficients keeps the same plane but swaps its sides, so the mean camera
    // position ends up at a positive distance.
    if (wall_.head<3>().dot(cameras) + wall_.w() < 0)
        wall_ = -wall_;
    triangleInRegion_.assign(reference_->triangles_.size(), false);
    for (size_t t = 0; t < reference_->triangles_.size(); ++t) {
        const Eigen::Vector3i &tri = reference_->triangles_[t];
        const Eigen::Vector3d centre = (reference_->vertices_[size_t(tri[0])] + reference_->vertices_[size_t(tri[1])]
                                        + reference_->vertices_[size_t(tri[2])]) / 3.0;
        // Needs wall_ in its final form. The centre decides for the whole triangle, even if a
        // corner reaches past the box.
        if (contains(centre)) {
            triangleInRegion_[t] = true;
            inRegion_.push_back(t);
        }
    }
}

bool ReferenceRegion::contains(const Eigen::Vector3d &point) const
{
    return (point.array() >= low_.array()).all() && (point.array() <= high_.array()).all()
           && wall_.head<3>().dot(point) + wall_.w() >= margin_;
}

std::vector<Eigen::Vector3d> ReferenceRegion::samples(int count) const
{
    open3d::geometry::TriangleMesh region;
    // All vertices are copied first so that the triangles' original indices stay valid; the unused
    // ones are dropped after that.
    region.vertices_ = reference_->vertices_;
    for (const size_t t : inRegion_)
        region.triangles_.push_back(reference_->triangles_[t]);
    // Open3D refuses to sample a mesh without triangles.
    if (region.triangles_.empty())
        return {};
    region.RemoveUnreferencedVertices();
    return region.SamplePointsUniformly(size_t(count))->points_;
}

QImage ReferenceRegion::mask(const Eigen::Matrix4d &cameraToWorld, const CameraIntrinsics &k) const
{
    const Eigen::Matrix4d worldToCamera = cameraToWorld.inverse();
    std::vector<float> depth(size_t(k.width) * size_t(k.height), std::numeric_limits<float>::infinity());
    QImage out(k.width, k.height, QImage::Format_Grayscale8);
    out.fill(0);
    std::vector<Eigen::Vector3d> projected(reference_->vertices_.size());
    for (size_t i = 0; i < projected.size(); ++i) {
        const Eigen::Vector3d c = (worldToCamera * reference_->vertices_[i].homogeneous()).head<3>();
        projected[i] = Eigen::Vector3d(k.fx * c.x() / c.z() + k.cx, k.fy * c.y() / c.z() + k.cy, c.z());
    }
    for (size_t t = 0; t < reference_->triangles_.size(); ++t) {
        const Eigen::Vector3i &tri = reference_->triangles_[t];
        const Eigen::Vector3d &a = projected[size_t(tri[0])], &b = projected[size_t(tri[1])], &c = projected[size_t(tri[2])];
        // Dividing by a depth near or below zero gives useless picture coordinates, so one such
        // corner drops the triangle.
        if (a.z() <= 0.05 || b.z() <= 0.05 || c.z() <= 0.05)
            continue;
        const double area = (b.x() - a.x()) * (c.y() - a.y()) - (c.x() - a.x()) * (b.y() - a.y());
        if (std::abs(area) < 1e-9)
            continue;
        const int x0 = std::max(0, int(std::floor(std::min({a.x(), b.x(), c.x()})))),
                  x1 = std::min(k.width - 1, int(std::ceil(std::max({a.x(), b.x(), c.x()})))),
                  y0 = std::max(0, int(std::floor(std::min({a.y(), b.y(), c.y()})))),
                  y1 = std::min(k.height - 1, int(std::ceil(std::max({a.y(), b.y(), c.y()}))));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const double px = x, py = y;
                // Dividing by the signed area makes the weights positive inside for either
                // winding.
                const double w0 = ((b.x() - px) * (c.y() - py) - (c.x() - px) * (b.y() - py)) / area;
                const double w1 = ((c.x() - px) * (a.y() - py) - (a.x() - px) * (c.y() - py)) / area;
                const double w2 = 1 - w0 - w1;
                if (w0 < 0 || w1 < 0 || w2 < 0)
                    continue;
                // Perspective-correct depth: interpolate 1/z.
                const double z = 1.0 / (w0 / a.z() + w1 / b.z() + w2 / c.z());
                float &d = depth[size_t(y) * size_t(k.width) + size_t(x)];
                // A nearer triangle outside the region writes 0 over an earlier 255, which is how
                // occluders hide the region whatever the triangle order.
                if (z < d) {
                    d = float(z);
                    out.scanLine(y)[x] = triangleInRegion_[t] ? 255 : 0;
                }
            }
    }
    return out;
}
