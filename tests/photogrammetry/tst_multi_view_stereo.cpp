// Dense stereo on a small rendered fixture: a plane slanted away from the reference view
// and as weakly textured as plain plaster, seen by a short arc of cameras.
#include "MultiViewStereo.h"

#include <Eigen/Dense>
#include <QtTest>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int width = 320, height = 240;
constexpr double focal = 300;

Eigen::Matrix4d cameraLookingAt(const Eigen::Vector3d &eye, const Eigen::Vector3d &target)
{
    const Eigen::Vector3d z = (target - eye).normalized();
    const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitY()).normalized() * -1.0;
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 1>(0, 0) = x;
    pose.block<3, 1>(0, 1) = y;
    pose.block<3, 1>(0, 2) = z;
    pose.block<3, 1>(0, 3) = eye;
    return pose;
}

// A plane through the origin, its texture a few faint sines across it (grey 0..1).
struct SlantedPlane {
    Eigen::Vector3d normal, across, along;
    double contrast;
    std::vector<Eigen::Vector3d> waves; // frequency across, frequency along (rad/m), phase

    SlantedPlane(double slantDegrees, double contrast) : contrast(contrast)
    {
        const double a = slantDegrees * M_PI / 180.0;
        // Facing the cameras, which look along +z, turned about the vertical.
        normal = Eigen::Vector3d(std::sin(a), 0, -std::cos(a));
        along = Eigen::Vector3d::UnitY();
        across = along.cross(normal).normalized();
        std::mt19937 random(7);
        std::uniform_real_distribution<double> frequency(150, 450), phase(0, 2 * M_PI), sign(-1, 1);
        for (int k = 0; k < 6; ++k)
            waves.emplace_back(frequency(random) * (sign(random) < 0 ? -1 : 1), frequency(random) * (sign(random) < 0 ? -1 : 1),
                               phase(random));
    }

    double grey(const Eigen::Vector3d &point) const
    {
        const double u = point.dot(across), v = point.dot(along);
        double sum = 0;
        for (const Eigen::Vector3d &w : waves)
            sum += std::sin(w.x() * u + w.y() * v + w.z());
        return 0.55 + contrast * sum / std::sqrt(3.0); // six unit sines: deviation `contrast`
    }

    // Where the ray from `eye` along `direction` meets the plane; false when it does not ahead.
    bool hit(const Eigen::Vector3d &eye, const Eigen::Vector3d &direction, double *t) const
    {
        const double facing = direction.dot(normal);
        if (std::abs(facing) < 1e-9)
            return false;
        *t = -eye.dot(normal) / facing;
        return *t > 0;
    }
};

CameraIntrinsics intrinsics()
{
    return {width, height, focal, focal, width / 2.0, height / 2.0};
}

// The photo from `cameraToWorld`, 2 x 2 samples a pixel, stored as 8-bit grey levels.
cv::Mat render(const SlantedPlane &plane, const Eigen::Matrix4d &cameraToWorld)
{
    const CameraIntrinsics k = intrinsics();
    const Eigen::Matrix3d r = cameraToWorld.block<3, 3>(0, 0);
    const Eigen::Vector3d eye = cameraToWorld.block<3, 1>(0, 3);
    cv::Mat image(height, width, CV_8U);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            for (int s = 0; s < 4; ++s) {
                const Eigen::Vector3d ray = r * Eigen::Vector3d((x + 0.25 + 0.5 * (s & 1) - k.cx) / k.fx,
                                                                (y + 0.25 + 0.5 * (s >> 1) - k.cy) / k.fy, 1);
                double t = 0;
                sum += plane.hit(eye, ray, &t) ? plane.grey(eye + t * ray) : 0.0;
            }
            image.at<uchar>(y, x) = cv::saturate_cast<uchar>(255.0 * sum / 4);
        }
    return image;
}

// Depth along the axis of the reference camera, where its pixel centres meet the plane.
std::vector<double> trueDepth(const SlantedPlane &plane, const Eigen::Matrix4d &cameraToWorld)
{
    const CameraIntrinsics k = intrinsics();
    const Eigen::Matrix3d r = cameraToWorld.block<3, 3>(0, 0);
    const Eigen::Vector3d eye = cameraToWorld.block<3, 1>(0, 3);
    std::vector<double> depth(size_t(width * height), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Eigen::Vector3d ray = r * Eigen::Vector3d((x + 0.5 - k.cx) / k.fx, (y + 0.5 - k.cy) / k.fy, 1);
            double t = 0;
            if (plane.hit(eye, ray, &t))
                depth[size_t(y * width + x)] = t; // the ray's z component is 1
        }
    return depth;
}

struct Figures {
    double complete = 0;    // share of the pixels within 1 % of the true depth
    double wrong = 0;       // share of the depths given that are more than 2 % off
    double medianError = 0; // relative, of the depths given
};

constexpr double nearest = 0.3, farthest = 0.9; // the depths searched

