/*
 * Computes a depth, normal and confidence map for each view by PatchMatch stereo against its
 * neighbours, then drops depths the neighbours do not bear out. Neighbours are picked beforehand
 * from the sparse points that views share. The main loop solves views in an order that keeps
 * linked ones close together and holds each unconfirmed result in a shared table. A view is
 * checked and handed to the caller once it and its neighbours are solved, and a table entry is
 * freed when its last reader is done.
 */
#include "MultiViewStereo.h"

#include "Parallel.h"
#include "PatchMatchStereo.h"

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <deque>

namespace {

// The ray has z = 1 rather than unit length, so multiplying it by a depth gives the camera-space
// point whose z is that depth. Pixel centres lie at +0.5, which callers add themselves.
Eigen::Vector3d rayOf(const CameraIntrinsics &k, double x, double y)
{
    return {(x - k.cx) / k.fx, (y - k.cy) / k.fy, 1.0};
}

// Views in breadth-first order over the neighbour links: a view's neighbours come soon
// after it, so few views wait with their depth for a neighbour not yet solved.
std::vector<int> solvingOrder(const std::vector<MultiViewStereo::View> &views)
{
    const int n = int(views.size());
    std::vector<std::vector<int>> linked(static_cast<size_t>(n));
    for (int v = 0; v < n; ++v)
        for (int u : views[size_t(v)].neighbours) {
            // Links go both ways because a neighbour list need not be mutual. A mutual pair is
            // entered twice, which the queued flags make harmless.
            linked[size_t(v)].push_back(u);
            linked[size_t(u)].push_back(v);
        }
    std::vector<int> order;
    std::vector<bool> queued(size_t(n), false);
    // Each view not yet reached starts a new search, so separate groups and views without links
    // also get into the order, each view once.
    for (int start = 0; start < n; ++start) {
        if (queued[size_t(start)])
            continue;
        std::deque<int> queue{start};
        queued[size_t(start)] = true;
        while (!queue.empty()) {
            const int v = queue.front();
            queue.pop_front();
            order.push_back(v);
            for (int u : linked[size_t(v)])
                if (!queued[size_t(u)]) {
                    queued[size_t(u)] = true;
                    queue.push_back(u);
                }
        }
    }
    return order;
}

// A view's mask at its photo's size: 255 where depth is wanted.
cv::Mat maskAt(const cv::Mat &mask, int width, int height)
{
    if (mask.empty() || (mask.cols == width && mask.rows == height))
        return mask;
    cv::Mat out;
    // Nearest-neighbour sampling keeps the mask's own values; interpolation would make in-between
    // ones along its edges.
    cv::resize(mask, out, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
    return out;
}

// Keeps the depths that enough neighbours' depths confirm: the point seen from the
// neighbour at the neighbour's own depth lands back on the pixel at the same depth.
MultiViewStereo::Result confirmed(const std::vector<MultiViewStereo::View> &views, int index,
                                  const std::vector<PatchMatchStereo::Planes> &raw, const MultiViewStereo::Settings &settings,
                                  const std::function<bool()> &cancelled)
{
    const MultiViewStereo::View &view = views[size_t(index)];
    const PatchMatchStereo::Planes &planes = raw[size_t(index)];
    const int w = planes.depth.cols, h = planes.depth.rows;
    MultiViewStereo::Result result;
    // All three maps start at zero, and a pixel that fails any test below stays zero in each of
    // them.
    result.depth = {w, h, std::vector<float>(size_t(w) * size_t(h), 0.f)};
    result.normals = cv::Mat(h, w, CV_32FC3, cv::Scalar(0, 0, 0));
    result.confidence = cv::Mat(h, w, CV_32F, cv::Scalar(0));
    struct Link {
        Eigen::Matrix4d toOther, back;
        const CameraIntrinsics *k;
        const cv::Mat *depth;
    };
    std::vector<Link> links;
    for (int j : view.neighbours) {
        // Takes a point from this view's camera space to the neighbour's, by way of the world.
        const Eigen::Matrix4d toOther = views[size_t(j)].cameraToWorld.inverse() * view.cameraToWorld;
        links.push_back({toOther, toOther.inverse(), &views[size_t(j)].intrinsics, &raw[size_t(j)].depth});
    }
    // A view with fewer neighbours than the setting asks for needs all of them: with minConsistent
    // 3 and two neighbours, both must agree. With no neighbours nothing can be confirmed and the
    // maps stay empty.
    const int needed = std::min(settings.minConsistent, int(links.size()));
    if (needed <= 0)
        return result;
    const CameraIntrinsics &k = view.intrinsics;
    parallelEach(h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            const float d = planes.depth.at<float>(y, x);
            const float cost = planes.cost.at<float>(y, x);
            if (d <= 0 || cost > settings.maxCost)
                continue;
            const Eigen::Vector4d p = (double(d) * rayOf(k, x + 0.5, y + 0.5)).homogeneous();
            int agree = 0;
            for (const Link &link : links) {
                const Eigen::Vector4d q = link.toOther * p;
                if (q.z() <= 0)
                    continue;
                const double u = link.k->fx * q.x() / q.z() + link.k->cx, v = link.k->fy * q.y() / q.z() + link.k->cy;
                // Written as a negated test so that a NaN coordinate is rejected too, before it is
                // cast to an index.
                if (!(u >= 0 && v >= 0 && u < link.depth->cols && v < link.depth->rows))
                    continue;
                // The depth belongs to the whole pixel, so the way back starts from its centre: u
                // = 10.8 reads pixel 10 and returns from 10.5. This rounding alone moves the
                // landing point a little, so the reprojection tolerance must leave room for it.
                const int ui = int(u), vi = int(v);
                const float dq = link.depth->at<float>(vi, ui);
                if (dq <= 0)
                    continue;
                const Eigen::Vector4d back = link.back * (double(dq) * rayOf(*link.k, ui + 0.5, vi + 0.5)).homogeneous();
                if (back.z() <= 0)
                    continue;
                const double bu = k.fx * back.x() / back.z() + k.cx, bv = k.fy * back.y() / back.z() + k.cy;
                // The depth tolerance is relative: a depthAgreement of 0.01 allows 0.05 at depth 5
                // and 0.5 at depth 50.
                if (std::hypot(bu - (x + 0.5), bv - (y + 0.5)) < settings.reprojection
                    && std::abs(back.z() - d) < settings.depthAgreement * d)
                    ++agree;
            }
            if (agree < needed)
                continue;
            result.depth.metres[size_t(y) * size_t(w) + size_t(x)] = d;
            result.normals.at<cv::Vec3f>(y, x) = planes.normals.at<cv::Vec3f>(y, x);
            // The share is taken over all neighbours, including those that do not see the point. A
            // cost of 0.2 with three of four agreeing gives 0.8 * 0.75 = 0.6.
            result.confidence.at<float>(y, x) =
                float(std::clamp(1.0 - cost, 0.0, 1.0) * double(agree) / double(links.size()));
        }
    }, cancelled);
    return result;
}

} // namespace

