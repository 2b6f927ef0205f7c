#include "FreeSpace.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace {

// Per pixel: whether a square of side 2r + 1 around it holds no depth (two passes of a
// running count, rows then columns).
std::vector<unsigned char> emptyAround(const DepthMap &depth, int r)
{
    const int w = depth.width, h = depth.height;
    std::vector<int> rows(size_t(w) * size_t(h), 0);
    for (int y = 0; y < h; ++y) {
        int count = 0;
        for (int x = -r; x < w; ++x) {
            if (x + r < w && depth.at(x + r, y) > 0)
                ++count;
            if (x - r - 1 >= 0 && depth.at(x - r - 1, y) > 0)
                --count;
            if (x >= 0)
                rows[size_t(y) * size_t(w) + size_t(x)] = count;
        }
    }
    std::vector<unsigned char> empty(rows.size(), 0);
    for (int x = 0; x < w; ++x) {
        int count = 0;
        for (int y = -r; y < h; ++y) {
            if (y + r < h)
                count += rows[size_t(y + r) * size_t(w) + size_t(x)];
            if (y - r - 1 >= 0)
                count -= rows[size_t(y - r - 1) * size_t(w) + size_t(x)];
            if (y >= 0)
                empty[size_t(y) * size_t(w) + size_t(x)] = count == 0;
        }
    }
    return empty;
}

} // namespace

FreeSpace::FreeSpace(std::vector<View> views, double margin, double blindBelow) : margin_(margin), blindBelow_(blindBelow)
{
    for (const View &v : views) {
        if (!v.depth || v.depth->metres.empty())
            continue;
        Prepared p;
        p.view = v;
        p.objectToCamera = v.cameraToObject.inverse();
        // Gaps in depth narrower than this are missed readings on the object, not its outline.
        p.radius = std::max(2, int(std::lround(0.02 * std::max(v.depth->width, v.depth->height))));
        p.outside = emptyAround(*v.depth, p.radius);
        views_.push_back(std::move(p));
    }
}

int FreeSpace::seenThroughIn(const Prepared &p, const Eigen::Vector3d &point) const
{
    const Eigen::Vector3d c = p.objectToCamera.block<3, 3>(0, 0) * point + p.objectToCamera.block<3, 1>(0, 3);
    if (c.z() <= 1e-3)
        return -1;
    const CameraIntrinsics &k = p.view.intrinsics;
    const double u = k.fx * c.x() / c.z() + k.cx, v = k.fy * c.y() / c.z() + k.cy;
    const DepthMap &depth = *p.view.depth;
    if (u < 0 || v < 0 || u >= depth.width || v >= depth.height)
        return -1;
    const int x = int(u), y = int(v);
    const size_t at = size_t(y) * size_t(depth.width) + size_t(x);
    const float measured = depth.metres[at];
    if (measured > 0)
        return measured > c.z() + margin_ ? 1 : 0;
    // Under the band where depth was cleared, no depth is no outline either.
    return p.outside[at] != 0 && !blind(point) ? 1 : 2;
}

void FreeSpace::setBlindWalls(std::vector<Eigen::Vector4d> walls, double band)
{
    blindWalls_ = std::move(walls);
    wallBand_ = band;
}

bool FreeSpace::blind(const Eigen::Vector3d &p) const
{
    return p.z() <= blindBelow_ || std::any_of(blindWalls_.begin(), blindWalls_.end(), [&](const Eigen::Vector4d &w) {
               return w.head<3>().dot(p) + w.w() < wallBand_;
           });
}

bool FreeSpace::seenThrough(const Eigen::Vector3d &point) const
{
    // Two views at least, and a tenth of those that have the point in sight: with many
    // views, a few noisy depth maps agree on a gap by chance.
    int free = 0, unmeasured = 0, inSight = 0;
    for (const Prepared &p : views_) {
        const int seen = seenThroughIn(p, point);
        inSight += seen >= 0 ? 1 : 0;
        free += seen == 1 ? 1 : 0;
        unmeasured += seen == 2 ? 1 : 0;
    }
    if (free >= 2 && free * 10 >= inSight)
        return true;
    // Depth misses a surface in a view or two, not in eight or a third of the views that
    // had it in sight with nothing in front: there they looked through it.
    const int through = free + unmeasured;
    return !blind(point) && through >= 3 && (through >= 8 || through * 3 >= inSight);
}
