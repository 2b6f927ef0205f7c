// The object parted from what stands beside it in depth that came without masks: a mug
// with its handle, and a salt shaker a few millimetres off it on the table, seen by a
// ring of depth views that hide what lies behind.
#include "DepthIsolation.h"

#include <Eigen/Geometry>
#include <QtTest>

#include <cmath>

namespace {

// Lengths are in metres. The handle's ring is centred 36 mm from the mug's axis, on the inner face
// of the 4 mm wall, so its tip reaches 36 + 30 + 7 = 73 mm.
constexpr double bodyRadius = 0.04, bodyHeight = 0.1;
constexpr double handleMajor = 0.03, handleMinor = 0.007;
const Eigen::Vector3d handleCentre(bodyRadius - 0.004, 0, 0.05);
constexpr double handleTip = bodyRadius - 0.004 + handleMajor + handleMinor;
constexpr double neighbourRadius = 0.022;

struct Sample {
    Eigen::Vector3d position, normal;
};

enum class Part { body, handle, neighbour, table };

// `parts[i]` tells what `samples[i]` belongs to. `add` pushes to both, which keeps the indices
// matched; the test counts pixels per part through them.
struct Scene {
    std::vector<Sample> samples;
    std::vector<Part> parts;
    void add(const Eigen::Vector3d &p, const Eigen::Vector3d &n, Part part)
    {
        samples.push_back({p, n});
        parts.push_back(part);
    }
};

// Surfaces sampled a millimetre or so apart, finer than the views' pixels.
Scene scene(const Eigen::Vector2d &neighbourAt)
{
    Scene s;
    constexpr double step = 0.0008;
    // An angle step of `step / bodyRadius`, 0.02 rad here, moves one `step` along the
    // circumference, so samples are equally dense up and around the wall.
    for (double z = 0; z < bodyHeight; z += step)
        for (double a = 0; a < 2 * M_PI; a += step / bodyRadius) {
            const Eigen::Vector3d n(std::cos(a), std::sin(a), 0);
            s.add(Eigen::Vector3d(bodyRadius * n.x(), bodyRadius * n.y(), z), n, Part::body);
            // The inner face, its normal turned towards the axis so that `render` draws it where a
            // camera looks in over the rim. The mug has no bottom: the steepest view over the near
            // rim drops only about 34 mm before it meets the far wall.
            s.add(Eigen::Vector3d((bodyRadius - 0.004) * n.x(), (bodyRadius - 0.004) * n.y(), z), -n, Part::body);
        }
    // Half a ring in the x-z plane, bulging towards +x: `t` runs along the handle, `u` around its
    // tube.
    for (double t = -M_PI / 2; t <= M_PI / 2; t += step / handleMajor)
        for (double u = 0; u < 2 * M_PI; u += step / handleMinor) {
            const Eigen::Vector3d radial(std::cos(t), 0, std::sin(t));
            const Eigen::Vector3d n = std::cos(u) * radial + std::sin(u) * Eigen::Vector3d::UnitY();
            const Eigen::Vector3d p = handleCentre + handleMajor * radial + handleMinor * n;
            // Leaves out the tube's ends, which are buried in the mug's wall.
            if (std::hypot(p.x(), p.y()) > bodyRadius)
                s.add(p, n, Part::handle);
        }
    if (neighbourAt.allFinite()) {
        for (double z = 0; z < 0.09; z += step)
            for (double a = 0; a < 2 * M_PI; a += step / neighbourRadius) {
                const Eigen::Vector3d n(std::cos(a), std::sin(a), 0);
                s.add(Eigen::Vector3d(neighbourAt.x(), neighbourAt.y(), z) + neighbourRadius * n, n, Part::neighbour);
            }
        // The flat top. `std::max` keeps the angle step finite at the centre, where r is 0.
        for (double r = 0; r < neighbourRadius; r += step)
            for (double a = 0; a < 2 * M_PI; a += step / std::max(r, step))
                s.add(Eigen::Vector3d(neighbourAt.x() + r * std::cos(a), neighbourAt.y() + r * std::sin(a), 0.09),
                      Eigen::Vector3d::UnitZ(), Part::neighbour);
    }
    for (double y = -0.25; y < 0.25; y += 2 * step)
        for (double x = -0.25; x < 0.25; x += 2 * step)
            s.add(Eigen::Vector3d(x, y, 0), Eigen::Vector3d::UnitZ(), Part::table);
    return s;
}

struct RenderedView {
    DepthMap depth;
    // An index into `Scene::samples` and `Scene::parts`. It stays as drawn when the depth is
    // changed later, so a pixel's part is still known then.
    std::vector<int> sample; // per pixel, the sample drawn there; -1 for none
    CameraIntrinsics intrinsics{160, 120, 150, 150, 80, 60};
    Eigen::Matrix4d cameraToFrame;
};

// Camera axes in the columns: x right, y down, z forward. The line of sight must not be vertical,
// or its cross product with z vanishes and leaves no right axis.
Eigen::Matrix4d lookingAt(const Eigen::Vector3d &position, const Eigen::Vector3d &target)
{
    const Eigen::Vector3d forward = (target - position).normalized();
    const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 0) = right;
    m.block<3, 1>(0, 1) = forward.cross(right);
    m.block<3, 1>(0, 2) = forward;
    m.block<3, 1>(0, 3) = position;
    return m;
}

