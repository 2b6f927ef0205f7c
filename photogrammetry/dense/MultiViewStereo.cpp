#include "MultiViewStereo.h"

#include "Parallel.h"

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

Eigen::Matrix3d matrixOf(const CameraIntrinsics &k)
{
    Eigen::Matrix3d m;
    m << k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1;
    return m;
}

// Windowed mean of `image` into `mean`.
void windowMean(const cv::Mat &image, cv::Mat &mean, int window)
{
    cv::boxFilter(image, mean, CV_32F, cv::Size(window, window), cv::Point(-1, -1), true, cv::BORDER_REFLECT);
}

// The plane sweep of one view: its raw depth map.
DepthMap sweep(const std::vector<MultiViewStereo::View> &views, int index, const MultiViewStereo::Settings &settings,
               const std::function<bool()> &cancelled)
{
    const MultiViewStereo::View &ref = views[size_t(index)];
    const int w = ref.grey.cols, h = ref.grey.rows;
    DepthMap depth{w, h, std::vector<float>(size_t(w) * size_t(h), 0.f)};
    if (ref.neighbours.empty() || ref.nearDepth <= 0 || ref.farDepth <= ref.nearDepth)
        return depth;

    cv::Mat meanR, sqR, varR, tmp;
    windowMean(ref.grey, meanR, settings.window);
    cv::multiply(ref.grey, ref.grey, tmp);
    windowMean(tmp, sqR, settings.window);
    varR = sqR - meanR.mul(meanR);

    // Planes about a pixel apart in the neighbour that moves most, within the bounds.
    double widest = 0;
    for (int j : ref.neighbours)
        widest = std::max(widest, (views[size_t(j)].cameraToWorld.block<3, 1>(0, 3) - ref.cameraToWorld.block<3, 1>(0, 3)).norm());
    const double shift = ref.intrinsics.fx * widest * (1.0 / ref.nearDepth - 1.0 / ref.farDepth);
    const int planes = std::clamp(int(std::ceil(shift)), 8, settings.maxPlanes);
    // Planes evenly spaced in inverse depth: even steps in the neighbours' images.
    const double inverseNear = 1.0 / ref.nearDepth, inverseFar = 1.0 / ref.farDepth;
    auto inverseDepthOf = [&](double plane) { return inverseFar + (inverseNear - inverseFar) * plane / (planes - 1); };

    const Eigen::Matrix3d refKInverse = matrixOf(ref.intrinsics).inverse();
    std::vector<cv::Mat> volume(static_cast<size_t>(planes));
    cv::Mat warped, inside, insideShare, meanW, sqW, cross, best1, best2, score, lower;
    for (int plane = 0; plane < planes; ++plane) {
        if (cancelled())
            return depth;
        const double d = 1.0 / inverseDepthOf(plane);
        best1 = cv::Mat(h, w, CV_32F, cv::Scalar(-1));
        best2 = cv::Mat(h, w, CV_32F, cv::Scalar(-1));
        for (int j : ref.neighbours) {
            const MultiViewStereo::View &other = views[size_t(j)];
            const Eigen::Matrix4d refToOther = other.cameraToWorld.inverse() * ref.cameraToWorld;
            const Eigen::Matrix3d r = refToOther.block<3, 3>(0, 0);
            const Eigen::Vector3d t = refToOther.block<3, 1>(0, 3);
            const Eigen::Matrix3d hEigen =
                matrixOf(other.intrinsics) * (r + t * Eigen::RowVector3d(0, 0, 1) / d) * refKInverse;
            cv::Mat hMat(3, 3, CV_64F);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    hMat.at<double>(a, b) = hEigen(a, b);
            // Outside the neighbour's photo: -1, which no grey level is (box filters keep
            // running sums, so NaN would spoil whole rows).
            cv::warpPerspective(other.grey, warped, hMat, ref.grey.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                cv::BORDER_CONSTANT, cv::Scalar(-1));
            cv::threshold(warped, inside, -0.5, 1.0, cv::THRESH_BINARY);
            windowMean(inside, insideShare, settings.window);
            windowMean(warped, meanW, settings.window);
            cv::multiply(warped, warped, tmp);
            windowMean(tmp, sqW, settings.window);
            cv::multiply(ref.grey, warped, tmp);
            windowMean(tmp, cross, settings.window);
            // ncc = (E[rw] - E[r]E[w]) / sqrt(var r * var w)
            score = cross - meanR.mul(meanW);
            tmp = sqW - meanW.mul(meanW);
            tmp = tmp.mul(varR);
            cv::max(tmp, 1e-10, tmp);
            cv::sqrt(tmp, tmp);
            cv::divide(score, tmp, score);
            cv::min(score, 1.0, score);
            score.setTo(-1, insideShare < 0.999);
            // Keep the two best neighbours' scores.
            cv::min(best1, score, lower);
            cv::max(best1, score, best1);
            cv::max(best2, lower, best2);
        }
        volume[size_t(plane)] = ref.neighbours.size() > 1 ? cv::Mat((best1 + best2) * 0.5) : best1.clone();
    }

    const double minVariance = settings.minTexture * settings.minTexture;
    for (int y = 0; y < h; ++y) {
        const float *variance = varR.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            if (variance[x] < minVariance)
                continue;
            int best = -1;
            float bestScore = -2;
            for (int p = 0; p < planes; ++p) {
                const float s = volume[size_t(p)].ptr<float>(y)[x];
                if (s > bestScore) {
                    bestScore = s;
                    best = p;
                }
            }
            // The ends of the range are where the range cut the true depth off.
            if (best <= 0 || best >= planes - 1 || bestScore < settings.minScore)
                continue;
            const double before = volume[size_t(best - 1)].ptr<float>(y)[x];
            const double after = volume[size_t(best + 1)].ptr<float>(y)[x];
            const double curvature = before - 2.0 * bestScore + after;
            const double offset = curvature < 0 ? std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5) : 0.0;
            depth.metres[size_t(y) * size_t(w) + size_t(x)] = float(1.0 / inverseDepthOf(best + offset));
        }
    }
    return depth;
}

