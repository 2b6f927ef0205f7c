#include "ObjectMasks.h"

#include "Parallel.h"

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace {

// Where the points fall in a view scaled by `scale`, those in front of it and in frame.
std::vector<cv::Point> projected(const ObjectMasks::View &view, const std::vector<Eigen::Vector3d> &points, double scale,
                                 cv::Size size)
{
    std::vector<cv::Point> pixels;
    const CameraIntrinsics &k = view.intrinsics;
    for (const Eigen::Vector3d &p : points) {
        const Eigen::Vector4d c = view.objectToCamera * p.homogeneous();
        if (c.z() <= 1e-6)
            continue;
        const int u = int(std::floor((k.fx * c.x() / c.z() + k.cx) * scale));
        const int v = int(std::floor((k.fy * c.y() / c.z() + k.cy) * scale));
        if (u >= 0 && v >= 0 && u < size.width && v < size.height)
            pixels.emplace_back(u, v);
    }
    return pixels;
}

} // namespace

cv::Mat ObjectMasks::cut(const View &view, const std::vector<Eigen::Vector3d> &objectPoints, const Settings &settings)
{
    const cv::Size full(view.image.cols, view.image.rows);
    const double scale = std::min(1.0, double(settings.workingSide) / std::max(full.width, full.height));
    const cv::Size size(std::max(1, int(std::lround(full.width * scale))), std::max(1, int(std::lround(full.height * scale))));
    const std::vector<cv::Point> object = projected(view, objectPoints, scale, size);
    if (int(object.size()) < settings.minimumPoints)
        return {};
    cv::Mat image;
    cv::resize(view.image, image, size, 0, 0, cv::INTER_AREA);

    // Outside the object's outline and a margin, surely the room; inside the outline
    // probably the object, around it probably the room; the points themselves are sure.
    std::vector<cv::Point> hull;
    cv::convexHull(object, hull);
    const cv::Rect box = cv::boundingRect(hull);
    const int margin = std::max(3, int(0.08 * std::max(box.width, box.height)));
    cv::Mat outline(size, CV_8U, cv::Scalar(0));
    cv::fillConvexPoly(outline, hull, cv::Scalar(255));
    cv::Mat near;
    cv::dilate(outline, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * margin + 1, 2 * margin + 1}));
    // Probably the object: near its points, closed over small gaps between them; the
    // hull alone would take the room between an ear and a shoulder for the object.
    cv::Mat likely(size, CV_8U, cv::Scalar(0));
    const int reach = std::max(2, int(0.04 * std::max(box.width, box.height)));
    for (const cv::Point &p : object)
        likely.at<uchar>(p) = 255;
    cv::dilate(likely, likely, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * reach + 1, 2 * reach + 1}));
    cv::morphologyEx(likely, likely, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, {4 * reach + 1, 4 * reach + 1}));
    likely &= outline;
    cv::Mat mask(size, CV_8U, cv::Scalar(cv::GC_BGD));
    mask.setTo(cv::GC_PR_BGD, near);
    mask.setTo(cv::GC_PR_FGD, likely);
    // Sparse points on the object's edge may sit on a pixel of the room behind it: only
    // where several of them crowd together is the pixel surely the object's.
    cv::Mat density(size, CV_8U, cv::Scalar(0));
    for (const cv::Point &p : object)
        density.at<uchar>(p) = uchar(std::min(255, density.at<uchar>(p) + 1));
    cv::Mat crowded;
    cv::boxFilter(density, crowded, CV_32F, {5, 5}, {-1, -1}, false);
    cv::Mat sure = crowded >= 3.0f;
    cv::erode(likely, likely, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
    sure &= likely;
    mask.setTo(cv::GC_FGD, sure);
    for (const Eigen::Vector2d &b : view.background) {
        const cv::Point p(int(b.x() * scale), int(b.y() * scale));
        if (p.x >= 0 && p.y >= 0 && p.x < size.width && p.y < size.height)
            cv::circle(mask, p, 1, cv::Scalar(cv::GC_BGD), cv::FILLED);
    }
    if (cv::countNonZero(mask == cv::GC_FGD) == 0 && cv::countNonZero(mask == cv::GC_PR_FGD) == 0)
        return {};
    // The cut runs around the object with room enough to learn the room's colours; what
    // lies farther is the room already.
    const int around = std::max(8, int(0.5 * std::max(box.width, box.height)));
    const cv::Rect roi = cv::Rect(box.x - margin - around, box.y - margin - around, box.width + 2 * (margin + around),
                                  box.height + 2 * (margin + around))
                         & cv::Rect(0, 0, size.width, size.height);
    cv::Mat background, foreground, roiMask = mask(roi).clone();
    try {
        cv::grabCut(image(roi).clone(), roiMask, cv::Rect(), background, foreground, settings.iterations,
                    cv::GC_INIT_WITH_MASK);
    } catch (const cv::Exception &) {
        return {}; // too few pixels of one kind to model its colours
    }
    roiMask.copyTo(mask(roi));
    cv::Mat kept = (mask == cv::GC_FGD) | (mask == cv::GC_PR_FGD);
    // The object is in one piece with its points: specks of the room that look like it
    // go.
    cv::Mat labels, stats, centroids;
    const int pieces = cv::connectedComponentsWithStats(kept, labels, stats, centroids, 8, CV_32S);
    std::vector<int> hits(size_t(pieces), 0);
    for (const cv::Point &p : object)
        ++hits[size_t(labels.at<int>(p))];
    cv::Mat result(size, CV_8U, cv::Scalar(0));
    for (int piece = 1; piece < pieces; ++piece)
        if (hits[size_t(piece)] >= std::max(2, int(0.02 * double(object.size()))))
            result.setTo(255, labels == piece);
    cv::Mat scaled;
    cv::resize(result, scaled, full, 0, 0, cv::INTER_LINEAR);
    return scaled >= 128;
}

