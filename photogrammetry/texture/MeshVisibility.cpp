/*
 * Answers whether a camera sees a point of a surface by comparing the point's depth with a depth
 * image drawn beforehand. The constructor fills one buffer per camera: render draws the nearest
 * depth and its slope, then markEdges, which reads both, flags the pixels near outlines and depth
 * steps. After that the queries only read. Both sees and seesClearly go through seenPixel, which
 * projects the point and returns its buffer index or -1; seesClearly also consults the edge flags.
 */
#include "MeshVisibility.h"

#include "Parallel.h"

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

MeshVisibility::MeshVisibility(const std::vector<Eigen::Vector3d> &vertices, const std::vector<Eigen::Vector3i> &triangles,
                               const std::vector<Camera> &cameras, int maxSide, double edgeMargin)
    : cameras_(cameras), buffers_(cameras.size())
{
    // Each index writes only its own buffer and the mesh is only read, so the cameras can be drawn
    // side by side without a lock.
    parallelEach(int(cameras_.size()), [&](int i) {
        const CameraIntrinsics &k = cameras_[size_t(i)].intrinsics;
        Buffer &b = buffers_[size_t(i)];
        // Large images are drawn smaller, and small ones are not enlarged: 4000 x 3000 with a
        // maxSide of 1000 gives a scale of 0.25 and a buffer of 1000 x 750. The 1 in the list
        // keeps an empty image from dividing by zero.
        b.scale = std::min(1.0, double(maxSide) / std::max({k.width, k.height, 1}));
        b.width = std::max(1, int(std::ceil(k.width * b.scale)));
        b.height = std::max(1, int(std::ceil(k.height * b.scale)));
        render(b, cameras_[size_t(i)], vertices, triangles);
        // The margin is in pixels of the full image, so it shrinks with the buffer: 8 becomes 2 at
        // a scale of 0.25.
        markEdges(b, std::max(1, int(std::lround(edgeMargin * b.scale))));
    }, [] { return false; });
}

// How far apart two depths of one smooth surface may lie `pixels` apart: its slope over
// that many pixels, and a little for rounding.
float MeshVisibility::allowance(float depth, float slope, float pixels)
{
    // At depth 2 with a slope of 0.04 per pixel, two pixels allow 0.002 + 0.08 = 0.082.
    return 1e-3f * depth + slope * pixels;
}

// A z-buffer of the surface: each pixel keeps the nearest depth of the triangles over it,
// and how steeply that triangle's depth runs across the image.
void MeshVisibility::render(Buffer &b, const Camera &camera, const std::vector<Eigen::Vector3d> &vertices,
                            const std::vector<Eigen::Vector3i> &triangles) const
{
    // Infinity stands for a pixel with no surface: any drawn depth is nearer, and the later steps
    // test for it with isfinite.
    b.depth.assign(size_t(b.width) * size_t(b.height), std::numeric_limits<float>::infinity());
    b.slope.assign(b.depth.size(), 0.0f);
    const CameraIntrinsics &k = camera.intrinsics;
    std::vector<Eigen::Vector3d> projected(vertices.size());
    for (size_t v = 0; v < vertices.size(); ++v) {
        const Eigen::Vector3d c = (camera.objectToCamera * vertices[v].homogeneous()).head<3>();
        // A vertex behind the camera or almost at it has no usable projection; its depth of -1
        // makes the loop below drop every triangle that uses it.
        projected[v] = c.z() > 1e-4 ? Eigen::Vector3d((k.fx * c.x() / c.z() + k.cx) * b.scale,
                                                      (k.fy * c.y() / c.z() + k.cy) * b.scale, c.z())
                                    : Eigen::Vector3d(0, 0, -1);
    }
    for (const Eigen::Vector3i &t : triangles) {
        const Eigen::Vector3d &a = projected[size_t(t[0])], &p = projected[size_t(t[1])], &q = projected[size_t(t[2])];
        if (a.z() <= 0 || p.z() <= 0 || q.z() <= 0)
            continue;
        // Twice the signed area in the image. The weights below are divided by it too, so the
        // signs cancel and triangles of either winding are drawn; one seen edge-on is skipped
        // before the division.
        const double area = (p.x() - a.x()) * (q.y() - a.y()) - (q.x() - a.x()) * (p.y() - a.y());
        if (std::abs(area) < 1e-12)
            continue;
        // 1/z is linear across the image: its gradient, per pixel.
        const double d1 = 1 / p.z() - 1 / a.z(), d2 = 1 / q.z() - 1 / a.z();
        const double gx = (d1 * (q.y() - a.y()) - d2 * (p.y() - a.y())) / area;
        const double gy = (d2 * (p.x() - a.x()) - d1 * (q.x() - a.x())) / area;
        const double inverseSlope = std::hypot(gx, gy);
        const int x0 = std::max(0, int(std::floor(std::min({a.x(), p.x(), q.x()}))));
        const int x1 = std::min(b.width - 1, int(std::ceil(std::max({a.x(), p.x(), q.x()}))));
        const int y0 = std::max(0, int(std::floor(std::min({a.y(), p.y(), q.y()}))));
        const int y1 = std::min(b.height - 1, int(std::ceil(std::max({a.y(), p.y(), q.y()}))));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                // Coverage is tested at the pixel's centre, so a triangle that falls between
                // centres draws nothing.
                const double px = x + 0.5, py = y + 0.5;
                const double w1 = ((px - a.x()) * (q.y() - a.y()) - (py - a.y()) * (q.x() - a.x())) / area;
                const double w2 = ((p.x() - a.x()) * (py - a.y()) - (p.y() - a.y()) * (px - a.x())) / area;
                const double w0 = 1 - w1 - w2;
                if (w0 < 0 || w1 < 0 || w2 < 0)
                    continue;
                // The weights hold in the image, where 1/z is linear and z is not, so the inverse
                // depths are blended and then inverted.
                const double z = 1.0 / (w0 / a.z() + w1 / p.z() + w2 / q.z());
                const size_t i = size_t(y) * size_t(b.width) + size_t(x);
                if (float(z) < b.depth[i]) {
                    b.depth[i] = float(z);
                    // Since z is the inverse of 1/z, its slope is z squared times that of 1/z: at
                    // depth 2, a gradient of 0.01 gives 0.04 per pixel.
                    b.slope[i] = float(z * z * inverseSlope);
                }
            }
    }
}

