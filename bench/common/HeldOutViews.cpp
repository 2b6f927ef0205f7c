/*
 * Chooses which photos are held out, carries their reference cameras into the model's frame and
 * rates renders made from there against the photos. The poses of cameras solved in both frames go
 * through referenceToOurs, and the similarity it returns goes with a held-out pose into placed. A
 * render from that pose, with its coverage mask, is then measured by score and drawn by
 * sideBySide, both over a region mask such as regionBeforeBlack makes. The functions share no
 * state, so the caller carries each result to the next.
 */
#include "HeldOutViews.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace HeldOut {

Split split(std::vector<Calibration> cameras)
{
    // Sorting first makes the split depend on the names alone, not on the order the cameras came
    // in. The comparison is by text, so "10" comes before "9" unless names are zero-padded.
    std::sort(cameras.begin(), cameras.end(), [](const Calibration &a, const Calibration &b) { return a.image < b.image; });
    Split s;
    // With 17 cameras, indices 7 and 15 are held out and 15 are kept; with fewer than eight, none
    // is held out.
    for (size_t i = 0; i < cameras.size(); ++i)
        ((i + 1) % kEvery == 0 ? s.heldOut : s.kept).push_back(cameras[i]);
    return s;
}

std::optional<Similarity> referenceToOurs(const std::vector<Pose> &reference, const std::vector<Pose> &ours)
{
    // Poses are paired by index, so both lists must hold the same cameras in the same order; only
    // the lengths can be checked here.
    if (reference.size() != ours.size() || reference.size() < 2)
        return std::nullopt;
    // R_ours = R_ref * S^T for every camera, so S is the rotation nearest the sum of R_ours^T R_ref.
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < ours.size(); ++i)
        sum += ours[i].rotation.transpose() * reference[i].rotation;
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(sum, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    // U * V^T can come out as a reflection. Flipping the last axis, which belongs to the smallest
    // singular value, gives the nearest proper rotation instead.
    d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    Similarity s;
    s.rotation = svd.matrixU() * d * svd.matrixV().transpose();
    Eigen::Vector3d meanTurned = Eigen::Vector3d::Zero(), meanOurs = Eigen::Vector3d::Zero();
    // The reference centres are turned before they are averaged, so that only scale and
    // translation are left to solve.
    for (size_t i = 0; i < ours.size(); ++i) {
        meanTurned += s.rotation * reference[i].centre() / double(ours.size());
        meanOurs += ours[i].centre() / double(ours.size());
    }
    double cross = 0, spread = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const Eigen::Vector3d a = s.rotation * reference[i].centre() - meanTurned;
        cross += a.dot(ours[i].centre() - meanOurs);
        spread += a.squaredNorm();
    }
    // Coinciding centres give no spread to divide by, and a cross term that is not positive would
    // give a zero or mirrored scale.
    if (spread <= 0 || cross <= 0)
        return std::nullopt;
    // The least-squares scale: turned offsets of -2 and 2 against ours of -1 and 1 give cross 4,
    // spread 8 and scale 0.5.
    s.scale = cross / spread;
    s.translation = meanOurs - s.scale * meanTurned;
    return s;
}

Pose placed(const Pose &reference, const Similarity &s)
{
    Pose p;
    // The scale is applied to the centre only. Multiplied into the rotation, it would leave the
    // pose no longer rigid.
    p.rotation = reference.rotation * s.rotation.transpose();
    const Eigen::Vector3d centre = s.scale * (s.rotation * reference.centre()) + s.translation;
    p.translation = -p.rotation * centre;
    return p;
}

namespace {

// Doubles, because ssimMap multiplies pixel values, which would saturate in 8 bits, and score
// reads the map as doubles.
cv::Mat luma(const cv::Mat &rgb)
{
    cv::Mat grey, out;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    grey.convertTo(out, CV_64F);
    return out;
}

// The SSIM of every pixel's window (Wang et al. 2004: 11 x 11 Gaussian, sigma 1.5).
cv::Mat ssimMap(const cv::Mat &a, const cv::Mat &b)
{
    // The constants keep the division defined in flat windows: where both images are black it
    // becomes c1 * c2 over itself, so 1.
    const double c1 = std::pow(0.01 * 255, 2), c2 = std::pow(0.03 * 255, 2);
    auto blur = [](const cv::Mat &m) {
        cv::Mat out;
        cv::GaussianBlur(m, out, cv::Size(11, 11), 1.5, 1.5, cv::BORDER_REFLECT);
        return out;
    };
    const cv::Mat muA = blur(a), muB = blur(b);
    const cv::Mat muAA = muA.mul(muA), muBB = muB.mul(muB), muAB = muA.mul(muB);
    // Variance and covariance as the blurred product less the product of the blurred means.
    const cv::Mat varA = blur(a.mul(a)) - muAA, varB = blur(b.mul(b)) - muBB, cov = blur(a.mul(b)) - muAB;
    cv::Mat numerator = (2 * muAB + c1).mul(2 * cov + c2), denominator = (muAA + muBB + c1).mul(varA + varB + c2);
    cv::Mat out;
    cv::divide(numerator, denominator, out);
    return out;
}

} // namespace

