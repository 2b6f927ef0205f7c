/*
 * Estimates the scale error of a depth sensor by setting its readings against distances
 * triangulated from features matched between photos. The slow work comes first: match pairs the
 * views by baseline and direction and stores the matched pixels in pairs_. After that, measure
 * triangulates those pixels with the poses it is given and reduces the ratios by medians, first
 * within a pair, then over the pairs. It leaves pairs_ unchanged, so it can be repeated as poses
 * change, provided the views keep their order, because pairs_ holds indices into that list.
 */
#include "DepthScale.h"

#include "FeatureMatching.h"
#include "Parallel.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace {

// Takes its own copy because nth_element reorders it. The list must not be empty, and an even
// count gives the upper of the two middle values: of four, the third smallest.
double median(std::vector<double> v)
{
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + long(mid), v.end());
    return v[mid];
}

// The ray has z = 1 rather than unit length, so multiplying it by a depth gives a point. The half
// pixel is there because whole coordinates mean pixel centres, while cx and cy count from the
// image's corner.
Eigen::Vector3d rayOf(const CameraIntrinsics &k, const cv::Point2f &pixel)
{
    return {(pixel.x + 0.5 - k.cx) / k.fx, (pixel.y + 0.5 - k.cy) / k.fy, 1.0};
}

// The sensor's depth where the photo's pixel looks, interpolated between four depth
// pixels that lie on one smooth surface; none at an edge or a hole.
std::optional<double> sensorDepthAt(const DepthScale::View &view, const cv::Point2f &pixel)
{
    const Eigen::Vector3d ray = rayOf(view.colourK, pixel);
    // Projects the ray with the depth camera's intrinsics alone, which relies on both images
    // sharing one centre and orientation. Subtracting 0.5 undoes the shift in rayOf, so a whole
    // number falls on a depth pixel's centre.
    const double x = ray.x() * view.depthK.fx + view.depthK.cx - 0.5, y = ray.y() * view.depthK.fy + view.depthK.cy - 0.5;
    // Floor, not a plain cast: -0.3 must become -1 and be rejected, where truncation would give 0.
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const DepthMap &d = *view.depth;
    if (x0 < 0 || y0 < 0 || x0 + 1 >= d.width || y0 + 1 >= d.height)
        return std::nullopt;
    const double z00 = d.at(x0, y0), z10 = d.at(x0 + 1, y0), z01 = d.at(x0, y0 + 1), z11 = d.at(x0 + 1, y0 + 1);
    const double low = std::min({z00, z10, z01, z11}), high = std::max({z00, z10, z01, z11});
    // A hole reads 0 and fails the first test. The second allows a spread of 1% of the nearest
    // reading, so 5 mm at half a metre.
    if (!(low > 0) || high - low > 0.01 * low)
        return std::nullopt;
    const double tx = x - x0, ty = y - y0;
    return (z00 * (1 - tx) + z10 * tx) * (1 - ty) + (z01 * (1 - tx) + z11 * tx) * ty;
}

// The median distance a depth map reads, from a sample of its pixels; 0 when empty.
double typicalDepth(const DepthMap &depth)
{
    std::vector<double> z;
    for (size_t i = 0; i < depth.metres.size(); i += 7)
        if (depth.metres[i] > 0)
            z.push_back(depth.metres[i]);
    return z.empty() ? 0 : median(z);
}

} // namespace