std::vector<cv::Mat> ObjectMasks::make(const std::vector<View> &views, const std::vector<Eigen::Vector3d> &allPoints,
                                       const Settings &settings)
{
    // Enough points to outline the object in every photo; dense depth gives far more.
    std::vector<Eigen::Vector3d> objectPoints;
    const size_t stride = std::max<size_t>(1, allPoints.size() / size_t(settings.maximumPoints));
    for (size_t p = 0; p < allPoints.size(); p += stride)
        objectPoints.push_back(allPoints[p]);
    std::vector<cv::Mat> masks(views.size());
    parallelEach(int(views.size()), [&](int i) { masks[size_t(i)] = cut(views[size_t(i)], objectPoints, settings); },
                 [] { return false; });

    // The masks' vote on each point: one that most masks leave out is not the object's.
    const std::vector<char> kept = agreed(views, masks, objectPoints, Agreement());
    std::vector<char> outvoted(objectPoints.size(), 0);
    for (size_t p = 0; p < objectPoints.size(); ++p)
        outvoted[p] = !kept[p];
    std::vector<Eigen::Vector3d> agreedPoints;
    for (size_t p = 0; p < objectPoints.size(); ++p)
        if (!outvoted[p])
            agreedPoints.push_back(objectPoints[p]);
    if (agreedPoints.size() == objectPoints.size())
        return masks;
    // Cut again the photos in which several outvoted points fell inside the mask: a few
    // alone move no outline.
    parallelEach(int(views.size()), [&](int i) {
        if (masks[size_t(i)].empty())
            return;
        int inside = 0;
        for (size_t p = 0; p < objectPoints.size(); ++p) {
            if (!outvoted[p])
                continue;
            const auto pixel = projected(views[size_t(i)], {objectPoints[p]}, 1.0, {masks[size_t(i)].cols, masks[size_t(i)].rows});
            inside += !pixel.empty() && masks[size_t(i)].at<uchar>(pixel.front()) ? 1 : 0;
        }
        const bool touched = inside >= 3;
        if (touched)
            masks[size_t(i)] = cut(views[size_t(i)], agreedPoints, settings);
    }, [] { return false; });
    return masks;
}

std::vector<cv::Mat> ObjectMasks::forStereo(const std::vector<View> &views, const std::vector<Eigen::Vector3d> &objectPoints,
                                            double band)
{
    // No vote among them: the band takes in more than a stray point would.
    std::vector<cv::Mat> masks(views.size());
    parallelEach(int(views.size()), [&](int i) {
        cv::Mat &mask = masks[size_t(i)];
        mask = cut(views[size_t(i)], objectPoints, Settings());
        if (mask.empty())
            return;
        const std::vector<cv::Point> object = projected(views[size_t(i)], objectPoints, 1.0, mask.size());
        std::vector<cv::Point> hull;
        cv::convexHull(object, hull);
        cv::fillConvexPoly(mask, hull, cv::Scalar(255));
        const cv::Rect box = cv::boundingRect(mask);
        const int reach = std::max(2, int(std::lround(band * std::max(box.width, box.height))));
        cv::dilate(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * reach + 1, 2 * reach + 1}));
    }, [] { return false; });
    return masks;
}

std::vector<char> ObjectMasks::agreed(const std::vector<View> &views, const std::vector<cv::Mat> &masks,
                                      const std::vector<Eigen::Vector3d> &points, const Agreement &agreement)
{
    // At the size the masks are cut at, which is all the detail they have: a few views'
    // masks stay in the cache, however many points ask. A mask's outline is a few pixels
    // off here and there: only beyond them is a point out.
    std::vector<cv::Mat> inside(views.size());
    std::vector<double> scales(views.size(), 1.0);
    const int side = Settings().workingSide;
    for (size_t i = 0; i < views.size(); ++i) {
        if (masks[i].empty())
            continue;
        scales[i] = std::min(1.0, double(side) / std::max(masks[i].cols, masks[i].rows));
        cv::Mat small;
        cv::resize(masks[i], small, {}, scales[i], scales[i], cv::INTER_AREA);
        inside[i] = small > 0;
        const int reach = int(std::lround(agreement.tolerance * std::max(small.cols, small.rows)));
        if (reach > 0)
            cv::dilate(inside[i], inside[i], cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * reach + 1, 2 * reach + 1}));
    }
    std::vector<char> kept(points.size(), 1);
    parallelFor(int(points.size()), [&](int begin, int end) {
        for (int p = begin; p < end; ++p) {
            int in = 0, out = 0;
            for (size_t i = 0; i < views.size(); ++i) {
                const cv::Mat &m = inside[i];
                if (m.empty())
                    continue;
                const Eigen::Vector4d c = views[i].objectToCamera * points[size_t(p)].homogeneous();
                if (c.z() <= 1e-6)
                    continue;
                const CameraIntrinsics &k = views[i].intrinsics;
                const int u = int(std::floor((k.fx * c.x() / c.z() + k.cx) * scales[i]));
                const int v = int(std::floor((k.fy * c.y() / c.z() + k.cy) * scales[i]));
                if (u < 0 || v < 0 || u >= m.cols || v >= m.rows)
                    continue;
                (m.at<uchar>(v, u) ? in : out) += 1;
            }
            kept[size_t(p)] = double(out) <= agreement.outShare * double(in + out);
        }
    }, 256);
    return kept;
}
