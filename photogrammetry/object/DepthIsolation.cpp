#include "DepthIsolation.h"

#include "StandingPieces.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace DepthIsolation {

namespace {

constexpr double voxel = 0.002;       // finer than the gap to a neighbour standing close
constexpr double reach = 0.6;         // the object stands within this of the origin
constexpr double footReach = 0.1;     // and its foot this near it
constexpr double supportRange = 0.05; // the support lies this near z = 0
constexpr double cell = 0.01;         // footprint cells, metres

qint64 key(int x, int y)
{
    return (qint64(x) << 32) ^ qint64(quint32(y));
}

int cellOf(double v)
{
    return int(std::floor(v / cell));
}

template <typename Visit>
void eachPoint(const View &view, int stride, Visit visit)
{
    const CameraIntrinsics &k = view.intrinsics;
    const DepthMap &depth = *view.depth;
    for (int y = 0; y < depth.height; y += stride)
        for (int x = 0; x < depth.width; x += stride) {
            const double z = depth.at(x, y);
            if (z <= 0)
                continue;
            const Eigen::Vector4d p = view.cameraToFrame * Eigen::Vector4d((x + 0.5 - k.cx) / k.fx * z, (y + 0.5 - k.cy) / k.fy * z, z, 1);
            visit(x, y, p.head<3>());
        }
}

// The level surface near z = 0 most points lie on: the densest 4 mm band, refined by its mean.
std::optional<double> supportHeight(const std::vector<View> &views)
{
    constexpr double bin = 0.001;
    const int bins = int(2 * supportRange / bin) + 1;
    std::vector<int> counts(size_t(bins), 0);
    for (const View &v : views)
        eachPoint(v, 2, [&](int, int, const Eigen::Vector3d &p) {
            if (std::abs(p.z()) < supportRange && p.head<2>().norm() < reach)
                ++counts[size_t(std::clamp(int((p.z() + supportRange) / bin), 0, bins - 1))];
        });
    int best = 0, bestCount = 0;
    for (int b = 0; b + 4 <= bins; ++b) {
        int count = 0;
        for (int i = b; i < b + 4; ++i)
            count += counts[size_t(i)];
        if (count > bestCount) {
            bestCount = count;
            best = b;
        }
    }
    if (bestCount < 100)
        return std::nullopt;
    const double low = -supportRange + best * bin, high = low + 4 * bin;
    double sum = 0;
    int n = 0;
    for (const View &v : views)
        eachPoint(v, 2, [&](int, int, const Eigen::Vector3d &p) {
            if (p.z() >= low && p.z() < high && p.head<2>().norm() < reach) {
                sum += p.z();
                ++n;
            }
        });
    return sum / n;
}

} // namespace

