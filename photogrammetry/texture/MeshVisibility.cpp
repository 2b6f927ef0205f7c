#include "MeshVisibility.h"

#include "Parallel.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

MeshVisibility::MeshVisibility(const std::vector<Eigen::Vector3d> &vertices, const std::vector<Eigen::Vector3i> &triangles,
                               const std::vector<Camera> &cameras, double tolerance, int maxSide)
    : cameras_(cameras), buffers_(cameras.size()), tolerance_(tolerance)
{
    parallelEach(int(cameras_.size()), [&](int i) {
        const CameraIntrinsics &k = cameras_[size_t(i)].intrinsics;
        Buffer &b = buffers_[size_t(i)];
        b.scale = std::min(1.0, double(maxSide) / std::max({k.width, k.height, 1}));
        b.width = std::max(1, int(std::ceil(k.width * b.scale)));
        b.height = std::max(1, int(std::ceil(k.height * b.scale)));
        render(b, cameras_[size_t(i)], vertices, triangles);
    }, [] { return false; });
}

// A z-buffer of the surface: each pixel keeps the nearest depth of the triangles over it.
void MeshVisibility::render(Buffer &b, const Camera &camera, const std::vector<Eigen::Vector3d> &vertices,
                            const std::vector<Eigen::Vector3i> &triangles) const
{
    b.depth.assign(size_t(b.width) * size_t(b.height), std::numeric_limits<float>::infinity());
    const CameraIntrinsics &k = camera.intrinsics;
    std::vector<Eigen::Vector3d> projected(vertices.size());
    for (size_t v = 0; v < vertices.size(); ++v) {
        const Eigen::Vector3d c = (camera.objectToCamera * vertices[v].homogeneous()).head<3>();
        projected[v] = c.z() > 1e-4 ? Eigen::Vector3d((k.fx * c.x() / c.z() + k.cx) * b.scale,
                                                      (k.fy * c.y() / c.z() + k.cy) * b.scale, c.z())
                                    : Eigen::Vector3d(0, 0, -1);
    }
    for (const Eigen::Vector3i &t : triangles) {
        const Eigen::Vector3d &a = projected[size_t(t[0])], &p = projected[size_t(t[1])], &q = projected[size_t(t[2])];
        if (a.z() <= 0 || p.z() <= 0 || q.z() <= 0)
            continue;
        const double area = (p.x() - a.x()) * (q.y() - a.y()) - (q.x() - a.x()) * (p.y() - a.y());
        if (std::abs(area) < 1e-12)
            continue;
        const int x0 = std::max(0, int(std::floor(std::min({a.x(), p.x(), q.x()}))));
        const int x1 = std::min(b.width - 1, int(std::ceil(std::max({a.x(), p.x(), q.x()}))));
        const int y0 = std::max(0, int(std::floor(std::min({a.y(), p.y(), q.y()}))));
        const int y1 = std::min(b.height - 1, int(std::ceil(std::max({a.y(), p.y(), q.y()}))));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                const double w1 = ((px - a.x()) * (q.y() - a.y()) - (py - a.y()) * (q.x() - a.x())) / area;
                const double w2 = ((p.x() - a.x()) * (py - a.y()) - (p.y() - a.y()) * (px - a.x())) / area;
                const double w0 = 1 - w1 - w2;
                if (w0 < 0 || w1 < 0 || w2 < 0)
                    continue;
                // Depth is linear in 1/z across the image.
                const double z = 1.0 / (w0 / a.z() + w1 / p.z() + w2 / q.z());
                float &d = b.depth[size_t(y) * size_t(b.width) + size_t(x)];
                d = std::min(d, float(z));
            }
    }
}

bool MeshVisibility::sees(int camera, const Eigen::Vector3d &point) const
{
    const Camera &c = cameras_[size_t(camera)];
    const Eigen::Vector3d pc = (c.objectToCamera * point.homogeneous()).head<3>();
    if (pc.z() <= 1e-4)
        return false;
    const CameraIntrinsics &k = c.intrinsics;
    const double u = k.fx * pc.x() / pc.z() + k.cx, v = k.fy * pc.y() / pc.z() + k.cy;
    if (u < 0 || v < 0 || u >= k.width || v >= k.height)
        return false;
    const Buffer &b = buffers_[size_t(camera)];
    const int x = std::min(b.width - 1, int(u * b.scale)), y = std::min(b.height - 1, int(v * b.scale));
    const float surface = b.depth[size_t(y) * size_t(b.width) + size_t(x)];
    return !std::isfinite(surface) || pc.z() - tolerance_ <= double(surface);
}
