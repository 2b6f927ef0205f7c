#include "Backdrop.h"
#include "BackdropFootprint.h"
#include "ObjectMasks.h"

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <QtTest>

#include <cmath>
#include <random>

namespace {

// A ball before a papered wall, seen from a camera at `eye` aimed at the ball.
struct Scene {
    Eigen::Vector3d centre{0, 0, 0.15};
    double radius = 0.08;
    double wallY = 0.35;

    // The wall's paper: blots of red, orange and ochre on cream.
    static cv::Vec3b paper(double x, double z)
    {
        const double a = std::sin(40 * x) * std::cos(33 * z) + 0.5 * std::sin(71 * (x + z));
        if (a > 0.6)
            return {200, 40, 30};
        if (a > 0.1)
            return {220, 140, 40};
        if (a < -0.7)
            return {150, 110, 50};
        return {235, 225, 200};
    }
    // The ball's glaze: blue and white bands.
    static cv::Vec3b glaze(const Eigen::Vector3d &n)
    {
        return std::sin(14 * n.z() + 6 * n.x()) > 0 ? cv::Vec3b(40, 70, 170) : cv::Vec3b(225, 230, 240);
    }

    // Distance along the ray to the ball, or infinity.
    double ball(const Eigen::Vector3d &eye, const Eigen::Vector3d &ray) const
    {
        const Eigen::Vector3d o = eye - centre;
        const double b = o.dot(ray), c = o.squaredNorm() - radius * radius;
        const double disc = b * b - c;
        return disc < 0 || -b - std::sqrt(disc) < 0 ? std::numeric_limits<double>::infinity() : -b - std::sqrt(disc);
    }
};

struct Rendered {
    ObjectMasks::View view;
    cv::Mat truth; // 255 where the ball is
};

Rendered render(const Scene &scene, const Eigen::Vector3d &eye, const std::vector<Eigen::Vector3d> &wallPoints)
{
    constexpr int width = 480, height = 360;
    const CameraIntrinsics k{width, height, 420.0, 420.0, width / 2.0, height / 2.0};
    const Eigen::Vector3d forward = (scene.centre - eye).normalized();
    const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
    const Eigen::Vector3d down = forward.cross(right);
    Eigen::Matrix4d cameraToObject = Eigen::Matrix4d::Identity();
    cameraToObject.block<3, 1>(0, 0) = right;
    cameraToObject.block<3, 1>(0, 1) = down;
    cameraToObject.block<3, 1>(0, 2) = forward;
    cameraToObject.block<3, 1>(0, 3) = eye;
    Rendered r;
    r.view.intrinsics = k;
    r.view.objectToCamera = cameraToObject.inverse();
    r.view.image = cv::Mat(height, width, CV_8UC3);
    r.truth = cv::Mat(height, width, CV_8U, cv::Scalar(0));
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u) {
            const Eigen::Vector3d ray = (cameraToObject.block<3, 3>(0, 0)
                                         * Eigen::Vector3d((u + 0.5 - k.cx) / k.fx, (v + 0.5 - k.cy) / k.fy, 1))
                                            .normalized();
            const double t = scene.ball(eye, ray);
            if (std::isfinite(t)) {
                r.view.image.at<cv::Vec3b>(v, u) = Scene::glaze((eye + t * ray - scene.centre).normalized());
                r.truth.at<uchar>(v, u) = 255;
            } else {
                const Eigen::Vector3d p = eye + (scene.wallY - eye.y()) / ray.y() * ray;
                r.view.image.at<cv::Vec3b>(v, u) = Scene::paper(p.x(), p.z());
            }
        }
    // The wall's points this photo saw: in frame and not behind the ball.
    for (const Eigen::Vector3d &w : wallPoints) {
        const Eigen::Vector4d c = r.view.objectToCamera * w.homogeneous();
        const Eigen::Vector2d pixel(k.fx * c.x() / c.z() + k.cx, k.fy * c.y() / c.z() + k.cy);
        if (pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < width && pixel.y() < height
            && !std::isfinite(scene.ball(eye, (w - eye).normalized())))
            r.view.background.push_back(pixel);
    }
    return r;
}

} // namespace

