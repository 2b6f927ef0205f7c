// The object found among sparse points: a mug with its handle standing apart in the points
// (no feature on its joint), on a table, with or without other things standing beside it,
// and with the room behind it when filmed from one side.
#include "ObjectRegion.h"

#include <Eigen/Geometry>
#include <QtTest>

#include <cmath>
#include <random>

namespace {

struct Cloud {
    std::vector<ObjectRegion::Camera> cameras;
    std::vector<Eigen::Vector3d> points;
};

// 24 cameras on an arc of a ring 45 cm from the mug, looking at its middle from above.
std::vector<ObjectRegion::Camera> ring(double arcDegrees, double elevationDegrees, const CameraIntrinsics &k)
{
    std::vector<ObjectRegion::Camera> cameras;
    const Eigen::Vector3d target(0, 0, 0.1);
    for (int i = 0; i < 24; ++i) {
        const double azimuth = arcDegrees * M_PI / 180 * i / 24, elevation = elevationDegrees * M_PI / 180;
        const Eigen::Vector3d position = target
            + 0.45 * Eigen::Vector3d(std::cos(azimuth) * std::cos(elevation), std::sin(azimuth) * std::cos(elevation), std::sin(elevation));
        const Eigen::Vector3d forward = (target - position).normalized();
        const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.block<3, 1>(0, 0) = right;
        m.block<3, 1>(0, 1) = forward.cross(right);
        m.block<3, 1>(0, 2) = forward;
        m.block<3, 1>(0, 3) = position;
        cameras.push_back({m, k});
    }
    return cameras;
}

enum class Surroundings { none, clutter, roomBehind };

Cloud scene(Surroundings around)
{
    // Filmed from one side in portrait, nearly level: the cameras all see the wall behind the mug.
    Cloud cloud{around == Surroundings::roomBehind ? ring(60, 5, {480, 640, 376, 376, 240, 320})
                                                   : ring(360, 25, {640, 480, 500, 500, 320, 240}),
                {}};
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> noise(0, 0.0005);
    auto jitter = [&] { return Eigen::Vector3d(noise(random), noise(random), noise(random)); };
    for (int i = 0; i < 1500; ++i) { // the mug's wall, 7 cm round, 20 cm tall
        const double a = 2 * M_PI * unit(random);
        cloud.points.push_back(Eigen::Vector3d(0.07 * std::cos(a), 0.07 * std::sin(a), 0.2 * unit(random)) + jitter());
    }
    for (int i = 0; i < 30; ++i) // the handle's outer part, 3.5 cm off the wall
        cloud.points.push_back(Eigen::Vector3d(0.105 + 0.011 * unit(random), 0.02 * unit(random) - 0.01, 0.06 + 0.09 * unit(random)));
    for (int i = 0; i < 2000; ++i) { // the table
        const double a = 2 * M_PI * unit(random), r = 0.35 * std::sqrt(unit(random));
        cloud.points.push_back(Eigen::Vector3d(r * std::cos(a), r * std::sin(a), 0) + jitter());
    }
    if (around == Surroundings::clutter) {
        for (int i = 0; i < 400; ++i) // a tea box, 13 cm from the mug
            cloud.points.push_back(Eigen::Vector3d(0.12 * unit(random) - 0.06, 0.16 + 0.08 * unit(random), 0.05 * unit(random)));
        for (int i = 0; i < 300; ++i) { // a can, taller than the tea box
            const double a = 2 * M_PI * unit(random);
            cloud.points.push_back(Eigen::Vector3d(-0.17 + 0.033 * std::cos(a), -0.12 + 0.033 * std::sin(a), 0.115 * unit(random)));
        }
    }
    if (around == Surroundings::roomBehind) {
        // The wall 2.5 m behind, and points triangulated far off from a small baseline.
        const Eigen::Vector3d away = -Eigen::Vector3d(std::cos(M_PI / 6), std::sin(M_PI / 6), 0);
        const Eigen::Vector3d along = Eigen::Vector3d::UnitZ().cross(away);
        for (int i = 0; i < 1500; ++i)
            cloud.points.push_back(2.5 * away + 3 * (unit(random) - 0.5) * along + Eigen::Vector3d(0, 0, 2 * unit(random) - 0.7));
        for (int i = 0; i < 100; ++i) {
            const double distance = 20 + 200 * unit(random);
            cloud.points.push_back(distance * (away + 0.3 * (unit(random) - 0.5) * along + 0.3 * unit(random) * Eigen::Vector3d::UnitZ()));
        }
    }
    return cloud;
}

// The mug's box, handle included.
const Eigen::Vector3d mugLow(-0.07, -0.07, 0), mugHigh(0.116, 0.07, 0.2);

} // namespace

Q_DECLARE_METATYPE(Surroundings)