// The pixels within `radius` of an outline (a neighbour without surface) or of a step in
// depth larger than the surface's slope explains.
void MeshVisibility::markEdges(Buffer &b, int radius)
{
    const int w = b.width, h = b.height;
    cv::Mat edge(h, w, CV_8U, cv::Scalar(0));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            if (!std::isfinite(b.depth[i]))
                continue;
            bool step = false;
            for (int dy = -1; dy <= 1 && !step; ++dy)
                for (int dx = -1; dx <= 1 && !step; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= w || ny >= h)
                        continue;
                    const size_t j = size_t(ny) * size_t(w) + size_t(nx);
                    // The steeper of the two slopes is used, so a fold between a flat and a steep
                    // face is not taken for a step. Two pixels cover the diagonal neighbour, about
                    // 1.41 away.
                    step = !std::isfinite(b.depth[j])
                           || std::abs(b.depth[j] - b.depth[i])
                                  > allowance(b.depth[i], std::max(b.slope[i], b.slope[j]), 2.0f);
                }
            edge.at<uchar>(y, x) = step ? 1 : 0;
        }
    // A marked pixel already touches the edge, so the square reaches radius - 1 further: a radius
    // of 3 takes a 5 x 5 square. A radius of 1 needs no widening.
    if (radius > 1)
        cv::dilate(edge, edge, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius - 1, 2 * radius - 1)));
    // A newly allocated matrix has no padding between rows, so the flags share the index used for
    // depth and slope.
    b.nearEdge.assign(edge.datastart, edge.dataend);
}

long MeshVisibility::seenPixel(int camera, const Eigen::Vector3d &point) const
{
    const Camera &c = cameras_[size_t(camera)];
    const Eigen::Vector3d pc = (c.objectToCamera * point.homogeneous()).head<3>();
    if (pc.z() <= 1e-4)
        return -1;
    const CameraIntrinsics &k = c.intrinsics;
    const double u = k.fx * pc.x() / pc.z() + k.cx, v = k.fy * pc.y() / pc.z() + k.cy;
    // The bounds are those of the full image; only afterwards are the coordinates scaled to the
    // buffer.
    if (u < 0 || v < 0 || u >= k.width || v >= k.height)
        return -1;
    const Buffer &b = buffers_[size_t(camera)];
    const int x = std::min(b.width - 1, int(u * b.scale)), y = std::min(b.height - 1, int(v * b.scale));
    const size_t i = size_t(y) * size_t(b.width) + size_t(x);
    const float surface = b.depth[i];
    // Nothing drawn at the point's own pixel: it lies on the outline itself.
    if (!std::isfinite(surface))
        return long(i);
    // The point may lie behind the drawn surface by one pixel's allowance, or a surface would hide
    // its own points. With depth 2 and slope 0.04 that is 0.042, so 2.04 is seen and 2.05 is not.
    return pc.z() - double(allowance(surface, b.slope[i], 1.0f)) <= double(surface) ? long(i) : -1;
}

bool MeshVisibility::sees(int camera, const Eigen::Vector3d &point) const
{
    return seenPixel(camera, point) >= 0;
}

bool MeshVisibility::seesClearly(int camera, const Eigen::Vector3d &point) const
{
    const long i = seenPixel(camera, point);
    const Buffer &b = buffers_[size_t(camera)];
    // The index is tested first because -1 must not reach the buffers. A pixel without surface,
    // which seenPixel accepts, is refused here.
    return i >= 0 && std::isfinite(b.depth[size_t(i)]) && !b.nearEdge[size_t(i)];
}