// Returns false once cancelled; views delivered before that stay delivered. Results arrive in the
// order their neighbourhoods are completed, not by index, so `deliver` must go by the index it is
// given.
bool MultiViewStereo::compute(const std::vector<View> &views, const Images &images, const Settings &settings,
                              const Deliver &deliver, const std::function<bool()> &cancelled,
                              const std::function<void(double)> &progress)
{
    const int n = int(views.size());
    // Who still needs a view's unconfirmed depth: the view itself and those it neighbours.
    std::vector<int> users(size_t(n), 1);
    for (const View &v : views)
        for (int u : v.neighbours)
            ++users[size_t(u)];
    std::vector<PatchMatchStereo::Planes> raw(static_cast<size_t>(n));
    std::vector<bool> solved(size_t(n), false), delivered(size_t(n), false);
    int solvedCount = 0;
    // A view listed by two others starts at 3 and is freed after its own delivery and both of
    // theirs. Each delivery must release exactly what was counted above, or a map is freed while
    // still needed or kept to the end.
    auto release = [&](int v) {
        if (--users[size_t(v)] == 0)
            raw[size_t(v)] = {};
    };
    for (int index : solvingOrder(views)) {
        if (cancelled())
            return false;
        const View &view = views[size_t(index)];
        // The view's photo and its neighbours', read (undistorted, sized) on every thread.
        std::vector<int> wanted{index};
        // The view itself comes first, so greys[0] is the reference and the entries from 1 on are
        // its neighbours.
        wanted.insert(wanted.end(), view.neighbours.begin(), view.neighbours.end());
        std::vector<cv::Mat> greys(wanted.size());
        parallelEach(int(wanted.size()), [&](int k) { greys[size_t(k)] = images.grey(wanted[size_t(k)]); }, cancelled);
        if (cancelled())
            return false;
        PatchMatchStereo::Camera reference{greys[0], view.intrinsics, view.cameraToWorld};
        std::vector<PatchMatchStereo::Camera> neighbours;
        for (size_t k = 1; k < wanted.size(); ++k)
            neighbours.push_back({greys[k], views[size_t(wanted[k])].intrinsics, views[size_t(wanted[k])].cameraToWorld});
        PatchMatchStereo::Settings solving;
        solving.levels = settings.levels;
        solving.coarseIterations = settings.coarseIterations;
        solving.iterations = settings.iterations;
        solving.fineIterations = settings.fineIterations;
        solving.bestViews = settings.bestViews;
        solving.nearDepth = view.nearDepth;
        solving.farDepth = view.farDepth;
        // The seed depends only on the view's index, not on when it is solved.
        solving.seed = unsigned(index + 1);
        const cv::Mat mask = images.mask ? maskAt(images.mask(index), reference.grey.cols, reference.grey.rows) : cv::Mat();
        raw[size_t(index)] = PatchMatchStereo::solve(reference, neighbours, mask, view.seeds, solving, cancelled);
        solved[size_t(index)] = true;
        progress(0.95 * double(++solvedCount) / double(n));
        if (cancelled())
            return false;
        // Every view whose neighbours are all solved now is confirmed and handed on.
        for (int v = 0; v < n; ++v) {
            // All views are scanned because one solve can complete several. In a chain 0-1-2
            // solved in that order, solving 1 completes view 0, and solving 2 completes both 1 and
            // 2. A view without neighbours is complete as soon as it is solved.
            if (delivered[size_t(v)] || !solved[size_t(v)])
                continue;
            const auto &around = views[size_t(v)].neighbours;
            if (!std::all_of(around.begin(), around.end(), [&](int u) { return solved[size_t(u)]; }))
                continue;
            Result result = confirmed(views, v, raw, settings, cancelled);
            // Checked before delivery, since a cancelled confirmation may have covered only some
            // of the rows.
            if (cancelled())
                return false;
            delivered[size_t(v)] = true;
            deliver(v, std::move(result));
            release(v);
            for (int u : around)
                release(u);
        }
    }
    progress(1.0);
    return true;
}

