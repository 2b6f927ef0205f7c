/*
 * Cuts a surface into nearly flat charts and places them in a square atlas, so that each triangle
 * corner gets a pixel position. The constructor runs the steps in a fixed order: growCharts groups
 * the triangles, flatten needs those groups to project them and measure their boxes in metres, and
 * pack needs the boxes to place them. Packing is retried at a falling density until the charts
 * fit. Corners stay in metres until then, and the last loop turns them into atlas pixels.
 */
#include "AtlasLayout.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_map>

namespace {

// A chart's triangles face within this angle of its first one, so its projection never
// folds over and stretches a texel by at most 1 / cos.
const double kChartCone = std::cos(45.0 * M_PI / 180.0);

// The smaller index goes in the high half, so both triangles on an edge find the same entry
// whichever way they run it: (7,3) and (3,7) give one key.
uint64_t edgeKey(int a, int b)
{
    return (uint64_t(uint32_t(std::min(a, b))) << 32) | uint64_t(uint32_t(std::max(a, b)));
}

} // namespace

AtlasLayout::AtlasLayout(const Surface &surface, double texelsPerMetre, int maxSide, int gutter) : gutter_(gutter)
{
    growCharts(surface);
    flatten(surface);

    // The gutter is in pixels, so it is divided by the density to widen each box in metres on both
    // sides.
    double area = 0;
    for (const Eigen::Vector2d &size : chartSize_)
        area += (size.x() + 2.0 * gutter / texelsPerMetre) * (size.y() + 2.0 * gutter / texelsPerMetre);
    // Shelf packing fills about three quarters of the square.
    const int wanted = int(std::ceil(std::sqrt(area / 0.75) * texelsPerMetre / 128.0)) * 128;
    // A padded area of 0.12 square metres at 1000 texels per metre needs a side of 400, which
    // rounds up to 512 as the next multiple of 128.
    side_ = std::clamp(wanted, 256, maxSide);
    scale_ = texelsPerMetre;
    // The side stays fixed while each failed try lowers the density by 5 percent, as 1000, 950,
    // 902.5. A successful pack leaves the origins that belong to the current scale_.
    while (!pack(scale_, side_) && scale_ > 1e-3)
        scale_ *= 0.95;

    for (size_t t = 0; t < chart_.size(); ++t)
        for (size_t k = 0; k < 3; ++k) {
            // The corner is still in metres from its chart's lower corner, and the origin already
            // lies inside the gutter, so scaling must come before the shift.
            Eigen::Vector2d &c = corners_[t * 3 + k];
            c = chartOrigin_[size_t(chart_[t])] + c * scale_;
        }
}

void AtlasLayout::growCharts(const Surface &surface)
{
    const size_t count = surface.triangles.size();
    std::unordered_map<uint64_t, std::array<int, 2>> edges;
    edges.reserve(count * 2);
    for (size_t t = 0; t < count; ++t)
        for (int k = 0; k < 3; ++k) {
            auto [it, added] = edges.try_emplace(edgeKey(surface.triangles[t][k], surface.triangles[t][(k + 1) % 3]),
                                                 std::array<int, 2>{int(t), -1});
            if (!added)
                it->second[1] = it->second[1] < 0 ? int(t) : -2; // more than two: not a shared edge
        }
    // Slot t * 3 + k holds the triangle across the edge from corner k to the next one, or -1 where
    // a chart cannot grow over that edge.
    std::vector<int> neighbours(count * 3, -1);
    for (size_t t = 0; t < count; ++t)
        for (int k = 0; k < 3; ++k) {
            const auto &pair = edges[edgeKey(surface.triangles[t][k], surface.triangles[t][(k + 1) % 3])];
            hasBoundary_ = hasBoundary_ || pair[1] == -1;
            if (pair[1] >= 0)
                neighbours[t * 3 + size_t(k)] = pair[0] == int(t) ? pair[1] : pair[0];
        }

    chart_.assign(count, -1);
    std::vector<int> queue;
    for (size_t seed = 0; seed < count; ++seed) {
        if (chart_[seed] >= 0)
            continue;
        const int id = int(chartTriangles_.size());
        const Eigen::Vector3d axis = surface.triangleNormals[seed];
        chartTriangles_.emplace_back();
        chart_[seed] = id;
        queue.assign(1, int(seed));
        // The queue grows inside the loop, so it is walked by index; iterators would be
        // invalidated by push_back.
        for (size_t head = 0; head < queue.size(); ++head) {
            const int t = queue[head];
            chartTriangles_.back().push_back(t);
            for (int k = 0; k < 3; ++k) {
                const int n = neighbours[size_t(t) * 3 + size_t(k)];
                // The normal is compared with the seed's, not the previous triangle's, or a curved
                // surface could turn past the cone in small steps. With unit normals, 40 degrees
                // off joins (0.77) and 50 does not (0.64). A zero normal gives 0 and stays out.
                if (n >= 0 && chart_[size_t(n)] < 0 && surface.triangleNormals[size_t(n)].dot(axis) > kChartCone) {
                    // Marked when queued rather than when visited, so a triangle reached from two
                    // sides enters the queue once.
                    chart_[size_t(n)] = id;
                    queue.push_back(n);
                }
            }
        }
    }
}

