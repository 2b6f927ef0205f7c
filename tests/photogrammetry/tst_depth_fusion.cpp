// Depth fusion of a wall seen from both sides, most shots on one side: both faces must
// come out where they are, whether the wall is thinner than the fusion's band or not.
#include "DepthFusion.h"

#include <open3d/geometry/TriangleMesh.h>

#include <Eigen/Dense>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double voxel = 0.002;     // a band of three voxels: 6 mm each side
constexpr double halfExtent = 0.03; // the wall's face is 6 cm square

struct Shot {
    DepthMap depth;
    CameraIntrinsics k{160, 120, 150, 150, 80, 60};
    Eigen::Matrix4d cameraToObject = Eigen::Matrix4d::Identity();
};

// The depth of the face at x = `face`, exactly, from a camera placed by `cameraToObject`.
Shot shotOfFace(double face, const Eigen::Matrix4d &cameraToObject)
{
    Shot shot;
    shot.cameraToObject = cameraToObject;
    const Eigen::Matrix3d rotation = cameraToObject.block<3, 3>(0, 0);
    const Eigen::Vector3d eye = cameraToObject.block<3, 1>(0, 3);
    shot.depth.width = shot.k.width;
    shot.depth.height = shot.k.height;
    shot.depth.metres.assign(size_t(shot.k.width * shot.k.height), 0.0f);
    for (int v = 0; v < shot.k.height; ++v)
        for (int u = 0; u < shot.k.width; ++u) {
            const Eigen::Vector3d ray = rotation * Eigen::Vector3d((u + 0.5 - shot.k.cx) / shot.k.fx, (v + 0.5 - shot.k.cy) / shot.k.fy, 1);
            const double t = (face - eye.x()) / ray.x();
            const Eigen::Vector3d hit = eye + t * ray;
            if (t > 0 && std::abs(hit.y()) <= halfExtent && std::abs(hit.z()) <= halfExtent)
                shot.depth.metres[size_t(v * shot.k.width + u)] = float(t);
        }
    return shot;
}

// A camera `distance` from `target`, looking along `look` with its y axis across the x-y plane.
Eigen::Matrix4d cameraLooking(const Eigen::Vector3d &target, const Eigen::Vector3d &look, double distance)
{
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    const Eigen::Vector3d z = look.normalized(), x = Eigen::Vector3d::UnitZ().cross(z).normalized(), y = z.cross(x);
    pose.block<3, 1>(0, 0) = x;
    pose.block<3, 1>(0, 1) = y;
    pose.block<3, 1>(0, 2) = z;
    pose.block<3, 1>(0, 3) = target - distance * z;
    return pose;
}

// A camera 30 cm from the face at x = `face`, looking along `look` (+x or -x), nudged
// sideways by `offset`.
Shot shotOfFace(double face, double look, const Eigen::Vector2d &offset)
{
    return shotOfFace(face, cameraLooking(Eigen::Vector3d(face, offset.x(), offset.y()), Eigen::Vector3d(look, 0, 0), 0.3));
}

// The x of the extracted surface's vertices near the wall's middle, split by the wall's
// centre plane into the front face's and the back face's; empty where no surface came out.
std::pair<std::vector<double>, std::vector<double>> facesOf(const DepthFusion &volume, double centre)
{
    std::vector<double> front, back;
    const auto mesh = volume.extractMesh();
    for (const Eigen::Vector3d &p : mesh ? mesh->vertices_ : std::vector<Eigen::Vector3d>{})
        if (std::abs(p.y()) < 0.015 && std::abs(p.z()) < 0.015)
            (p.x() < centre ? front : back).push_back(p.x());
    return {front, back};
}

// The share of the face's middle, |y| and |z| under `half`, that the extracted surface covers.
double coverOfFace(const DepthFusion &volume, double half)
{
    const auto mesh = volume.extractMesh();
    double covered = 0;
    for (const Eigen::Vector3i &t : mesh ? mesh->triangles_ : std::vector<Eigen::Vector3i>{}) {
        const Eigen::Vector3d &a = mesh->vertices_[size_t(t[0])], &b = mesh->vertices_[size_t(t[1])], &c = mesh->vertices_[size_t(t[2])];
        const Eigen::Vector3d centroid = (a + b + c) / 3;
        if (std::abs(centroid.x()) < 0.003 && std::abs(centroid.y()) < half && std::abs(centroid.z()) < half)
            covered += 0.5 * std::abs((b - a).cross(c - a).x());
    }
    return covered / (4 * half * half);
}

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

} // namespace

class DepthFusionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bothFacesOfAWall_data();
    void bothFacesOfAWall();
    void aFaceSeenAtAGrazingAngleIsWhole_data();
    void aFaceSeenAtAGrazingAngleIsWhole();
};

void DepthFusionTest::bothFacesOfAWall_data()
{
    QTest::addColumn<double>("thickness");
    QTest::newRow("thinner than the band (a cup's wall)") << 0.004;
    QTest::newRow("thicker than the band") << 0.02;
}

void DepthFusionTest::bothFacesOfAWall()
{
    QFETCH(double, thickness);
    // Eight shots of the front face, two of the back: the inside of a cup against its outside.
    std::vector<Shot> shots;
    for (int i = 0; i < 8; ++i)
        shots.push_back(shotOfFace(0.0, 1.0, Eigen::Vector2d(0.01 * (i % 4 - 1.5), 0.01 * (i / 4 - 0.5))));
    for (int i = 0; i < 2; ++i)
        shots.push_back(shotOfFace(thickness, -1.0, Eigen::Vector2d(0.01 * (i - 0.5), 0.005)));

    const Eigen::Vector3d low(-0.02, -0.04, -0.04), high(0.04, 0.04, 0.04);
    DepthFusion first(low, high, voxel);
    for (const Shot &shot : shots)
        first.integrate(shot.depth, shot.k, shot.cameraToObject);
    DepthFusion final(low, high, voxel);
    for (const Shot &shot : shots)
        final.integrate(shot.depth, shot.k, shot.cameraToObject, &first);

    const auto [front, back] = facesOf(final, thickness / 2);
    QVERIFY2(front.size() > 50 && back.size() > 50,
             qPrintable(QStringLiteral("%1 vertices on the front face, %2 on the back").arg(front.size()).arg(back.size())));
    // Exact depth: marching cubes over a linear field puts each face within a fraction of a voxel.
    QVERIFY2(std::abs(median(front)) < 0.0005, qPrintable(QStringLiteral("front face at %1 mm").arg(median(front) * 1000)));
    QVERIFY2(std::abs(median(back) - thickness) < 0.0005,
             qPrintable(QStringLiteral("back face at %1 mm, not %2 mm").arg(median(back) * 1000).arg(thickness * 1000)));
}

void DepthFusionTest::aFaceSeenAtAGrazingAngleIsWhole_data()
{
    QTest::addColumn<double>("degrees");
    QTest::newRow("face on") << 0.0;
    QTest::newRow("at 60 degrees") << 60.0;
    QTest::newRow("at 75 degrees (a cup's inside seen through its mouth)") << 75.0;
}

void DepthFusionTest::aFaceSeenAtAGrazingAngleIsWhole()
{
    QFETCH(double, degrees);
    // At 40 cm a pixel spans 1.3 voxels: rays a pixel apart would leave voxels between them
    // unfused, and a face seen at a slant by one shot full of holes.
    const double angle = degrees * M_PI / 180;
    const Shot shot = shotOfFace(0.0, cameraLooking(Eigen::Vector3d::Zero(), Eigen::Vector3d(std::cos(angle), std::sin(angle), 0), 0.4));
    DepthFusion volume(Eigen::Vector3d(-0.02, -0.04, -0.04), Eigen::Vector3d(0.04, 0.04, 0.04), voxel);
    volume.integrate(shot.depth, shot.k, shot.cameraToObject);
    const double cover = coverOfFace(volume, 0.02);
    QVERIFY2(cover > 0.97, qPrintable(QStringLiteral("%1 % of the face came out").arg(cover * 100, 0, 'f', 1)));
}

QTEST_GUILESS_MAIN(DepthFusionTest)
#include "tst_depth_fusion.moc"