// Keeps the depths that enough neighbours' depth maps confirm: the point seen from the
// neighbour at its own depth lands back on the pixel at the same depth.
DepthMap confirmed(const std::vector<MultiViewStereo::View> &views, const std::vector<DepthMap> &raw, int index,
                   const MultiViewStereo::Settings &settings)
{
    const MultiViewStereo::View &ref = views[size_t(index)];
    const DepthMap &depth = raw[size_t(index)];
    DepthMap kept{depth.width, depth.height, std::vector<float>(depth.metres.size(), 0.f)};
    const CameraIntrinsics &k = ref.intrinsics;
    const int needed = std::min(settings.minConsistent, int(ref.neighbours.size()));
    struct Link {
        Eigen::Matrix4d refToOther, otherToRef;
        const MultiViewStereo::View *view;
        const DepthMap *depth;
    };
    std::vector<Link> links;
    for (int j : ref.neighbours) {
        const Eigen::Matrix4d refToOther = views[size_t(j)].cameraToWorld.inverse() * ref.cameraToWorld;
        links.push_back({refToOther, refToOther.inverse(), &views[size_t(j)], &raw[size_t(j)]});
    }
    for (int y = 0; y < depth.height; ++y)
        for (int x = 0; x < depth.width; ++x) {
            const float d = depth.at(x, y);
            if (d <= 0)
                continue;
            const Eigen::Vector4d p((x + 0.5 - k.cx) / k.fx * d, (y + 0.5 - k.cy) / k.fy * d, d, 1);
            int agree = 0;
            for (const Link &link : links) {
                const Eigen::Vector4d q = link.refToOther * p;
                const CameraIntrinsics &ok = link.view->intrinsics;
                if (q.z() <= 0)
                    continue;
                const int u = int(ok.fx * q.x() / q.z() + ok.cx), v = int(ok.fy * q.y() / q.z() + ok.cy);
                if (u < 0 || v < 0 || u >= link.depth->width || v >= link.depth->height)
                    continue;
                const float dq = link.depth->at(u, v);
                if (dq <= 0)
                    continue;
                const Eigen::Vector4d back =
                    link.otherToRef * Eigen::Vector4d((u + 0.5 - ok.cx) / ok.fx * dq, (v + 0.5 - ok.cy) / ok.fy * dq, dq, 1);
                if (back.z() <= 0)
                    continue;
                const double bu = k.fx * back.x() / back.z() + k.cx, bv = k.fy * back.y() / back.z() + k.cy;
                if (std::hypot(bu - (x + 0.5), bv - (y + 0.5)) < 1.5 && std::abs(back.z() - d) < 0.01 * d)
                    ++agree;
            }
            if (agree >= needed)
                kept.metres[size_t(y) * size_t(depth.width) + size_t(x)] = d;
        }
    return kept;
}

} // namespace