// Over the reference view less a margin and left of `right`, where the neighbours see the
// same plane within the depths searched.
Figures measure(const DepthMap &depth, const std::vector<double> &truth, int right)
{
    constexpr int margin = 24;
    int pixels = 0, within = 0, given = 0, off = 0;
    std::vector<double> errors;
    for (int y = margin; y < height - margin; ++y)
        for (int x = margin; x < std::min(right, width - margin); ++x) {
            const double t = truth[size_t(y * width + x)];
            if (t < nearest || t > farthest)
                continue;
            ++pixels;
            const double d = depth.at(x, y);
            if (d <= 0)
                continue;
            ++given;
            const double error = std::abs(d - t) / t;
            errors.push_back(error);
            within += error < 0.01;
            off += error > 0.02;
        }
    Figures f;
    f.complete = pixels ? double(within) / pixels : 0;
    f.wrong = given ? double(off) / given : 0;
    if (!errors.empty()) {
        std::nth_element(errors.begin(), errors.begin() + long(errors.size() / 2), errors.end());
        f.medianError = errors[errors.size() / 2];
    }
    return f;
}

} // namespace

class TstMultiViewStereo : public QObject {
    Q_OBJECT

private slots:
    void recoversASlantedWeaklyTexturedPlane_data();
    void recoversASlantedWeaklyTexturedPlane();
};

void TstMultiViewStereo::recoversASlantedWeaklyTexturedPlane_data()
{
    QTest::addColumn<double>("slantDegrees");
    QTest::addColumn<double>("contrast");
    QTest::addColumn<bool>("leftHalfMasked"); // every photo's mask keeps its left half
    QTest::newRow("facing, faint") << 0.0 << 0.01 << false;
    QTest::newRow("slanted 50 degrees, faint") << 50.0 << 0.01 << false;
    QTest::newRow("slanted 65 degrees, textured") << 65.0 << 0.05 << false;
    QTest::newRow("slanted 50 degrees, faint, masked") << 50.0 << 0.01 << true;
}

void TstMultiViewStereo::recoversASlantedWeaklyTexturedPlane()
{
    QFETCH(double, slantDegrees);
    QFETCH(double, contrast);
    QFETCH(bool, leftHalfMasked);
    const SlantedPlane plane(slantDegrees, contrast);
    // Five cameras half a metre away on an arc of 24 degrees, the reference in the middle.
    std::vector<MultiViewStereo::View> views;
    std::vector<cv::Mat> photos;
    for (int i = 0; i < 5; ++i) {
        const double a = (i - 2) * 6.0 * M_PI / 180.0;
        MultiViewStereo::View v;
        v.cameraToWorld = cameraLookingAt(Eigen::Vector3d(0.5 * std::sin(a), 0.02 * (i % 2), -0.5 * std::cos(a)), Eigen::Vector3d::Zero());
        photos.emplace_back();
        render(plane, v.cameraToWorld).convertTo(photos.back(), CV_32F, 1.0 / 255.0);
        v.intrinsics = intrinsics();
        for (int j = 0; j < 5; ++j)
            if (j != i)
                v.neighbours.push_back(j);
        v.nearDepth = nearest;
        v.farDepth = farthest;
        views.push_back(std::move(v));
    }
    std::vector<MultiViewStereo::Result> results(views.size());
    cv::Mat leftHalf(height, width, CV_8U, cv::Scalar(0));
    leftHalf.colRange(0, width / 2).setTo(255);
    MultiViewStereo::Images images{[&](int i) { return photos[size_t(i)]; }, {}};
    if (leftHalfMasked)
        images.mask = [&](int) { return leftHalf; };
    QVERIFY(MultiViewStereo::compute(views, images, {}, [&](int i, MultiViewStereo::Result &&r) { results[size_t(i)] = std::move(r); },
                                     [] { return false; }, [](double) {}));
    const int right = leftHalfMasked ? width / 2 : width;
    const Figures f = measure(results[2].depth, trueDepth(plane, views[2].cameraToWorld), right);
    int outside = 0;
    for (int y = 0; y < height; ++y)
        for (int x = right; x < width; ++x)
            outside += results[2].depth.at(x, y) > 0;
    QCOMPARE(outside, 0);
    const QString figures = QStringLiteral("complete %1, wrong %2, median error %3")
                                .arg(f.complete, 0, 'f', 3)
                                .arg(f.wrong, 0, 'f', 3)
                                .arg(f.medianError, 0, 'f', 4);
    qInfo("%s", qPrintable(figures));
    QVERIFY2(f.complete >= 0.85, qPrintable(figures));
    QVERIFY2(f.wrong <= 0.03, qPrintable(figures));
    QVERIFY2(f.medianError <= 0.0015, qPrintable(figures));
}

QTEST_GUILESS_MAIN(TstMultiViewStereo)
#include "tst_multi_view_stereo.moc"