Score score(const cv::Mat &rendered, const cv::Mat &covered, const cv::Mat &photo, const cv::Mat &region)
{
    Score s;
    // Both images blacked out beyond the region, the render also where it is empty: the
    // object's outline costs nothing when the model has it, and an edge it misses does.
    cv::Mat photoInRegion = cv::Mat::zeros(photo.size(), photo.type()), renderInRegion = photoInRegion.clone();
    photo.copyTo(photoInRegion, region);
    rendered.copyTo(renderInRegion, covered & region);
    const cv::Mat ssim = ssimMap(luma(renderInRegion), luma(photoInRegion));
    double squared = 0, ssimSum = 0;
    long modelPixels = 0, outside = 0;
    for (int y = 0; y < photo.rows; ++y) {
        const auto *r = rendered.ptr<cv::Vec3b>(y);
        const auto *p = photo.ptr<cv::Vec3b>(y);
        const uchar *c = covered.ptr<uchar>(y), *in = region.ptr<uchar>(y);
        const double *m = ssim.ptr<double>(y);
        for (int x = 0; x < photo.cols; ++x) {
            // Counted before the region test, so that `outside` is a share of all the model's
            // pixels.
            modelPixels += c[x] ? 1 : 0;
            if (!in[x]) {
                outside += c[x] ? 1 : 0;
                continue;
            }
            ++s.regionPixels;
            // An empty pixel lowers `covered` but adds nothing to the PSNR or SSIM sums, so those
            // two must be read together with `covered`.
            if (!c[x])
                continue;
            ++s.coveredPixels;
            for (int k = 0; k < 3; ++k) {
                const double d = double(r[x][k]) - double(p[x][k]);
                squared += d * d;
            }
            ssimSum += m[x];
        }
    }
    s.covered = s.regionPixels ? double(s.coveredPixels) / double(s.regionPixels) : 0;
    s.outside = modelPixels ? double(outside) / double(modelPixels) : 0;
    if (s.coveredPixels) {
        const double mse = squared / (3.0 * double(s.coveredPixels));
        // A mean squared error of 1 gives 48.13 dB; an exact match would be infinite and takes the
        // cap.
        s.psnr = mse > 0 ? std::min(99.0, 10 * std::log10(255.0 * 255.0 / mse)) : 99.0;
        s.ssim = ssimSum / double(s.coveredPixels);
    }
    return s;
}

cv::Mat sideBySide(const cv::Mat &rendered, const cv::Mat &covered, const cv::Mat &photo, const cv::Mat &region, int longSide)
{
    cv::Mat left = photo / 4;
    rendered.copyTo(left, covered);
    cv::Mat right = photo.clone();
    std::vector<std::vector<cv::Point>> outline;
    cv::findContours(region.clone(), outline, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    // The line thickens with the photo so that it survives the reduction below: 6 pixels at 4000
    // wide, about 2 after scaling to 1600.
    const int width = std::max(1, std::max(photo.cols, photo.rows) / 600);
    cv::drawContours(left, outline, -1, cv::Scalar(0, 255, 0), width);
    cv::drawContours(right, outline, -1, cv::Scalar(0, 255, 0), width);
    cv::Mat both;
    cv::hconcat(left, right, both);
    // Measured on one half, not on the joined image, and never above 1, so small photos are not
    // enlarged.
    const double f = std::min(1.0, double(longSide) / double(std::max(photo.cols, photo.rows)));
    if (f < 1)
        cv::resize(both, both, cv::Size(), f, f, cv::INTER_AREA);
    return both;
}

cv::Mat regionBeforeBlack(const cv::Mat &photo, int threshold)
{
    cv::Mat grey, bright;
    cv::cvtColor(photo, grey, cv::COLOR_RGB2GRAY);
    cv::threshold(grey, bright, threshold, 255, cv::THRESH_BINARY);
    const int radius = std::max(1, std::max(photo.cols, photo.rows) / 320);
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
    // Opening has to come first: closing could join nearby specks to the object before they are
    // removed.
    cv::morphologyEx(bright, bright, cv::MORPH_OPEN, disc);
    cv::morphologyEx(bright, bright, cv::MORPH_CLOSE, disc);
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(bright, labels, stats, centroids, 8);
    // Label 0 is the background, so 0 can also mean that no bright part was found; the mask then
    // stays empty.
    int largest = 0;
    for (int i = 1; i < count; ++i)
        if (largest == 0 || stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(largest, cv::CC_STAT_AREA))
            largest = i;
    cv::Mat region = cv::Mat::zeros(photo.size(), CV_8U);
    if (largest == 0)
        return region;
    region.setTo(255, labels == largest);
    // Holes: dark parts no path from the frame's edge reaches, small beside the object
    // (shadows on it, not the background seen between columns).
    const int objectArea = cv::countNonZero(region);
    const cv::Mat dark = region == 0;
    // Dark parts join through sides only, since bright ones joined through corners too; a diagonal
    // bright line therefore still closes off a hole. Label 0 is now the region itself.
    const int holes = cv::connectedComponentsWithStats(dark, labels, stats, centroids, 4);
    for (int i = 1; i < holes; ++i) {
        const int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
        const bool edge = x == 0 || y == 0 || x + stats.at<int>(i, cv::CC_STAT_WIDTH) == photo.cols
                          || y + stats.at<int>(i, cv::CC_STAT_HEIGHT) == photo.rows;
        // Under one hundredth of the object, measured before any filling: for 36,000 pixels, a
        // hole of up to 359 is filled.
        if (!edge && stats.at<int>(i, cv::CC_STAT_AREA) * 100 < objectArea)
            region.setTo(255, labels == i);
    }
    return region;
}

} // namespace HeldOut