class TstObjectMasks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ballBeforeAPaperedWallIsCutAtItsOutline_data();
    void ballBeforeAPaperedWallIsCutAtItsOutline();
    void backdropIsTheRoomsPlaneNotTheObjectsSide_data();
    void backdropIsTheRoomsPlaneNotTheObjectsSide();
    void stereoMaskFromSparsePointsKeepsTheWholeOutline();
    void wallPatchSomeMasksTookInIsLeftOut_data();
    void wallPatchSomeMasksTookInIsLeftOut();
    void whatLiesNearTheBackdropAwayFromTheObjectIsTheRooms_data();
    void whatLiesNearTheBackdropAwayFromTheObjectIsTheRooms();
};

// The ball's points (and, as the sparse points of a real wall can be, a few of the wall's
// taken for the object's) give each photo's mask; the mask follows the ball's outline and
// keeps none of the paper, in every photo.
void TstObjectMasks::ballBeforeAPaperedWallIsCutAtItsOutline_data()
{
    QTest::addColumn<int>("wallPointsTakenForTheObject");

    QTest::newRow("the object's points alone") << 0;
    QTest::newRow("a few of the wall's among them") << 12;
}

void TstObjectMasks::ballBeforeAPaperedWallIsCutAtItsOutline()
{
    QFETCH(int, wallPointsTakenForTheObject);

    const Scene scene;
    std::mt19937 random(7);
    std::normal_distribution<double> gauss;
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<Eigen::Vector3d> objectPoints;
    while (objectPoints.size() < 250) {
        const Eigen::Vector3d n = Eigen::Vector3d(gauss(random), gauss(random), gauss(random)).normalized();
        if (n.y() < 0.3) // the side the cameras see
            objectPoints.push_back(scene.centre + scene.radius * n);
    }
    std::vector<Eigen::Vector3d> wallPoints;
    for (int i = 0; i < 600; ++i)
        wallPoints.emplace_back(0.5 * uniform(random), scene.wallY, 0.15 + 0.35 * uniform(random));
    // Wall points just beside the ball, where a sparse model's errors put them.
    for (int i = 0; i < wallPointsTakenForTheObject; ++i)
        objectPoints.emplace_back(scene.centre.x() + 0.11 + 0.02 * uniform(random), scene.wallY,
                                  scene.centre.z() + 0.03 * uniform(random));

    std::vector<Rendered> photos;
    for (int i = 0; i < 7; ++i) {
        const double angle = (-45 + 15 * i) * M_PI / 180;
        photos.push_back(render(scene, scene.centre + Eigen::Vector3d(0.45 * std::sin(angle), -0.45 * std::cos(angle), 0.12),
                                wallPoints));
    }
    std::vector<ObjectMasks::View> views;
    for (const Rendered &r : photos)
        views.push_back(r.view);
    const std::vector<cv::Mat> masks = ObjectMasks::make(views, objectPoints);

    QCOMPARE(masks.size(), photos.size());
    for (size_t i = 0; i < photos.size(); ++i) {
        QVERIFY2(!masks[i].empty(), qPrintable(QStringLiteral("no mask for photo %1").arg(i)));
        QCOMPARE(masks[i].size(), photos[i].truth.size());
        const double ball = cv::countNonZero(photos[i].truth);
        const double paperKept = cv::countNonZero(masks[i] & ~photos[i].truth);
        const double ballLost = cv::countNonZero(~masks[i] & photos[i].truth);
        QVERIFY2(paperKept < 0.02 * ball && ballLost < 0.03 * ball,
                 qPrintable(QStringLiteral("photo %1: %2 px of paper kept, %3 px of the ball lost, of %4")
                                .arg(i).arg(paperKept).arg(ballLost).arg(ball)));
    }
}

// A block before a wall, its points and the wall's as a sparse model has them. Cameras
// before the wall: the wall is the room's and the block is not. Cameras all around a
// block on its own: its large flat side is the object's, however many points it holds.
void TstObjectMasks::backdropIsTheRoomsPlaneNotTheObjectsSide_data()
{
    QTest::addColumn<bool>("wall");
    QTest::addColumn<bool>("camerasAllAround");

    QTest::newRow("a block before a wall, cameras before it") << true << false;
    QTest::newRow("a block alone, cameras all around") << false << true;
}

