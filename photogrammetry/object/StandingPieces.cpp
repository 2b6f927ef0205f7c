#include "StandingPieces.h"

#include "MinCut.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr int bits = 21;
constexpr std::int64_t offset = std::int64_t(1) << (bits - 1);
constexpr std::int64_t mask = (std::int64_t(1) << bits) - 1;

// A voxel counts when two views measured it: one view's stray depth is no surface.
constexpr int viewsToCount = 2;
// The foot: the layer just above the support's clearance, where only what stands on the
// support reaches down (a handle does not), above the support's own noise.
constexpr double footLift = 0.002;
constexpr double footHeight = 0.008;
// Feet of fewer voxels are specks of noise, not a piece standing there.
constexpr size_t footVoxels = 4;

struct Index {
    int x, y, z;
};

Index indexOf(std::int64_t key)
{
    return {int(((key >> (2 * bits)) & mask) - offset), int(((key >> bits) & mask) - offset), int((key & mask) - offset)};
}

std::int64_t keyAt(int x, int y, int z)
{
    return ((std::int64_t(x) + offset) << (2 * bits)) | ((std::int64_t(y) + offset) << bits) | (std::int64_t(z) + offset);
}

template <typename Visit>
void eachNeighbour(std::int64_t key, Visit visit)
{
    const Index i = indexOf(key);
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx || dy || dz)
                    visit(keyAt(i.x + dx, i.y + dy, i.z + dz));
}

} // namespace

StandingPieces::StandingPieces(double voxel, double clearance) : voxel_(voxel), clearance_(clearance) {}

StandingPieces::Key StandingPieces::keyOf(const Eigen::Vector3d &p) const
{
    return keyAt(int(std::floor(p.x() / voxel_)), int(std::floor(p.y() / voxel_)), int(std::floor(p.z() / voxel_)));
}

void StandingPieces::add(const Eigen::Vector3d &point, int view)
{
    if (!(point.z() > clearance_) || !point.allFinite())
        return;
    Voxel &v = voxels_[keyOf(point)];
    if (v.lastView != view) {
        v.lastView = view;
        ++v.views;
    }
}

bool StandingPieces::separate(const Eigen::Vector2d &axis, double reach)
{
    object_.clear();
    others_.clear();
    std::unordered_map<Key, int> node; // occupied voxels, numbered
    std::vector<Key> keys;
    for (const auto &[key, v] : voxels_)
        if (v.views >= viewsToCount) {
            node.emplace(key, int(keys.size()));
            keys.push_back(key);
        }
    const auto occupied = [&](Key k) { return node.find(k); };

    // Feet: connected pieces of the layer just above the support.
    const int footLow = int(std::floor((clearance_ + footLift) / voxel_));
    const int footHigh = int(std::floor((clearance_ + footLift + footHeight) / voxel_));
    const auto inFoot = [&](Key k) {
        const int z = indexOf(k).z;
        return z >= footLow && z <= footHigh;
    };
    std::vector<int> footOf(keys.size(), -1);
    std::vector<std::vector<int>> feet;
    for (size_t start = 0; start < keys.size(); ++start) {
        if (footOf[start] >= 0 || !inFoot(keys[start]))
            continue;
        const int id = int(feet.size());
        feet.emplace_back();
        std::vector<int> open{int(start)};
        footOf[start] = id;
        while (!open.empty()) {
            const int n = open.back();
            open.pop_back();
            feet[size_t(id)].push_back(n);
            eachNeighbour(keys[size_t(n)], [&](Key k) {
                const auto it = occupied(k);
                if (it != node.end() && footOf[size_t(it->second)] < 0 && inFoot(k)) {
                    footOf[size_t(it->second)] = id;
                    open.push_back(it->second);
                }
            });
        }
    }
    // The object's foot is the one nearest where the cameras looked.
    int chosen = -1;
    double nearest = reach;
    for (size_t f = 0; f < feet.size(); ++f) {
        if (feet[f].size() < footVoxels)
            continue;
        for (int n : feet[f]) {
            const Index i = indexOf(keys[size_t(n)]);
            const double d = (Eigen::Vector2d(i.x + 0.5, i.y + 0.5) * voxel_ - axis).norm();
            if (d < nearest) {
                nearest = d;
                chosen = int(f);
            }
        }
    }
    if (chosen < 0)
        return false;

    // Everything the object's foot reaches through occupied voxels.
    std::vector<int> piece{feet[size_t(chosen)].front()};
    std::vector<int> local(keys.size(), -1);
    local[size_t(piece.front())] = 0;
    for (size_t at = 0; at < piece.size(); ++at)
        eachNeighbour(keys[size_t(piece[at])], [&](Key k) {
            const auto it = occupied(k);
            if (it != node.end() && local[size_t(it->second)] < 0) {
                local[size_t(it->second)] = int(piece.size());
                piece.push_back(it->second);
            }
        });
    std::vector<int> otherFeet;
    for (size_t f = 0; f < feet.size(); ++f)
        if (int(f) != chosen && feet[f].size() >= footVoxels && local[size_t(feet[f].front())] >= 0)
            otherFeet.push_back(int(f));

    std::vector<bool> kept(piece.size(), true);
    if (!otherFeet.empty()) {
        // Parted where the least seen surface joins them.
        MinCut cut(int(piece.size()));
        constexpr double fixed = 1e12;
        for (int n : feet[size_t(chosen)])
            cut.addTerminal(local[size_t(n)], fixed, 0);
        for (int f : otherFeet)
            for (int n : feet[size_t(f)])
                cut.addTerminal(local[size_t(n)], 0, fixed);
        for (size_t a = 0; a < piece.size(); ++a) {
            const Key ka = keys[size_t(piece[a])];
            eachNeighbour(ka, [&](Key k) {
                const auto it = occupied(k);
                if (it == node.end() || k < ka)
                    return; // each pair once
                const int b = local[size_t(it->second)];
                if (b < 0)
                    return;
                const double capacity = std::min(voxels_[ka].views, voxels_[k].views);
                cut.addEdge(int(a), b, capacity);
                cut.addEdge(b, int(a), capacity);
            });
        }
        cut.solve();
        for (size_t a = 0; a < piece.size(); ++a)
            kept[a] = cut.onSourceSide(int(a));
    }
    for (size_t a = 0; a < piece.size(); ++a)
        (kept[a] ? object_ : others_).insert(keys[size_t(piece[a])]);
    for (size_t n = 0; n < keys.size(); ++n)
        if (local[n] < 0)
            others_.insert(keys[n]);
    return true;
}

bool StandingPieces::isObject(const Eigen::Vector3d &point) const
{
    if (!(point.z() > clearance_) || !point.allFinite())
        return false;
    const Key key = keyOf(point);
    if (object_.count(key))
        return true;
    if (others_.count(key))
        return false;
    // A voxel too seldom measured to count: the object's where it borders the object alone.
    bool nearObject = false, nearOther = false;
    eachNeighbour(key, [&](Key k) {
        nearObject = nearObject || object_.count(k);
        nearOther = nearOther || others_.count(k);
    });
    return nearObject && !nearOther;
}
