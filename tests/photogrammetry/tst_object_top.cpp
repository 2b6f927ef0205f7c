// The top of a cup (a hollow cylinder with a thin rim) from depth views on two rings, with
// the strays stereo leaves along a turntable's axis where the still room was not left out
// of some views: the top is the rim's, not the strays'.
#include "ObjectTop.h"

#include <Eigen/Geometry>
#include <QtTest>

#include <cmath>
#include <limits>
#include <random>

namespace {

// Metres. The wall, and so the rim seen from above, is 4 mm thick; the cup stands on z = 0 with
// its inner floor 8 mm up.
constexpr double outerRadius = 0.04, innerRadius = 0.036, cupHeight = 0.10, floorHeight = 0.008;
constexpr int width = 240, heightPixels = 180;
constexpr double focal = 260;

enum class Strays { none, alongTheAxis };

// Returns a camera-to-world matrix with the columns right, down, forward and centre; angles are in
// radians. The elevation must stay off 90 degrees, where forward runs along Z and the cross
// product giving right vanishes.
Eigen::Matrix4d lookingAtCup(double azimuth, double elevation, double distance)
{
    const Eigen::Vector3d target(0, 0, cupHeight / 2);
    const Eigen::Vector3d centre = target
        + distance * Eigen::Vector3d(std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
    const Eigen::Vector3d forward = (target - centre).normalized();
    const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
    const Eigen::Vector3d down = forward.cross(right);
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 0) = right;
    m.block<3, 1>(0, 1) = down;
    m.block<3, 1>(0, 2) = forward;
    m.block<3, 1>(0, 3) = centre;
    return m;
}

// The nearest of the cup's surfaces along the ray `origin + t direction`.
double hitCup(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction)
{
    double nearest = std::numeric_limits<double>::infinity();
    // Keeps the smallest t in front of the camera. With no valid hit the result stays infinite,
    // which renderViews takes as no depth.
    const auto consider = [&](double t, bool valid) {
        if (valid && t > 0)
            nearest = std::min(nearest, t);
    };
    for (const double radius : {outerRadius, innerRadius}) {
        // Putting the ray into x² + y² = radius² gives a quadratic in t. A ray along Z has a = 0
        // and can meet only the flat surfaces below.
        const double a = direction.head<2>().squaredNorm(), b = 2 * origin.head<2>().dot(direction.head<2>()),
                     c = origin.head<2>().squaredNorm() - radius * radius;
        const double discriminant = b * b - 4 * a * c;
        if (a < 1e-12 || discriminant < 0)
            continue;
        // Both roots count: a ray passing over the near rim misses the wall at its first root and
        // can still hit the far inner wall at its second.
        for (const double sign : {-1.0, 1.0}) {
            const double t = (-b + sign * std::sqrt(discriminant)) / (2 * a);
            const double z = origin.z() + t * direction.z();
            // The inner wall starts at the floor, since the cup is solid below it.
            consider(t, z >= (radius == outerRadius ? 0 : floorHeight) && z <= cupHeight);
        }
    }
    for (const double level : {cupHeight, floorHeight}) {
        if (std::abs(direction.z()) < 1e-12)
            continue;
        const double t = (level - origin.z()) / direction.z();
        const double r = (origin + t * direction).head<2>().norm();
        // At the top only the ring from 36 to 40 mm is solid; the opening lets the ray through to
        // the floor.
        consider(t, level == cupHeight ? r >= innerRadius && r <= outerRadius : r < innerRadius);
    }
    return nearest;
}

std::vector<DepthMap> renderViews(const std::vector<Eigen::Matrix4d> &cameras, Strays strays)
{
    // The fixed seed gives the same noise on every run.
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 0.0005); // of the depth
    std::vector<DepthMap> maps;
    for (size_t v = 0; v < cameras.size(); ++v) {
        const Eigen::Matrix4d &camera = cameras[v];
        const Eigen::Vector3d origin = camera.block<3, 1>(0, 3);
        DepthMap map{width, heightPixels, std::vector<float>(size_t(width) * heightPixels, 0.f)};
        for (int y = 0; y < heightPixels; ++y)
            for (int x = 0; x < width; ++x) {
                // Through the pixel's centre, with z = 1, so that t is the depth along the
                // camera's forward axis and not the distance along the ray. The principal point
                // must match the intrinsics the test passes on.
                const Eigen::Vector3d ray((x + 0.5 - width / 2.0) / focal, (y + 0.5 - heightPixels / 2.0) / focal, 1);
                const Eigen::Vector3d direction = camera.block<3, 3>(0, 0) * ray;
                double t = hitCup(origin, direction);
                // Every third view, so 16 of the 48, eight on each ring.
                if (strays == Strays::alongTheAxis && v % 3 == 0) {
                    // The still room behind, matched where the turn leaves it in place.
                    const double along = -origin.head<2>().dot(direction.head<2>()) / direction.head<2>().squaredNorm();
                    // The ray's closest point to the cup's axis. It becomes a stray within 6 mm of
                    // the axis and 1 to 12 mm above the rim, if nothing nearer hides it.
                    const Eigen::Vector3d p = origin + along * direction;
                    if (p.head<2>().norm() < 0.006 && p.z() > cupHeight + 0.001 && p.z() < cupHeight + 0.012 && along < t)
                        t = along;
                }
                // Pixels that hit nothing keep depth 0. The noise scales with depth: about 0.18 mm
                // at 0.35 m.
                if (std::isfinite(t))
                    map.metres[size_t(y) * width + size_t(x)] = float(t * (1 + noise(random)));
            }
        maps.push_back(std::move(map));
    }
    return maps;
}

} // namespace