void TstObjectMasks::backdropIsTheRoomsPlaneNotTheObjectsSide()
{
    QFETCH(bool, wall);
    QFETCH(bool, camerasAllAround);

    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<Eigen::Vector3d> wallPoints, blockPoints;
    if (wall)
        for (int i = 0; i < 800; ++i)
            wallPoints.emplace_back(0.6 * uniform(random), 0.3, 0.3 + 0.3 * uniform(random));
    // A block 20 x 6 x 20 cm standing 5 cm before the wall: its broad front and back
    // hold most of its points.
    for (int i = 0; i < 600; ++i) {
        const double x = 0.1 * uniform(random), z = 0.1 + 0.1 * uniform(random);
        blockPoints.emplace_back(x, i % 2 ? 0.19 : 0.25, z);
        if (i % 4 == 0)
            blockPoints.emplace_back(i % 8 ? 0.1 : -0.1, 0.22 + 0.03 * uniform(random), z);
    }
    std::vector<Eigen::Vector3d> cameras;
    for (int i = 0; i < 12; ++i) {
        const double angle = camerasAllAround ? 2 * M_PI * i / 12 : (-60 + 10 * i) * M_PI / 180;
        cameras.emplace_back(0.5 * std::sin(angle), 0.22 - 0.5 * std::cos(angle), 0.2);
    }
    std::vector<Eigen::Vector3d> points = wallPoints;
    points.insert(points.end(), blockPoints.begin(), blockPoints.end());
    const Backdrop backdrop(points, cameras, 0.01);

    QCOMPARE(int(backdrop.planes().size()), wall ? 1 : 0);
    const auto held = [&](const std::vector<Eigen::Vector3d> &set) {
        return double(std::count_if(set.begin(), set.end(), [&](const Eigen::Vector3d &p) { return backdrop.holds(p); }))
               / double(std::max<size_t>(1, set.size()));
    };
    QVERIFY2(held(blockPoints) < 0.02, qPrintable(QStringLiteral("%1 of the block taken for the room").arg(held(blockPoints))));
    if (wall)
        QVERIFY2(held(wallPoints) > 0.98, qPrintable(QStringLiteral("%1 of the wall").arg(held(wallPoints))));
}

// Sparse points stop short of a round object's outline, where no feature fits; stereo,
// which works inside the mask made from them, must still see all of the object, and little
// of the wall.
void TstObjectMasks::stereoMaskFromSparsePointsKeepsTheWholeOutline()
{
    const Scene scene;
    std::mt19937 random(3);
    std::normal_distribution<double> gauss;
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<Eigen::Vector3d> objectPoints;
    while (objectPoints.size() < 120) {
        const Eigen::Vector3d n = Eigen::Vector3d(gauss(random), gauss(random), gauss(random)).normalized();
        if (n.y() < -0.3) // short of the outline the cameras see
            objectPoints.push_back(scene.centre + scene.radius * n);
    }
    std::vector<Eigen::Vector3d> wallPoints;
    for (int i = 0; i < 600; ++i)
        wallPoints.emplace_back(0.5 * uniform(random), scene.wallY, 0.15 + 0.35 * uniform(random));
    std::vector<Rendered> photos;
    std::vector<ObjectMasks::View> views;
    for (int i = 0; i < 5; ++i) {
        const double angle = (-10 + 5 * i) * M_PI / 180;
        photos.push_back(render(scene, scene.centre + Eigen::Vector3d(0.45 * std::sin(angle), -0.45 * std::cos(angle), 0.05),
                                wallPoints));
        views.push_back(photos.back().view);
    }
    const std::vector<cv::Mat> masks = ObjectMasks::forStereo(views, objectPoints, 0.1);
    for (size_t i = 0; i < photos.size(); ++i) {
        QVERIFY(!masks[i].empty());
        const double ball = cv::countNonZero(photos[i].truth);
        const double lost = cv::countNonZero(~masks[i] & photos[i].truth);
        const double wall = cv::countNonZero(masks[i] & ~photos[i].truth);
        QVERIFY2(lost == 0 && wall < ball,
                 qPrintable(QStringLiteral("photo %1: %2 px of the ball lost, %3 px of wall, of %4").arg(i).arg(lost).arg(wall).arg(ball)));
    }
}