void AtlasLayout::flatten(const Surface &surface)
{
    corners_.assign(surface.triangles.size() * 3, Eigen::Vector2d::Zero());
    chartSize_.resize(chartTriangles_.size());
    for (size_t c = 0; c < chartTriangles_.size(); ++c) {
        const std::vector<int> &triangles = chartTriangles_[c];
        // The first triangle of a chart is its seed, so the projection runs along the same axis
        // the cone was measured from.
        Eigen::Vector3d axis = surface.triangleNormals[size_t(triangles.front())];
        // A triangle without area has no normal, and any plane flattens it.
        axis = axis.squaredNorm() > 0 ? axis.normalized() : Eigen::Vector3d::UnitZ();
        // Both directions are unit length and perpendicular, so distances in the plane remain
        // metres.
        const Eigen::Vector3d u = axis.unitOrthogonal(), v = axis.cross(u);
        // Turned to its principal axes, a long chart takes a long thin box, not a square one.
        Eigen::Vector2d mean = Eigen::Vector2d::Zero();
        for (int t : triangles)
            for (int k = 0; k < 3; ++k) {
                const Eigen::Vector3d &p = surface.vertices[size_t(surface.triangles[size_t(t)][k])];
                corners_[size_t(t) * 3 + size_t(k)] = {p.dot(u), p.dot(v)};
                mean += corners_[size_t(t) * 3 + size_t(k)];
            }
        mean /= double(triangles.size() * 3);
        Eigen::Matrix2d covariance = Eigen::Matrix2d::Zero();
        for (int t : triangles)
            for (int k = 0; k < 3; ++k) {
                const Eigen::Vector2d d = corners_[size_t(t) * 3 + size_t(k)] - mean;
                covariance += d * d.transpose();
            }
        // This is the direction of greatest spread; turning back by it lays the long side along x,
        // which keeps shelves low. Equal variances with a positive covariance give 45 degrees.
        const double angle = 0.5 * std::atan2(2 * covariance(0, 1), covariance(0, 0) - covariance(1, 1));
        const Eigen::Rotation2Dd turn(-angle);
        Eigen::Vector2d lo = Eigen::Vector2d::Constant(INFINITY), hi = -lo;
        for (int t : triangles)
            for (int k = 0; k < 3; ++k) {
                Eigen::Vector2d &q = corners_[size_t(t) * 3 + size_t(k)];
                q = turn * (q - mean);
                lo = lo.cwiseMin(q);
                hi = hi.cwiseMax(q);
            }
        // Moving the box's lower corner to zero lets pack place the chart by an origin and a size
        // alone.
        for (int t : triangles)
            for (int k = 0; k < 3; ++k)
                corners_[size_t(t) * 3 + size_t(k)] -= lo;
        chartSize_[c] = hi - lo;
    }
}

bool AtlasLayout::pack(double scale, int side)
{
    // Shelves of charts, tallest first.
    std::vector<int> order(chartSize_.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return chartSize_[size_t(a)].y() > chartSize_[size_t(b)].y(); });
    chartOrigin_.assign(chartSize_.size(), Eigen::Vector2d::Zero());
    int x = 0, y = 0, shelf = 0;
    for (int c : order) {
        // Rounded up, with a gutter on both sides and one pixel to spare: 0.25 m at 1000 texels
        // per metre with a gutter of 4 takes 250 + 8 + 1 = 259 pixels.
        const int w = int(std::ceil(chartSize_[size_t(c)].x() * scale)) + 2 * gutter_ + 1;
        const int h = int(std::ceil(chartSize_[size_t(c)].y() * scale)) + 2 * gutter_ + 1;
        if (w > side)
            return false;
        // A full row starts a new shelf below the tallest chart of the current one, so charts on
        // different shelves cannot overlap.
        if (x + w > side) {
            y += shelf;
            x = 0;
            shelf = 0;
        }
        if (y + h > side)
            return false;
        chartOrigin_[size_t(c)] = {double(x + gutter_), double(y + gutter_)};
        x += w;
        shelf = std::max(shelf, h);
    }
    return true;
}