class TstObjectTop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void topIsTheRimNotTheStrays_data();
    void topIsTheRimNotTheStrays();
    void tooLittleDepthSaysNothing();
};

void TstObjectTop::topIsTheRimNotTheStrays_data()
{
    QTest::addColumn<Strays>("strays");
    QTest::newRow("clean depth") << Strays::none;
    QTest::newRow("a turntable's still room along the axis above the cup") << Strays::alongTheAxis;
}

void TstObjectTop::topIsTheRimNotTheStrays()
{
    QFETCH(Strays, strays);
    std::vector<Eigen::Matrix4d> cameras;
    // The low ring's cameras sit at 0.05 + 0.35 sin 8° = 0.099 m, just under the rim, and see it
    // edge on; the high ring's, at 0.275 m, look down into the cup.
    for (const double elevation : {8.0, 40.0})
        for (int i = 0; i < 24; ++i)
            cameras.push_back(lookingAtCup(2 * M_PI * i / 24, elevation * M_PI / 180, 0.35));
    const std::vector<DepthMap> maps = renderViews(cameras, strays);
    const CameraIntrinsics k{width, heightPixels, focal, focal, width / 2.0, heightPixels / 2.0};
    std::vector<ObjectTop::View> views;
    // Each view points into maps, which must stay alive and unresized while the views are used.
    for (size_t v = 0; v < cameras.size(); ++v)
        views.push_back({&maps[v], k, cameras[v]});
    const std::optional<double> top = ObjectTop(views).height();
    QVERIFY(top);
    qInfo("the top at %.2f mm, the rim at %.2f mm", *top * 1000, cupHeight * 1000);
    // Within a share of the height well under what a user's ruler gets wrong.
    QVERIFY2(std::abs(*top - cupHeight) < 0.003 * cupHeight, qPrintable(QString::number(*top)));
}

void TstObjectTop::tooLittleDepthSaysNothing()
{
    // One view of 64 pixels, all at 0.3 m: valid depth, but too little for a height, so the result
    // must be empty.
    DepthMap map{8, 8, std::vector<float>(64, 0.3f)};
    const CameraIntrinsics k{8, 8, 10, 10, 4, 4};
    QVERIFY(!ObjectTop({{&map, k, Eigen::Matrix4d::Identity()}}).height());
}

QTEST_GUILESS_MAIN(TstObjectTop)
#include "tst_object_top.moc"