// Each photo's mask of the ball, two of them wrong: they took in a patch of paper beside
// it as well. The patch's depth is cut however many of its photos took it in, short of a
// half; the ball's is kept to its outline, though the masks may run a pixel or two
// inside it.
void TstObjectMasks::wallPatchSomeMasksTookInIsLeftOut_data()
{
    QTest::addColumn<int>("masksTakingThePatch");
    QTest::addColumn<int>("tightBy"); // pixels every mask runs inside the outline

    QTest::newRow("one mask took the patch in") << 1 << 0;
    QTest::newRow("two masks took it in") << 2 << 0;
    QTest::newRow("two masks took it in, every mask tight") << 2 << 2;
    QTest::newRow("three masks took it in, every mask tight") << 3 << 2;
}

void TstObjectMasks::wallPatchSomeMasksTookInIsLeftOut()
{
    QFETCH(int, masksTakingThePatch);
    QFETCH(int, tightBy);

    const Scene scene;
    std::mt19937 random(9);
    std::normal_distribution<double> gauss;
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<Eigen::Vector3d> ballPoints, patchPoints;
    while (ballPoints.size() < 400) {
        const Eigen::Vector3d n = Eigen::Vector3d(gauss(random), gauss(random), gauss(random)).normalized();
        if (n.y() < 0.3)
            ballPoints.push_back(scene.centre + scene.radius * n);
    }
    // On the wall, from 4 to 8 cm beside the ball's edge.
    for (int i = 0; i < 200; ++i)
        patchPoints.emplace_back(scene.centre.x() + scene.radius + 0.06 + 0.02 * uniform(random), scene.wallY,
                                 scene.centre.z() + 0.03 * uniform(random));
    std::vector<ObjectMasks::View> views;
    std::vector<cv::Mat> masks;
    for (int i = 0; i < 7; ++i) {
        const double angle = (-45 + 15 * i) * M_PI / 180;
        const Rendered r = render(scene, scene.centre + Eigen::Vector3d(0.45 * std::sin(angle), -0.45 * std::cos(angle), 0.12), {});
        cv::Mat mask = r.truth.clone();
        if (tightBy > 0)
            cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * tightBy + 1, 2 * tightBy + 1}));
        if (i < masksTakingThePatch)
            for (const Eigen::Vector3d &p : patchPoints) {
                const Eigen::Vector4d c = r.view.objectToCamera * p.homogeneous();
                const CameraIntrinsics &k = r.view.intrinsics;
                cv::circle(mask, {int(k.fx * c.x() / c.z() + k.cx), int(k.fy * c.y() / c.z() + k.cy)}, 6, cv::Scalar(255), cv::FILLED);
            }
        views.push_back(r.view);
        masks.push_back(mask);
    }
    std::vector<Eigen::Vector3d> points = ballPoints;
    points.insert(points.end(), patchPoints.begin(), patchPoints.end());
    const std::vector<char> kept = ObjectMasks::agreed(views, masks, points, {0.25, 0.01});

    const long ballKept = std::count(kept.begin(), kept.begin() + long(ballPoints.size()), 1);
    const long patchKept = std::count(kept.begin() + long(ballPoints.size()), kept.end(), 1);
    QVERIFY2(ballKept == long(ballPoints.size()), qPrintable(QStringLiteral("%1 of %2 of the ball's points kept").arg(ballKept).arg(ballPoints.size())));
    QVERIFY2(patchKept == 0, qPrintable(QStringLiteral("%1 of %2 of the patch's points kept").arg(patchKept).arg(patchPoints.size())));
}

// A head on a plaque hung on a papered wall, a picture frame beside it; or a vase on a
// board on a table, another board beside it. The plaque and the board under the vase lie
// as close to the backdrop as the frame and the other board: only where they lie, under
// the object or not, tells them apart. A board reaching far past the object it carries is
// the room's, under the object too.
void TstObjectMasks::whatLiesNearTheBackdropAwayFromTheObjectIsTheRooms_data()
{
    QTest::addColumn<bool>("table"); // else a wall
    QTest::addColumn<double>("underReach"); // how far the plaque or board reaches, along the backdrop

    QTest::newRow("a head on a plaque on the wall, a frame beside it") << false << 0.1;
    QTest::newRow("a vase on a board on the table, a board beside it") << true << 0.1;
    QTest::newRow("a head on a board reaching far past it, a board beside it") << true << 0.25;
}