void DepthScale::match(const std::vector<View> &views, const std::function<bool()> &cancelled)
{
    // Cleared first, so that stopping early leaves no pairs from a previous call.
    pairs_.clear();
    const int count = int(views.size());
    // Each view's partners: of its tracking frame, far enough apart to triangulate well,
    // near enough in direction to share features; the baselines nearest the middle first.
    const double targetBaseline = 0.5 * (settings_.shortestBaseline + settings_.longestBaseline);
    // Angles are compared by cosine, which falls as the angle grows: 70 degrees gives about 0.342,
    // and a pair passes at or above it.
    const double widest = std::cos(settings_.widestAngleDegrees * M_PI / 180);
    std::vector<std::pair<int, int>> chosen;
    for (int i = 0; i < count; ++i) {
        const View &a = views[size_t(i)];
        const double distance = a.depth ? typicalDepth(*a.depth) : 0;
        if (!(distance > 0) || a.grey.empty())
            continue;
        std::vector<std::pair<double, int>> candidates;
        // Starting after i considers each pair once. The partner limit therefore counts only later
        // views, and a view can also appear as the second of other pairs.
        for (int j = i + 1; j < count; ++j) {
            const View &b = views[size_t(j)];
            if (a.frame != b.frame || !b.depth || b.grey.empty())
                continue;
            // Relative to the first view's typical distance: cameras 0.3 m apart at 0.5 m give
            // 0.6, which is 0.3 from the default target of 0.9.
            const double baseline = (a.cameraToObject.block<3, 1>(0, 3) - b.cameraToObject.block<3, 1>(0, 3)).norm() / distance;
            const double facing = a.cameraToObject.block<3, 1>(0, 2).dot(b.cameraToObject.block<3, 1>(0, 2));
            if (baseline >= settings_.shortestBaseline && baseline <= settings_.longestBaseline && facing >= widest)
                candidates.emplace_back(std::abs(baseline - targetBaseline), j);
        }
        std::sort(candidates.begin(), candidates.end());
        for (size_t c = 0; c < candidates.size() && c < size_t(settings_.partnersPerView); ++c)
            chosen.emplace_back(i, candidates[c].second);
    }
    // With too few pairs measure could not give a scale, so the costly feature extraction is
    // skipped.
    if (int(chosen.size()) < settings_.minimumPairs)
        return;

    std::vector<char> used(size_t(count), 0);
    for (const auto &[i, j] : chosen)
        used[size_t(i)] = used[size_t(j)] = 1;
    std::vector<FeatureMatching::ImageFeatures> features(static_cast<size_t>(count));
    parallelEach(count, [&](int i) {
        if (used[size_t(i)])
            features[size_t(i)] = FeatureMatching::extract(views[size_t(i)].grey, settings_.features);
    }, cancelled);
    if (cancelled())
        return;
    std::vector<Pair> pairs(chosen.size());
    parallelEach(int(chosen.size()), [&](int p) {
        const auto [i, j] = chosen[size_t(p)];
        const cv::Mat &grey = views[size_t(i)].grey;
        const auto matched = FeatureMatching::match(features[size_t(i)], features[size_t(j)], i, j,
                                                    std::max(grey.cols, grey.rows) / 640.0, 20);
        Pair &pair = pairs[size_t(p)];
        pair.first = i;
        pair.second = j;
        for (const auto &[fa, fb] : matched.matches) {
            pair.firstPixels.push_back(features[size_t(i)].points[size_t(fa)]);
            pair.secondPixels.push_back(features[size_t(j)].points[size_t(fb)]);
        }
    }, cancelled);
    for (Pair &pair : pairs)
        if (int(pair.firstPixels.size()) >= settings_.samplesPerPair)
            pairs_.push_back(std::move(pair));
}