// Gives each view at most `count` neighbours, best first, and possibly none. The cut is made per
// view, so a may list b without b listing a.
std::vector<std::vector<int>> MultiViewStereo::chooseNeighbours(const std::vector<Eigen::Matrix4d> &cameraToWorld,
                                                                const std::vector<std::vector<int>> &pointsSeen,
                                                                const std::vector<Eigen::Vector3d> &points, int count)
{
    const int n = int(cameraToWorld.size());
    std::vector<std::vector<int>> viewsOf(points.size());
    for (int v = 0; v < n; ++v)
        for (int p : pointsSeen[size_t(v)])
            viewsOf[size_t(p)].push_back(v);
    // Shared points, each weighed by how well the pair suits stereo there: too narrow a
    // triangulation angle measures depth poorly, too wide a one matches poorly, and so does
    // a pair that sees the point at very different distances (scales) or looks at it from
    // very different directions.
    Eigen::MatrixXd score = Eigen::MatrixXd::Zero(n, n);
    for (size_t p = 0; p < points.size(); ++p) {
        const auto &seen = viewsOf[p];
        for (size_t a = 0; a < seen.size(); ++a)
            for (size_t b = a + 1; b < seen.size(); ++b) {
                const Eigen::Vector3d ca = cameraToWorld[size_t(seen[a])].block<3, 1>(0, 3);
                const Eigen::Vector3d cb = cameraToWorld[size_t(seen[b])].block<3, 1>(0, 3);
                const Eigen::Vector3d ra = ca - points[p], rb = cb - points[p];
                const double da = ra.norm(), db = rb.norm();
                if (da <= 0 || db <= 0)
                    continue;
                // Rounding can push the cosine slightly past 1, where acos would return NaN; hence
                // the clamp.
                const double degrees = std::acos(std::clamp(ra.dot(rb) / (da * db), -1.0, 1.0)) * 180.0 / M_PI;
                if (degrees < 2.0)
                    continue;
                // Peaks at 15 degrees with a spread of 10: 5 and 25 degrees both give about 0.61,
                // 45 degrees about 0.01.
                const double angle = std::exp(-(degrees - 15.0) * (degrees - 15.0) / (2.0 * 10.0 * 10.0));
                const double scale = std::min(da, db) / std::max(da, db);
                // The third column is the camera's z axis in world space, its viewing direction.
                // Views facing 90 degrees or more apart get weight 0.
                const Eigen::Vector3d axisA = cameraToWorld[size_t(seen[a])].block<3, 1>(0, 2);
                const Eigen::Vector3d axisB = cameraToWorld[size_t(seen[b])].block<3, 1>(0, 2);
                const double facing = std::max(0.0, axisA.dot(axisB));
                // A view twice as far from the point as the other keeps a quarter of the weight;
                // axes 60 degrees apart keep about 0.71.
                const double weight = angle * scale * scale * std::sqrt(facing);
                score(seen[a], seen[b]) += weight;
                score(seen[b], seen[a]) += weight;
            }
    }
    std::vector<std::vector<int>> neighbours(static_cast<size_t>(n));
    for (int v = 0; v < n; ++v) {
        std::vector<std::pair<double, int>> ranked;
        // No point adds more than 1, so a pair needs at least six shared points to pass, and at 5
        // degrees, with all else ideal, nine.
        for (int u = 0; u < n; ++u)
            if (u != v && score(v, u) > 5.0)
                ranked.emplace_back(-score(v, u), u);
        // Scores are stored negated so that the ascending sort puts the best first; equal scores
        // go to the lower index.
        std::sort(ranked.begin(), ranked.end());
        for (size_t k = 0; k < ranked.size() && int(k) < count; ++k)
            neighbours[size_t(v)].push_back(ranked[k].second);
    }
    return neighbours;
}
