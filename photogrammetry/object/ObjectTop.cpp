/*
 * Finds the top of an object by pooling the depth of the given views as points in the object
 * frame. One pass over the pixels collects heights and sets a cut-off, a second keeps the points
 * above it, and these are walked from the highest down. A point that enough other views see past
 * is skipped, and the height is returned once the allowed number of remaining points lies above
 * it.
 */
#include "ObjectTop.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace {

// The highest points are checked against the other views; far below the top, none is.
constexpr double candidateShare = 0.05;
constexpr size_t fewestPoints = 1000;

struct Candidate {
    float height;
    quint32 view;
    // The pixel stands in for the 3D point, which height() rebuilds from the depth map; 16 bits
    // hold coordinates up to 65535.
    quint16 x, y;
};

template <typename Visit>
void eachPoint(const ObjectTop::View &view, Visit visit)
{
    const DepthMap &map = *view.depth;
    const CameraIntrinsics &k = view.intrinsics;
    for (int y = 0; y < map.height; ++y)
        for (int x = 0; x < map.width; ++x) {
            const double z = map.at(x, y);
            if (z > 0)
                visit(x, y, (view.cameraToObject * Eigen::Vector4d((x + 0.5 - k.cx) / k.fx * z, (y + 0.5 - k.cy) / k.fy * z, z, 1)).head<3>());
        }
}

} // namespace

ObjectTop::ObjectTop(std::vector<View> views, Settings settings) : views_(std::move(views)), settings_(settings)
{
    // The maps are held by pointer, so they must outlive this object.
    views_.erase(std::remove_if(views_.begin(), views_.end(), [](const View &v) { return !v.depth || v.depth->metres.empty(); }),
                 views_.end());
    // Runs after the removal so that both vectors share one index.
    for (const View &v : views_)
        objectToCamera_.push_back(v.cameraToObject.inverse());
}

bool ObjectTop::seenThrough(const Eigen::Vector3d &point, size_t fromView) const
{
    int through = 0;
    for (size_t j = 0; j < views_.size(); ++j) {
        if (j == fromView)
            continue;
        const Eigen::Vector3d c = (objectToCamera_[j] * point.homogeneous()).head<3>();
        if (c.z() <= 0)
            continue;
        const CameraIntrinsics &k = views_[j].intrinsics;
        const double u = k.fx * c.x() / c.z() + k.cx, v = k.fy * c.y() / c.z() + k.cy;
        const DepthMap &map = *views_[j].depth;
        // Written as a negation so that NaN is rejected too, before the casts to int.
        if (!(u >= 0 && v >= 0 && u < map.width && v < map.height))
            continue;
        const double d = map.at(int(u), int(v));
        // With the default 0.02, a point 0.5 m away needs a depth beyond 0.51 m; a pixel without
        // depth (0) never counts.
        if (d > c.z() * (1 + settings_.seenThrough) && ++through >= settings_.seenThroughBy)
            return true;
    }
    return false;
}

std::optional<double> ObjectTop::height() const
{
    std::vector<float> heights;
    for (const View &v : views_)
        eachPoint(v, [&](int, int, const Eigen::Vector3d &p) { heights.push_back(float(p.z())); });
    if (heights.size() < fewestPoints)
        return std::nullopt;
    const size_t total = heights.size();
    // For 1000 points this is index 949, leaving 50 above it.
    const size_t below = total - 1 - size_t(candidateShare * double(total));
    std::nth_element(heights.begin(), heights.begin() + long(below), heights.end());
    const float lowestCandidate = heights[below];
    heights = {};

    std::vector<Candidate> candidates;
    for (size_t i = 0; i < views_.size(); ++i)
        eachPoint(views_[i], [&](int x, int y, const Eigen::Vector3d &p) {
            if (p.z() > lowestCandidate)
                candidates.push_back({float(p.z()), quint32(i), quint16(x), quint16(y)});
        });
    std::sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) { return a.height > b.height; });
    // Down from the highest: the top is where as many points as the surface's noise puts
    // above it have been found that no view sees through.
    const size_t allowedAbove = std::max<size_t>(1, size_t(settings_.aboveShare * double(total)));
    size_t kept = 0;
    for (const Candidate &c : candidates) {
        const View &view = views_[c.view];
        const CameraIntrinsics &k = view.intrinsics;
        const double z = view.depth->at(c.x, c.y);
        const Eigen::Vector3d p = (view.cameraToObject * Eigen::Vector4d((c.x + 0.5 - k.cx) / k.fx * z, (c.y + 0.5 - k.cy) / k.fy * z, z, 1)).head<3>();
        // Strays do not use up the allowance: with 1000 points and a share of 0.002, the third
        // point kept gives the height.
        if (!(settings_.dropSeenThrough && seenThrough(p, c.view)) && ++kept > allowedAbove)
            return c.height;
    }
    // Too few candidates were kept, so the cut-off itself is the answer.
    return lowestCandidate;
}