void clearMixedPixels(DepthMap &depth)
{
    const DepthMap original = depth;
    for (int y = 0; y < depth.height; ++y)
        for (int x = 0; x < depth.width; ++x) {
            const float z = original.at(x, y);
            if (z <= 0)
                continue;
            // Noise at arm's length is a few millimetres; a silhouette's jump is centimetres.
            const float limit = 0.02f * z;
            bool mixed = false;
            for (const auto &[dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
                const int nx = x + dx, ny = y + dy;
                if (nx < 0 || ny < 0 || nx >= depth.width || ny >= depth.height)
                    continue;
                const float other = original.at(nx, ny);
                mixed = mixed || (other > 0 && std::abs(other - z) > limit);
            }
            if (mixed)
                depth.metres[size_t(y) * size_t(depth.width) + size_t(x)] = 0;
        }
}

// What stands on the support connected to the origin's footprint, a cell of margin round
// it: for an object that stands on no foot of its own there (a basin on a pedestal, hung
// on its wall), where the standing pieces find none.
bool keepFootprint(std::vector<View> &views, double support)
{
    const double above = support + supportClearance;

    // Footprint cells of what stands on the support, seen often enough not to be a
    // stray measurement.
    std::unordered_map<qint64, int> standing;
    for (const View &v : views)
        eachPoint(v, 2, [&](int, int, const Eigen::Vector3d &p) {
            if (p.z() > above + 0.004 && p.head<2>().norm() < reach)
                ++standing[key(cellOf(p.x()), cellOf(p.y()))];
        });
    const int often = std::max<int>(5, int(views.size()) / 4);
    // The object: connected to the origin's cell (or the nearest standing cell to it).
    int sx = 0, sy = 0;
    double nearest = INFINITY;
    for (const auto &[k, count] : standing) {
        if (count < often)
            continue;
        const int x = int(k >> 32), y = int(qint32(quint32(k & 0xffffffff)));
        const double d = std::hypot(x + 0.5, y + 0.5);
        if (d < nearest) {
            nearest = d;
            sx = x;
            sy = y;
        }
    }
    if (nearest * cell > 0.05)
        return false;
    std::unordered_set<qint64> object{key(sx, sy)};
    std::queue<std::pair<int, int>> open;
    open.push({sx, sy});
    while (!open.empty()) {
        const auto [x, y] = open.front();
        open.pop();
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const qint64 next = key(x + dx, y + dy);
                const auto it = standing.find(next);
                if (it == standing.end() || it->second < often || object.count(next))
                    continue;
                object.insert(next);
                open.push({x + dx, y + dy});
            }
    }
    // A cell of margin: the footprint's edge cells are seen less often.
    std::unordered_set<qint64> footprint;
    for (const qint64 k : object) {
        const int x = int(k >> 32), y = int(qint32(quint32(k & 0xffffffff)));
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                footprint.insert(key(x + dx, y + dy));
    }
    for (View &v : views) {
        std::vector<size_t> cleared;
        eachPoint(v, 1, [&](int x, int y, const Eigen::Vector3d &p) {
            if (p.z() <= above || !footprint.count(key(cellOf(p.x()), cellOf(p.y()))))
                cleared.push_back(size_t(y) * size_t(v.depth->width) + size_t(x));
        });
        for (size_t i : cleared)
            v.depth->metres[i] = 0;
    }
    return true;
}

std::optional<double> isolate(std::vector<View> &views)
{
    const auto support = supportHeight(views);
    if (!support || !(keepStandingObject(views, *support) || keepFootprint(views, *support)))
        return std::nullopt;
    return support;
}

bool keepStandingObject(std::vector<View> &views, double support)
{
    const Eigen::Vector3d down(0, 0, support);
    StandingPieces pieces(voxel, supportClearance);
    for (size_t i = 0; i < views.size(); ++i)
        eachPoint(views[i], 1, [&](int, int, const Eigen::Vector3d &p) {
            if (p.head<2>().norm() < reach)
                pieces.add(p - down, int(i));
        });
    if (!pieces.separate(Eigen::Vector2d::Zero(), footReach))
        return false;
    for (View &v : views) {
        std::vector<size_t> cleared;
        eachPoint(v, 1, [&](int x, int y, const Eigen::Vector3d &p) {
            if (p.head<2>().norm() >= reach || !pieces.isObject(p - down))
                cleared.push_back(size_t(y) * size_t(v.depth->width) + size_t(x));
        });
        for (size_t i : cleared)
            v.depth->metres[i] = 0;
    }
    return true;
}

void keepWithin(View &view, const Eigen::AlignedBox3d &box)
{
    std::vector<size_t> cleared;
    eachPoint(view, 1, [&](int x, int y, const Eigen::Vector3d &p) {
        if ((p.head<2>().array() < box.min().head<2>().array()).any() || (p.head<2>().array() > box.max().head<2>().array()).any()
            || p.z() > box.max().z())
            cleared.push_back(size_t(y) * size_t(view.depth->width) + size_t(x));
    });
    for (size_t i : cleared)
        view.depth->metres[i] = 0;
}

} // namespace DepthIsolation