class TstObjectRegion : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void boxOfTheObjectAlone_data();
    void boxOfTheObjectAlone();
    void tableUnderATiltedTrackingFrameIsNotTheObject();
};

void TstObjectRegion::boxOfTheObjectAlone_data()
{
    QTest::addColumn<Surroundings>("around");
    QTest::newRow("on its own") << Surroundings::none;
    QTest::newRow("other things on the table beside it") << Surroundings::clutter;
    QTest::newRow("filmed from one side, the room behind it") << Surroundings::roomBehind;
}

void TstObjectRegion::boxOfTheObjectAlone()
{
    QFETCH(Surroundings, around);
    const Cloud cloud = scene(around);
    auto compare = [](const ObjectRegion &region, const Eigen::Vector3d &trueLow, const Eigen::Vector3d &trueHigh, const char *frame) {
        const Eigen::Vector3d low = region.boundsMin(), high = region.boundsMax();
        qInfo("%s: box (%.3f, %.3f, %.3f) to (%.3f, %.3f, %.3f)", frame, low.x(), low.y(), low.z(), high.x(), high.y(), high.z());
        for (int k = 0; k < 3; ++k) {
            QVERIFY2(std::abs(low[k] - trueLow[k]) < 0.01, frame);
            QVERIFY2(std::abs(high[k] - trueHigh[k]) < 0.01, frame);
        }
    };

    // The frame the poses came in: the support at z = 0, metres.
    const auto known = ObjectRegion::inKnownFrame(cloud.cameras, cloud.points);
    QVERIFY(known);
    compare(*known, mugLow, mugHigh, "known frame");

    // Photos alone: the same scene turned, moved and three times the size, made 20 cm tall.
    Eigen::Affine3d world = Eigen::Translation3d(1, -2, 0.5) * Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())
                            * Eigen::Scaling(3.0);
    std::vector<ObjectRegion::Camera> cameras = cloud.cameras;
    for (auto &c : cameras) {
        c.cameraToWorld.block<3, 3>(0, 0) = world.linear() / 3.0 * c.cameraToWorld.block<3, 3>(0, 0);
        c.cameraToWorld.block<3, 1>(0, 3) = world * Eigen::Vector3d(c.cameraToWorld.block<3, 1>(0, 3));
    }
    std::vector<Eigen::Vector3d> points;
    for (const auto &p : cloud.points)
        points.push_back(world * p);
    const auto made = ObjectRegion::inNewFrame(cameras, points, 0.2);
    QVERIFY(made);
    // Its X runs along the first camera's right, the old Y; its origin is where the cameras
    // looked, on the support.
    compare(*made, {mugLow.y(), -mugHigh.x(), 0}, {mugHigh.y(), -mugLow.x(), mugHigh.z()}, "new frame");
}

// Tracking tilts its frame by a few degrees: the table then rises above z = 0 beside the
// mug, and is still the support, not part of the object.
void TstObjectRegion::tableUnderATiltedTrackingFrameIsNotTheObject()
{
    Cloud cloud = scene(Surroundings::none);
    const Eigen::Matrix3d tilt = Eigen::AngleAxisd(3.0 * M_PI / 180, Eigen::Vector3d::UnitX()).toRotationMatrix();
    for (auto &p : cloud.points)
        p = tilt * p;
    for (auto &c : cloud.cameras) {
        c.cameraToWorld.block<3, 3>(0, 0) = tilt * c.cameraToWorld.block<3, 3>(0, 0);
        c.cameraToWorld.block<3, 1>(0, 3) = tilt * Eigen::Vector3d(c.cameraToWorld.block<3, 1>(0, 3));
    }
    const auto region = ObjectRegion::inKnownFrame(cloud.cameras, cloud.points);
    QVERIFY(region);
    int tableKept = 0, tableNear = 0, wallKept = 0, wall = 0;
    for (int i = 0; i <= 40; ++i)
        for (int j = 0; j <= 40; ++j) {
            const Eigen::Vector3d onTable(-0.1 + 0.005 * i, -0.1 + 0.005 * j, 0);
            if (onTable.head<2>().norm() < 0.075)
                continue; // under the mug
            ++tableNear;
            tableKept += region->contains(tilt * onTable) ? 1 : 0;
        }
    for (int i = 0; i < 36; ++i)
        for (const double z : {0.02, 0.1, 0.18}) {
            ++wall;
            wallKept += region->contains(tilt * Eigen::Vector3d(0.07 * std::cos(i * M_PI / 18), 0.07 * std::sin(i * M_PI / 18), z)) ? 1 : 0;
        }
    QVERIFY2(tableKept == 0, qPrintable(QStringLiteral("%1 of %2 table points taken for the object").arg(tableKept).arg(tableNear)));
    QCOMPARE(wallKept, wall);
}

QTEST_APPLESS_MAIN(TstObjectRegion)
#include "tst_object_region.moc"