std::optional<std::vector<DepthMap>> MultiViewStereo::compute(const std::vector<View> &views, const Settings &settings,
                                                              const std::function<bool()> &cancelled,
                                                              const std::function<void(double)> &progress)
{
    const int n = int(views.size());
    std::vector<DepthMap> raw(static_cast<size_t>(n));
    std::atomic<int> done{0};
    std::mutex reporting;
    parallelEach(n, [&](int i) {
        raw[size_t(i)] = sweep(views, i, settings, cancelled);
        const int finished = ++done;
        std::lock_guard lock(reporting);
        progress(0.9 * finished / n);
    }, cancelled);
    if (cancelled())
        return std::nullopt;
    std::vector<DepthMap> kept(static_cast<size_t>(n));
    parallelEach(n, [&](int i) { kept[size_t(i)] = confirmed(views, raw, i, settings); }, cancelled);
    if (cancelled())
        return std::nullopt;
    progress(1.0);
    return kept;
}

std::vector<std::vector<int>> MultiViewStereo::chooseNeighbours(const std::vector<Eigen::Vector3d> &centres,
                                                                const std::vector<std::vector<int>> &pointsSeen,
                                                                const std::vector<Eigen::Vector3d> &points, int count)
{
    const int n = int(centres.size());
    std::vector<std::vector<int>> viewsOf(points.size());
    for (int v = 0; v < n; ++v)
        for (int p : pointsSeen[size_t(v)])
            viewsOf[size_t(p)].push_back(v);
    // Shared points, weighed by how well their angle suits stereo: too narrow a baseline
    // measures depth poorly, too wide a one matches poorly.
    Eigen::MatrixXd score = Eigen::MatrixXd::Zero(n, n);
    for (size_t p = 0; p < points.size(); ++p) {
        const auto &seen = viewsOf[p];
        for (size_t a = 0; a < seen.size(); ++a)
            for (size_t b = a + 1; b < seen.size(); ++b) {
                const Eigen::Vector3d ra = (centres[size_t(seen[a])] - points[p]).normalized();
                const Eigen::Vector3d rb = (centres[size_t(seen[b])] - points[p]).normalized();
                const double degrees = std::acos(std::clamp(ra.dot(rb), -1.0, 1.0)) * 180.0 / M_PI;
                if (degrees < 2.0)
                    continue;
                const double weight = std::exp(-(degrees - 15.0) * (degrees - 15.0) / (2.0 * 10.0 * 10.0));
                score(seen[a], seen[b]) += weight;
                score(seen[b], seen[a]) += weight;
            }
    }
    std::vector<std::vector<int>> neighbours(static_cast<size_t>(n));
    for (int v = 0; v < n; ++v) {
        std::vector<std::pair<double, int>> ranked;
        for (int u = 0; u < n; ++u)
            if (u != v && score(v, u) > 5.0)
                ranked.emplace_back(-score(v, u), u);
        std::sort(ranked.begin(), ranked.end());
        for (size_t k = 0; k < ranked.size() && int(k) < count; ++k)
            neighbours[size_t(v)].push_back(ranked[k].second);
    }
    return neighbours;
}
