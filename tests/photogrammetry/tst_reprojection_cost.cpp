// The reprojection's written-out derivatives against automatic differentiation of the same
// projection, over rotations from none to nearly half a turn and lenses with distortion.
#include "ReprojectionCost.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/rotation.h>
#include <QtTest>

#include <array>
#include <memory>

namespace {

// The plain projection, written once as a template so that Ceres can run it with its own number
// type and derive the Jacobians. It holds the measured pixel and the pixel aspect; the result is
// projected minus measured.
struct Reference {
    double u, v, aspect;

    template <typename T>
    bool operator()(const T *camera, const T *point, const T *lens, T *residual) const
    {
        T p[3];
        // camera[0..2] is an angle-axis rotation, applied before the shift in camera[3..5]; the
        // other order would turn the shift as well.
        ceres::AngleAxisRotatePoint(camera, point, p);
        for (int k = 0; k < 3; ++k)
            p[k] += camera[3 + k];
        // At or behind the camera there is no projection. Constant zeros also have zero
        // derivatives, so the expected Jacobians are zero there, and true keeps the evaluation
        // valid.
        if (p[2] <= T(1e-9)) {
            residual[0] = residual[1] = T(0);
            return true;
        }
        const T x = p[0] / p[2], y = p[1] / p[2];
        const T r2 = x * x + y * y;
        const T d = T(1) + lens[3] * r2 + lens[4] * r2 * r2;
        // In the "no rotation" row p is (0.06, 0.01, 0.6), so x is 0.1 and d is 1: 1500 * 0.1 +
        // 960 - 900 = 210.
        residual[0] = lens[0] * x * d + lens[1] - u;
        residual[1] = lens[0] * T(aspect) * y * d + lens[2] - v;
        return true;
    }
};

using Camera = std::array<double, 6>;
using Point = std::array<double, 3>;
using Lens = std::array<double, 5>;

} // namespace

// Needed to use these types as test data columns. The aliases are arrays of different lengths, so
// the three declarations do not clash.
Q_DECLARE_METATYPE(Camera)
Q_DECLARE_METATYPE(Point)
Q_DECLARE_METATYPE(Lens)

class TstReprojectionCost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void derivativesMatchAutomaticDifferentiation_data();
    void derivativesMatchAutomaticDifferentiation();
};

void TstReprojectionCost::derivativesMatchAutomaticDifferentiation_data()
{
    QTest::addColumn<Camera>("camera");
    QTest::addColumn<Point>("point");
    QTest::addColumn<Lens>("lens");
    QTest::addColumn<double>("aspect");

    const Lens plain{1500, 960, 540, 0, 0};
    const Lens distorted{1380, 547, 962, 0.06, -0.12};
    QTest::newRow("no rotation") << Camera{0, 0, 0, 0.01, -0.02, 0.5} << Point{0.05, 0.03, 0.1} << plain << 1.0;
    // The angle is about 3.7e-7 radians: not zero, but tiny enough to make division by it
    // delicate.
    QTest::newRow("rotation below the series' limit") << Camera{3e-7, -2e-7, 1e-7, 0, 0, 0.4} << Point{-0.1, 0.08, 0.2} << distorted << 1.0;
    QTest::newRow("a quarter turn, distorted") << Camera{0.3, 1.4, -0.2, 0.02, 0.01, 0.45} << Point{0.4, -0.1, 0.05} << distorted << 1.0;
    QTest::newRow("nearly half a turn, non-square pixels") << Camera{2.9, 0.5, 0.4, -0.03, 0.05, 0.6} << Point{0.02, 0.2, -0.3} << distorted << 1.02;
    // Depth is 0.1 - 0.5 = -0.4, which takes the early return in Reference.
    QTest::newRow("behind the camera") << Camera{0, 0, 0, 0, 0, -0.5} << Point{0.05, 0.03, 0.1} << plain << 1.0;
}

void TstReprojectionCost::derivativesMatchAutomaticDifferentiation()
{
    QFETCH(Camera, camera);
    QFETCH(Point, point);
    QFETCH(Lens, lens);
    QFETCH(double, aspect);
    const double u = 900, v = 520;

    const ReprojectionCost written(u, v, aspect);
    // The cost function takes ownership of the Reference.
    const ceres::AutoDiffCostFunction<Reference, 2, 6, 3, 5> automatic(new Reference{u, v, aspect});
    const double *parameters[3] = {camera.data(), point.data(), lens.data()};
    std::array<double, 2> got{}, expected{};
    // Jacobians are stored by rows, two residuals by the block's size: entry 7 here is the second
    // residual by camera[1].
    std::array<double, 12> gotCamera{}, expectedCamera{};
    std::array<double, 6> gotPoint{}, expectedPoint{};
    std::array<double, 10> gotLens{}, expectedLens{};
    double *gotJacobians[3] = {gotCamera.data(), gotPoint.data(), gotLens.data()};
    double *expectedJacobians[3] = {expectedCamera.data(), expectedPoint.data(), expectedLens.data()};
    QVERIFY(written.Evaluate(parameters, got.data(), gotJacobians));
    QVERIFY(automatic.Evaluate(parameters, expected.data(), expectedJacobians));

    // Relative to the largest entry of each block: pixels per radian reach thousands.
    auto compare = [](const double *a, const double *b, int count, const char *what) {
        // The floor keeps the tolerance above zero when a whole block is zero, as behind the
        // camera. With a largest entry of 3000, differences up to 0.0003 pass.
        double scale = 1e-9;
        for (int i = 0; i < count; ++i)
            scale = std::max(scale, std::abs(b[i]));
        for (int i = 0; i < count; ++i)
            if (std::abs(a[i] - b[i]) > 1e-7 * scale)
                return QStringLiteral("%1[%2]: %3, expected %4").arg(QLatin1String(what)).arg(i).arg(a[i], 0, 'g', 12).arg(b[i], 0, 'g', 12);
        return QString();
    };
    for (const QString &difference : {compare(got.data(), expected.data(), 2, "residual"),
                                      compare(gotCamera.data(), expectedCamera.data(), 12, "by camera"),
                                      compare(gotPoint.data(), expectedPoint.data(), 6, "by point"),
                                      compare(gotLens.data(), expectedLens.data(), 10, "by lens")})
        QVERIFY2(difference.isEmpty(), qPrintable(difference));

    // Only the blocks asked for are written.
    std::array<double, 10> lensOnly{};
    // Ceres passes null for a block whose derivatives it does not need, so Evaluate() must skip it
    // and still fill the others.
    double *someJacobians[3] = {nullptr, nullptr, lensOnly.data()};
    QVERIFY(written.Evaluate(parameters, got.data(), someJacobians));
    QVERIFY(compare(lensOnly.data(), expectedLens.data(), 10, "lens alone").isEmpty());
}

// No application object is created, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TstReprojectionCost)
#include "tst_reprojection_cost.moc"