// Nearest sample facing the camera wins each pixel.
RenderedView render(const Scene &s, const Eigen::Matrix4d &cameraToFrame)
{
    RenderedView v;
    v.cameraToFrame = cameraToFrame;
    const CameraIntrinsics &k = v.intrinsics;
    v.depth = {k.width, k.height, std::vector<float>(size_t(k.width * k.height), 0.f)};
    v.sample.assign(v.depth.metres.size(), -1);
    const Eigen::Matrix4d frameToCamera = cameraToFrame.inverse();
    const Eigen::Vector3d eye = cameraToFrame.block<3, 1>(0, 3);
    for (size_t i = 0; i < s.samples.size(); ++i) {
        // Drops surfaces turned away from the camera, such as the outside of the mug's far wall.
        if (s.samples[i].normal.dot(eye - s.samples[i].position) <= 0)
            continue;
        const Eigen::Vector3d q = (frameToCamera * s.samples[i].position.homogeneous()).head<3>();
        if (q.z() <= 0)
            continue;
        // Rounding must go down, not towards zero: a projection at -0.4 becomes -1 and is rejected
        // below, where a plain cast would put it in column 0.
        const int x = int(std::floor(k.fx * q.x() / q.z() + k.cx)), y = int(std::floor(k.fy * q.y() / q.z() + k.cy));
        if (x < 0 || y < 0 || x >= k.width || y >= k.height)
            continue;
        float &z = v.depth.metres[size_t(y * k.width + x)];
        // Zero marks a pixel not drawn yet. Depth and sample index are written together, so both
        // describe the same nearest sample.
        if (z == 0 || q.z() < z) {
            z = float(q.z());
            v.sample[size_t(y * k.width + x)] = int(i);
        }
    }
    return v;
}

} // namespace

class TstDepthIsolation : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void neighbourTouchingIsNotTheObject_data();
    void neighbourTouchingIsNotTheObject();
};

void TstDepthIsolation::neighbourTouchingIsNotTheObject_data()
{
    QTest::addColumn<Eigen::Vector2d>("neighbourAt");
    // A position that is not finite makes `scene` leave the neighbour out.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("nothing beside the mug") << Eigen::Vector2d(nan, nan);
    // The neighbour's axis stands at 73 + 3 + 22 = 98 mm along x.
    QTest::newRow("3 mm off the handle") << Eigen::Vector2d(handleTip + 0.003 + neighbourRadius, 0.005);
    QTest::newRow("3 mm off the handle's side") << Eigen::Vector2d(0.065, handleMinor + 0.003 + neighbourRadius);
}

void TstDepthIsolation::neighbourTouchingIsNotTheObject()
{
    QFETCH(Eigen::Vector2d, neighbourAt);
    const Scene s = scene(neighbourAt);
    std::vector<RenderedView> rendered;
    for (int i = 0; i < 36; ++i) {
        // Two rings: 24 views 15 degrees apart from 25 cm up, then 12 views 30 degrees apart from
        // 10 cm up, turned by 0.1 rad.
        const double azimuth = 2 * M_PI * i / 24, height = i < 24 ? 0.25 : 0.1;
        const double a = i < 24 ? azimuth : 2 * M_PI * (i - 24) / 12 + 0.1;
        rendered.push_back(render(s, lookingAt(Eigen::Vector3d(0.35 * std::cos(a), 0.35 * std::sin(a), height),
                                               Eigen::Vector3d(0, 0, 0.05))));
    }
    std::map<Part, int> before, after;
    std::vector<DepthIsolation::View> views;
    for (RenderedView &v : rendered) {
        // Counted before `isolate` runs, as the baseline for the shares below.
        for (int sample : v.sample)
            if (sample >= 0)
                ++before[s.parts[size_t(sample)]];
        // The view points at the depth inside `rendered`, so that vector must not grow or move its
        // elements while `views` is in use.
        views.push_back({&v.depth, v.intrinsics, v.cameraToFrame});
    }
    const auto support = DepthIsolation::isolate(views);
    QVERIFY(support);
    // The table was built at z = 0, so the support must come out within a millimetre of it.
    QVERIFY(std::abs(*support) < 0.001);
    for (const RenderedView &v : rendered)
        for (size_t p = 0; p < v.sample.size(); ++p)
            if (v.sample[p] >= 0 && v.depth.metres[p] > 0)
                ++after[s.parts[size_t(v.sample[p])]];
    // A part that was never drawn has a share of 0: that passes for the absent neighbour, but
    // fails the body and the handle.
    const auto share = [&](Part part) { return before[part] ? double(after[part]) / before[part] : 0.0; };
    qInfo("kept: body %.1f %%, handle %.1f %%, neighbour %.1f %%, table %.1f %%", 100 * share(Part::body),
          100 * share(Part::handle), 100 * share(Part::neighbour), 100 * share(Part::table));
    QVERIFY2(share(Part::body) > 0.95, qPrintable(QString::number(share(Part::body))));
    QVERIFY2(share(Part::handle) > 0.95, qPrintable(QString::number(share(Part::handle))));
    QVERIFY2(share(Part::neighbour) < 0.02, qPrintable(QString::number(share(Part::neighbour))));
    QCOMPARE(after[Part::table], 0);
}

QTEST_GUILESS_MAIN(TstDepthIsolation)
#include "tst_depth_isolation.moc"