DepthScale::Fit DepthScale::measure(const std::vector<View> &views) const
{
    Fit fit;
    std::vector<std::optional<double>> pairRatio(pairs_.size());
    std::vector<int> pairSamples(pairs_.size(), 0);
    parallelEach(int(pairs_.size()), [&](int p) {
        const Pair &pair = pairs_[size_t(p)];
        // Guards the indices against a list shorter than the one match was given.
        if (size_t(std::max(pair.first, pair.second)) >= views.size())
            return;
        const View &a = views[size_t(pair.first)], &b = views[size_t(pair.second)];
        if (!a.depth || !b.depth)
            return;
        const Eigen::Matrix3d ra = a.cameraToObject.block<3, 3>(0, 0), rb = b.cameraToObject.block<3, 3>(0, 0);
        const Eigen::Vector3d ca = a.cameraToObject.block<3, 1>(0, 3), cb = b.cameraToObject.block<3, 1>(0, 3);
        std::vector<double> ratios;
        for (size_t m = 0; m < pair.firstPixels.size(); ++m) {
            const cv::Point2f &pa = pair.firstPixels[m], &pb = pair.secondPixels[m];
            // Unit rays in the object's frame make the dot product a cosine, and sa and sb below
            // distances in metres.
            const Eigen::Vector3d da = (ra * rayOf(a.colourK, pa)).normalized(), db = (rb * rayOf(b.colourK, pb)).normalized();
            // The nearest points of the two rays; rays too near parallel say little.
            const double cosine = da.dot(db);
            if (cosine > std::cos(3 * M_PI / 180))
                continue;
            // Solves for the sa and sb whose joining line is perpendicular to both rays. With ca
            // at the origin looking along z, cb at (0.5, 0, 0) and the point at (0, 0, 0.5),
            // cosine is 0.707 and db.dot(w) 0.354, giving sa = 0.5 and sb = 0.707.
            const Eigen::Vector3d w = ca - cb;
            const double denominator = 1 - cosine * cosine;
            const double sa = (cosine * db.dot(w) - da.dot(w)) / denominator;
            const double sb = (db.dot(w) - cosine * da.dot(w)) / denominator;
            if (sa <= 0 || sb <= 0)
                continue;
            const Eigen::Vector3d xa = ca + sa * da, xb = cb + sb * db;
            // Rays that pass more than 3 mm apart do not show one point well enough to measure
            // with.
            if ((xa - xb).norm() > 0.003)
                continue;
            const Eigen::Vector3d x = 0.5 * (xa + xb);
            // Depth along each camera's axis, against what its sensor read there.
            const double za = (ra.transpose() * (x - ca)).z(), zb = (rb.transpose() * (x - cb)).z();
            // Each camera gives its own ratio, so one match can add two. A reading of 0.505 m
            // where triangulation finds 0.5 m gives 1.01.
            const auto sensedA = sensorDepthAt(a, pa), sensedB = sensorDepthAt(b, pb);
            if (sensedA && za > 0)
                ratios.push_back(*sensedA / za);
            if (sensedB && zb > 0)
                ratios.push_back(*sensedB / zb);
        }
        // A wrong match or a point on the background behind the object's depth is no
        // measure of scale: only ratios near the pair's own.
        if (int(ratios.size()) < settings_.samplesPerPair)
            return;
        // The first median only finds the centre; the second, over ratios within 0.05 of it, is
        // the pair's result.
        const double m = median(ratios);
        std::vector<double> near;
        for (double r : ratios)
            if (std::abs(r - m) < 0.05)
                near.push_back(r);
        if (int(near.size()) < settings_.samplesPerPair)
            return;
        pairRatio[size_t(p)] = median(near);
        pairSamples[size_t(p)] = int(near.size());
    }, [] { return false; });

    std::vector<double> ratios;
    for (size_t p = 0; p < pairs_.size(); ++p)
        if (pairRatio[p]) {
            ratios.push_back(*pairRatio[p]);
            fit.samples += pairSamples[p];
        }
    fit.pairs = int(ratios.size());
    // Returns with scale 1 and applied false, though pairs and samples are already filled in.
    if (fit.pairs < settings_.minimumPairs)
        return fit;
    const double scale = median(ratios);
    // For example, 25 pairs with a median deviation of 0.002 give an error of about 0.00074.
    std::vector<double> deviations;
    for (double r : ratios)
        deviations.push_back(std::abs(r - scale));
    // The median's error from the pairs' spread (MAD as a standard deviation).
    fit.standardError = 1.2533 * 1.4826 * median(deviations) / std::sqrt(double(fit.pairs));
    // Tested before clamping, which would hide the excess: 1.05 is reported as 1.03 with clamped
    // set.
    fit.clamped = std::abs(scale - 1) > settings_.clamp;
    fit.scale = std::clamp(scale, 1 - settings_.clamp, 1 + settings_.clamp);
    // With the default settings, a scale of 1.0012 with an error of 0.0007 is not applied, since
    // it would have to be 0.0014 from 1.
    fit.applied = fit.standardError <= settings_.maximumStandardError
                  && std::abs(fit.scale - 1) >= std::max(settings_.smallestCorrection, 2 * fit.standardError);
    return fit;
}