void TstObjectMasks::whatLiesNearTheBackdropAwayFromTheObjectIsTheRooms()
{
    QFETCH(bool, table);
    QFETCH(double, underReach);

    // Built along the backdrop (a, b) and off it (h), then set on a wall facing -y or a
    // table facing +z.
    const auto place = [&](double a, double b, double h) {
        return table ? Eigen::Vector3d(a, b - 0.15, h) : Eigen::Vector3d(a, 0.3 - h, b);
    };
    std::mt19937 random(13);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::normal_distribution<double> gauss;
    std::vector<Eigen::Vector3d> backdrop, under, ball, frame;
    for (int i = 0; i < 1500; ++i)
        backdrop.push_back(place(0.6 * uniform(random), 0.15 + 0.4 * uniform(random), 0));
    // The plaque or board under the object, 1.5 cm thick: reaching 2 to 3 cm past it, or
    // far past it.
    while (under.size() < 3000) {
        const double a = uniform(random), b = uniform(random);
        if (a * a + b * b <= 1)
            under.push_back(place(underReach * a, 0.15 + 1.1 * underReach * b, 0.015));
    }
    // The head or vase: 8 cm round, its middle 12 cm off the backdrop.
    while (ball.size() < 1500) {
        const Eigen::Vector3d n = Eigen::Vector3d(gauss(random), gauss(random), gauss(random)).normalized();
        if (n.z() > -0.5)
            ball.push_back(place(0.08 * n.x(), 0.15 + 0.08 * n.y(), 0.12 + 0.08 * n.z()));
    }
    // The frame or the other board: 2 cm thick, 20 cm past the object.
    for (int i = 0; i < 1000; ++i)
        frame.push_back(place(0.4 + 0.1 * uniform(random), 0.15 + 0.1 * uniform(random), 0.02));
    std::vector<Eigen::Vector3d> cameras;
    for (int i = 0; i < 12; ++i) {
        const double angle = (-50 + 9 * i) * M_PI / 180;
        cameras.push_back(place(0.5 * std::sin(angle), 0.15 + 0.1 * std::cos(3 * angle), 0.5 * std::cos(angle)));
    }
    // The planes from sparse points, which only dot what lies near the backdrop; the
    // footprint from the depth's too, which covers it.
    std::vector<Eigen::Vector3d> sparse = backdrop;
    sparse.insert(sparse.end(), under.begin(), under.begin() + 20);
    sparse.insert(sparse.end(), ball.begin(), ball.begin() + 300);
    sparse.insert(sparse.end(), frame.begin(), frame.begin() + 20);
    const Backdrop planes(sparse, cameras, 0.01);
    QCOMPARE(int(planes.planes().size()), 1);
    std::vector<Eigen::Vector3d> offPlanes;
    for (const auto *set : {&under, &ball, &frame})
        for (const Eigen::Vector3d &p : *set)
            if (!planes.holds(p))
                offPlanes.push_back(p);
    const BackdropFootprint footprint(planes, offPlanes, {0.03, 0.01, 0.04});

    const auto roomShare = [&](const std::vector<Eigen::Vector3d> &set) {
        return double(std::count_if(set.begin(), set.end(), [&](const Eigen::Vector3d &p) { return footprint.isRoom(p); }))
               / double(set.size());
    };
    const bool carried = underReach < 0.15;
    QVERIFY2(roomShare(ball) == 0, qPrintable(QStringLiteral("%1 of the head taken for the room").arg(roomShare(ball))));
    QVERIFY2(roomShare(under) == (carried ? 0 : 1),
             qPrintable(QStringLiteral("%1 of what it stands on taken for the room").arg(roomShare(under))));
    QVERIFY2(roomShare(frame) == 1, qPrintable(QStringLiteral("%1 of the frame taken for the room").arg(roomShare(frame))));
}

QTEST_GUILESS_MAIN(TstObjectMasks)
#include "tst_object_masks.moc"
