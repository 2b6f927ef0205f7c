#include "StandingPieces.h"

#include "MinCut.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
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
// How far beyond the object's foot a piece of the same round may lie.
constexpr double footJoin = 0.005;
// A layer with fewer voxels, or a third of a typical layer's, is no one's foot yet.
constexpr int layerVoxels = 20;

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

    // Feet: connected pieces of the lowest layer measured above the support (masks may
    // have left out the last centimetre above it).
    std::map<int, int> layers;
    for (Key k : keys)
        ++layers[indexOf(k).z];
    int footLow = int(std::floor((clearance_ + footLift) / voxel_));
    std::vector<int> counts;
    for (const auto &[z, count] : layers)
        counts.push_back(count);
    std::nth_element(counts.begin(), counts.begin() + long(counts.size() / 2), counts.end());
    const int full = counts.empty() ? 0 : std::max(layerVoxels, counts[counts.size() / 2] / 3);
    for (const auto &[z, count] : layers)
        if (z >= footLow && count >= full) {
            footLow = z;
            break;
        }
    const int footHigh = footLow + int(std::ceil(footHeight / voxel_));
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
    // The object's foot: the widest round where the cameras looked, or else the nearest to
    // it. What lies within it (a mug's inside floor, seen from above) is of the object too.
    const auto centreOf = [&](int n) {
        const Index i = indexOf(keys[size_t(n)]);
        return cv::Point2f(float((i.x + 0.5) * voxel_), float((i.y + 0.5) * voxel_));
    };
    std::vector<std::vector<cv::Point2f>> hulls(feet.size());
    int chosen = -1;
    double widest = 0, nearest = reach;
    for (size_t f = 0; f < feet.size(); ++f) {
        if (feet[f].size() < footVoxels)
            continue;
        std::vector<cv::Point2f> centres;
        for (int n : feet[f])
            centres.push_back(centreOf(n));
        cv::convexHull(centres, hulls[f]);
        const double area = cv::contourArea(hulls[f]);
        if (cv::pointPolygonTest(hulls[f], cv::Point2f(float(axis.x()), float(axis.y())), false) >= 0) {
            if (area > widest) {
                widest = area;
                chosen = int(f);
                nearest = 0;
            }
            continue;
        }
        if (widest > 0)
            continue;
        for (const cv::Point2f &c : centres) {
            const double d = (Eigen::Vector2d(c.x, c.y) - axis).norm();
            if (d < nearest) {
                nearest = d;
                chosen = int(f);
            }
        }
    }
    if (chosen < 0)
        return false;
    // So is a foot no farther out than the chosen one reaches (a ring the data broke).
    const auto radiusOf = [&](int n) { return (Eigen::Vector2d(centreOf(n).x, centreOf(n).y) - axis).norm(); };
    double chosenReach = 0;
    for (int n : feet[size_t(chosen)])
        chosenReach = std::max(chosenReach, radiusOf(n));
    std::vector<bool> ofObject(feet.size(), false);
    for (size_t f = 0; f < feet.size(); ++f) {
        if (feet[f].size() < footVoxels && int(f) != chosen)
            continue;
        cv::Point2f mean(0, 0);
        std::vector<double> radii;
        for (int n : feet[f]) {
            mean += centreOf(n) / float(feet[f].size());
            radii.push_back(radiusOf(n));
        }
        std::nth_element(radii.begin(), radii.begin() + long(radii.size() / 2), radii.end());
        ofObject[f] = int(f) == chosen || cv::pointPolygonTest(hulls[size_t(chosen)], mean, false) > 0
            || radii[radii.size() / 2] <= chosenReach + footJoin;
    }

    // Everything the object's feet reach through occupied voxels.
    std::vector<int> piece;
    std::vector<int> local(keys.size(), -1);
    for (size_t f = 0; f < feet.size(); ++f)
        if (ofObject[f])
            for (int n : feet[f]) {
                local[size_t(n)] = int(piece.size());
                piece.push_back(n);
            }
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
        if (!ofObject[f] && feet[f].size() >= footVoxels && local[size_t(feet[f].front())] >= 0)
            otherFeet.push_back(int(f));

    std::vector<bool> kept(piece.size(), true);
    if (!otherFeet.empty()) {
        // Parted where the least seen surface joins them.
        MinCut cut(int(piece.size()));
        constexpr double fixed = 1e12;
        for (size_t f = 0; f < feet.size(); ++f)
            if (ofObject[f])
                for (int n : feet[f])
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
        size_t onObject = 0;
        for (size_t a = 0; a < piece.size(); ++a)
            onObject += cut.onSourceSide(int(a)) ? 1 : 0;
        // The object fills the views; a cut that leaves it less than the rest is no parting.
        if (2 * onObject >= piece.size())
            for (size_t a = 0; a < piece.size(); ++a)
                kept[a] = cut.onSourceSide(int(a));
    }
    for (size_t a = 0; a < piece.size(); ++a)
        (kept[a] ? object_ : others_).insert(keys[size_t(piece[a])]);
    // What the object's feet do not reach (a mug's inside floor cut off by a wall no view
    // saw) is the object's where it lies over the object's footprint.
    std::vector<cv::Point2f> footprint;
    for (size_t a = 0; a < piece.size(); ++a)
        if (kept[a])
            footprint.push_back(centreOf(piece[a]));
    std::vector<cv::Point2f> footprintHull;
    cv::convexHull(footprint, footprintHull);
    for (size_t start = 0; start < keys.size(); ++start) {
        if (local[start] >= 0)
            continue;
        std::vector<int> component{int(start)};
        local[start] = 0;
        cv::Point2f mean(0, 0);
        for (size_t at = 0; at < component.size(); ++at) {
            const int n = component[at];
            mean += centreOf(n);
            eachNeighbour(keys[size_t(n)], [&](Key k) {
                const auto it = occupied(k);
                if (it != node.end() && local[size_t(it->second)] < 0) {
                    local[size_t(it->second)] = 0;
                    component.push_back(it->second);
                }
            });
        }
        mean /= float(component.size());
        const bool over = cv::pointPolygonTest(footprintHull, mean, false) > 0;
        for (int n : component)
            (over ? object_ : others_).insert(keys[size_t(n)]);
    }
    // A voxel too seldom measured to count (seen from one view only, as a mug's inside floor
    // can be) is the object's beside it or over its footprint, where it borders nothing else.
    std::vector<Key> seldom;
    for (const auto &[key, v] : voxels_)
        if (v.views < viewsToCount && !bordersOthers(key)) {
            const Index i = indexOf(key);
            const cv::Point2f at(float((i.x + 0.5) * voxel_), float((i.y + 0.5) * voxel_));
            bool bordersObject = false;
            eachNeighbour(key, [&](Key k) { bordersObject = bordersObject || object_.count(k); });
            if (bordersObject || cv::pointPolygonTest(footprintHull, at, false) >= 0)
                seldom.push_back(key);
        }
    object_.insert(seldom.begin(), seldom.end());
    return true;
}

bool StandingPieces::bordersOthers(Key key) const
{
    bool near = false;
    eachNeighbour(key, [&](Key k) { near = near || others_.count(k); });
    return near;
}

bool StandingPieces::isObject(const Eigen::Vector3d &point) const
{
    return point.z() > clearance_ && point.allFinite() && object_.count(keyOf(point));
}
