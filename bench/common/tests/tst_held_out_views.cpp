/*
 * Checks the held-out view functions on made-up cameras and images whose right answers follow from
 * how they were built. The camera tests move known poses into another frame by a chosen similarity
 * and expect the alignment to undo it. The image tests alter a copy of a generated photo or its
 * mask by a known amount and compare the scores with the figures that amount implies. Two tests
 * take their rows from a slot of the same name ending in _data, which QTest runs first.
 */
#include "HeldOutViews.h"

#include <QTest>

#include <opencv2/imgproc.hpp>

#include <cmath>

// Lets QTest carry a list of poses as a data column, for addColumn and QFETCH.
Q_DECLARE_METATYPE(std::vector<Pose>)

namespace {

// Angles in radians, applied about x first, then y, then z.
Eigen::Matrix3d turn(double x, double y, double z)
{
    return (Eigen::AngleAxisd(z, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(y, Eigen::Vector3d::UnitY())
            * Eigen::AngleAxisd(x, Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// Poses store a translation, not a centre; this is the inverse of Pose::centre().
Pose camera(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &centre)
{
    return {rotation, -rotation * centre};
}

// The same cameras in another frame: X_other = scale * R * X + t.
std::vector<Pose> inOtherFrame(const std::vector<Pose> &cameras, double scale, const Eigen::Matrix3d &r, const Eigen::Vector3d &t)
{
    std::vector<Pose> out;
    // Turning each camera by the transpose of r cancels the turn of the world, so every camera
    // sees the same picture with depths multiplied by `scale`.
    for (const Pose &c : cameras)
        out.push_back(camera(c.rotation * r.transpose(), scale * (r * c.centre()) + t));
    return out;
}

double degreesBetween(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b)
{
    // Equal rotations leave the identity, whose angle is 0.
    return Eigen::AngleAxisd(a * b.transpose()).angle() * 180 / M_PI;
}

cv::Mat texture(int size)
{
    cv::Mat photo(size, size, CV_8UC3);
    // A fixed seed gives the same photo on every run. Values from 40 to 199 leave room to add ten
    // levels without saturating, which the exact PSNR of the brighter row needs.
    cv::RNG rng(7);
    rng.fill(photo, cv::RNG::UNIFORM, 40, 200);
    cv::GaussianBlur(photo, photo, cv::Size(5, 5), 1.0);
    return photo;
}

} // namespace

class HeldOutViewsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void holdsOutEveryEighthByName()
    {
        std::vector<Calibration> cameras;
        // Added in descending order, so a split that forgot to sort would hold out 0010 first
        // instead of 0008. The zero padding makes name order equal number order.
        for (int i = 17; i >= 1; --i)
            cameras.push_back({QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0')), Eigen::Matrix3d::Identity(), {}, {}});
        const HeldOut::Split s = HeldOut::split(cameras);
        QCOMPARE(int(s.heldOut.size()), 2);
        QCOMPARE(s.heldOut[0].image, QStringLiteral("0008"));
        QCOMPARE(s.heldOut[1].image, QStringLiteral("0016"));
        QCOMPARE(int(s.kept.size()), 15);
    }

    void placesHeldOutCamera_data()
    {
        QTest::addColumn<std::vector<Pose>>("ours");
        std::vector<Pose> ring, wall;
        for (int i = 0; i < 9; ++i) {
            const double a = 2 * M_PI * i / 9;
            const Eigen::Vector3d centre(std::cos(a), std::sin(a), 0.3);
            // Looking at the middle: z forward towards the axis.
            const Eigen::Vector3d z = -centre.normalized(), x = Eigen::Vector3d::UnitZ().cross(z).normalized(), y = z.cross(x);
            Eigen::Matrix3d toWorld;
            // The columns are the camera's axes in the world, so the transpose is the
            // world-to-camera rotation a Pose holds.
            toWorld << x, y, z;
            ring.push_back(camera(toWorld.transpose(), centre));
            // A walk along a wall: the centres on one line, each camera turned a little.
            wall.push_back(camera(turn(0.05 * i, 0.3 - 0.07 * i, 0.02 * i), Eigen::Vector3d(0.5 * i, 0, 0)));
        }
        QTest::newRow("ring") << ring;
        // Centres on one line leave the turn about that line open, so this row passes only if the
        // orientations settle it.
        QTest::newRow("centres on a line") << wall;
    }

    // The held-out camera must land where ours would be: the reference frame is ours moved by
    // a similarity, so placing its camera through the alignment gives ours back.
    void placesHeldOutCamera()
    {
        QFETCH(std::vector<Pose>, ours);
        const Eigen::Matrix3d r = turn(0.4, -1.1, 2.0);
        const std::vector<Pose> reference = inOtherFrame(ours, 3.7, r, Eigen::Vector3d(10, -4, 2));
        const Pose heldOut = ours.back();
        // The last camera is left out of the fit, so its placement tests the similarity on a pose
        // that did not shape it.
        const auto s = HeldOut::referenceToOurs({reference.begin(), reference.end() - 1}, {ours.begin(), ours.end() - 1});
        QVERIFY(s);
        // The reference was made 3.7 times larger, so the way back to ours shrinks it by the same
        // factor.
        QVERIFY(std::abs(s->scale - 1 / 3.7) < 1e-9);
        const Pose placed = HeldOut::placed(reference.back(), *s);
        QVERIFY2(degreesBetween(placed.rotation, heldOut.rotation) < 1e-6, "the held-out camera is turned");
        QVERIFY2((placed.centre() - heldOut.centre()).norm() < 1e-9, "the held-out camera is moved");
    }

    void refusesDegenerateAlignment()
    {
        // A single pair is refused by the count, and two identical cameras by the zero spread of
        // their centres.
        const Pose one = camera(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3));
        QVERIFY(!HeldOut::referenceToOurs({one}, {one}));
        QVERIFY(!HeldOut::referenceToOurs({one, one}, {one, one}));
    }

    void scoresOverTheRegion_data()
    {
        // A psnr of 0 or a negative ssimAtLeast is not an expected value: it tells the test to
        // require a poor score instead.
        QTest::addColumn<QString>("render");
        QTest::addColumn<double>("covered");
        QTest::addColumn<double>("psnr");
        QTest::addColumn<double>("ssimAtLeast");
        QTest::addColumn<double>("outside");
        QTest::newRow("the photo itself") << "same" << 1.0 << 99.0 << 0.999 << 0.0;
        // PSNR stays at the cap because empty pixels are not counted, while SSIM windows reaching
        // over the cut lose, hence the looser bound.
        QTest::newRow("half the region") << "left half" << 0.5 << 99.0 << 0.5 << 0.0;
        // MSE 100: 10 log10(255^2 / 100).
        QTest::newRow("ten levels brighter") << "brighter" << 1.0 << 28.1308 << 0.9 << 0.0;
        // Two bands of 32 x 16 add 1024 pixels to the region's 1024, so half of the model lies
        // outside.
        QTest::newRow("as much again outside") << "spilling" << 1.0 << 99.0 << 0.5 << 0.5;
        QTest::newRow("the negative") << "negative" << 1.0 << 0.0 << -1.0 << 0.0;
    }

    void scoresOverTheRegion()
    {
        QFETCH(QString, render);
        QFETCH(double, covered);
        QFETCH(double, psnr);
        QFETCH(double, ssimAtLeast);
        QFETCH(double, outside);
        const cv::Mat photo = texture(64);
        cv::Mat region = cv::Mat::zeros(photo.size(), CV_8U);
        region(cv::Rect(16, 16, 32, 32)).setTo(255);
        cv::Mat rendered = photo.clone(), on = region.clone();
        // Clearing from column 32 on leaves columns 16 to 31 of the region, 512 of its 1024
        // pixels.
        if (render == "left half")
            on(cv::Rect(32, 0, 32, 64)).setTo(0);
        if (render == "brighter")
            rendered = photo + cv::Scalar(10, 10, 10);
        if (render == "spilling")
            on(cv::Rect(16, 48, 32, 16)).setTo(255), on(cv::Rect(16, 0, 32, 16)).setTo(255);
        if (render == "negative")
            rendered = cv::Scalar(255, 255, 255) - photo;
        // Done after every change to the mask, so that the render is black wherever the mask says
        // it is empty.
        rendered.setTo(cv::Scalar(0, 0, 0), on == 0);
        const HeldOut::Score s = HeldOut::score(rendered, on, photo, region);
        QCOMPARE(s.regionPixels, 32L * 32L);
        QVERIFY2(std::abs(s.covered - covered) < 1e-9, qPrintable(QString::number(s.covered)));
        QVERIFY2(std::abs(s.outside - outside) < 1e-9, qPrintable(QString::number(s.outside)));
        if (psnr > 0)
            QVERIFY2(std::abs(s.psnr - psnr) < 1e-3, qPrintable(QString::number(s.psnr)));
        else
            QVERIFY2(s.psnr < 20, qPrintable(QString::number(s.psnr)));
        if (ssimAtLeast >= 0)
            QVERIFY2(s.ssim >= ssimAtLeast, qPrintable(QString::number(s.ssim)));
        else
            QVERIFY2(s.ssim < 0.5, qPrintable(QString::number(s.ssim)));
    }

    // An object before black: specks of noise are not the object, a shadow on it is, the
    // background seen through a wide gap in it is not.
    void findsObjectBeforeBlack()
    {
        // At 320 pixels the opening disc has radius 1, enough to remove the single-pixel specks.
        cv::Mat photo = cv::Mat::zeros(320, 320, CV_8UC3);
        cv::rectangle(photo, cv::Rect(60, 60, 200, 200), cv::Scalar(180, 170, 160), cv::FILLED);
        // About 113 pixels, under one hundredth of the roughly 36,000 in the object, so it is
        // filled; the gap's 4000 are well over and stay open.
        cv::circle(photo, {100, 100}, 6, cv::Scalar(10, 10, 10), cv::FILLED);               // a shadow
        cv::rectangle(photo, cv::Rect(140, 120, 40, 100), cv::Scalar(0, 0, 0), cv::FILLED);  // a gap
        for (const cv::Point speck : {cv::Point(20, 20), cv::Point(300, 40), cv::Point(30, 290)})
            photo.at<cv::Vec3b>(speck) = cv::Vec3b(255, 255, 255);
        const cv::Mat region = HeldOut::regionBeforeBlack(photo);
        QVERIFY(region.at<uchar>(70, 70));
        QVERIFY2(region.at<uchar>(100, 100), "the shadow is cut out");
        // Mat::at takes the row first: this is x 160, y 170, inside the gap.
        QVERIFY2(!region.at<uchar>(170, 160), "the gap is filled");
        for (const cv::Point speck : {cv::Point(20, 20), cv::Point(300, 40), cv::Point(30, 290)})
            QVERIFY2(!region.at<uchar>(speck), "a speck is kept");
        // The square less its gap is 36,000 pixels; the margin allows for edges and corners the
        // opening and closing shift.
        QVERIFY(std::abs(cv::countNonZero(region) - (200 * 200 - 40 * 100)) < 800);
    }
};

// None of these tests needs an application object or event loop. The moc file is included because
// the Q_OBJECT class is defined in this source, not in a header.
QTEST_APPLESS_MAIN(HeldOutViewsTest)
#include "tst_held_out_views.moc"
