// Pose refinement of a ring of shots round a ball on a table, as the engine runs it: shots
// fused into the volume, the frame moved onto the support they see, the surface taken
// from the volume and put back in the capture's frame. Detection set that frame's floor
// where the sensor's depth, read long or short, showed the support; tracking then drifted
// before the first shot. The ball must come out where it stands in the capture's frame.
#include "PoseRefinement.h"

#include <open3d/geometry/TriangleMesh.h>

#include <Eigen/Dense>
#include <QtTest>

#include <cmath>
#include <vector>

namespace {

constexpr double radius = 0.05;  // the ball's centre at (0, 0, radius): it stands on z = 0
constexpr double distance = 0.25;
constexpr double elevationDegrees = 20;

struct RingShot {
    DepthMap depth;
    Eigen::Matrix4d trueCameraToObject;
};

const CameraIntrinsics depthK{128, 96, 110, 110, 64, 48};

// The ball's depth (masked to it) seen from `azimuth`, exactly.
RingShot ringShot(double azimuth)
{
    const double elevation = elevationDegrees * M_PI / 180;
    const Eigen::Vector3d centre(0, 0, radius);
    const Eigen::Vector3d eye = centre + distance * Eigen::Vector3d(std::cos(azimuth) * std::cos(elevation),
                                                                    std::sin(azimuth) * std::cos(elevation), std::sin(elevation));
    const Eigen::Vector3d forward = (centre - eye).normalized();
    const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
    const Eigen::Vector3d down = forward.cross(right);
    RingShot shot;
    shot.trueCameraToObject = Eigen::Matrix4d::Identity();
    shot.trueCameraToObject.block<3, 1>(0, 0) = right;
    shot.trueCameraToObject.block<3, 1>(0, 1) = down;
    shot.trueCameraToObject.block<3, 1>(0, 2) = forward;
    shot.trueCameraToObject.block<3, 1>(0, 3) = eye;
    shot.depth = {depthK.width, depthK.height, std::vector<float>(size_t(depthK.width * depthK.height), 0)};
    for (int y = 0; y < depthK.height; ++y)
        for (int x = 0; x < depthK.width; ++x) {
            const Eigen::Vector3d local((x + 0.5 - depthK.cx) / depthK.fx, (y + 0.5 - depthK.cy) / depthK.fy, 1);
            const Eigen::Vector3d ray = (right * local.x() + down * local.y() + forward).normalized();
            const Eigen::Vector3d toEye = eye - centre;
            const double b = ray.dot(toEye), disc = b * b - toEye.squaredNorm() + radius * radius;
            if (disc >= 0)
                shot.depth.metres[size_t(y * depthK.width + x)] = float((-b - std::sqrt(disc)) * ray.dot(forward));
        }
    return shot;
}

// The centre of the sphere through `points`, by least squares on |p|^2 = 2 c.p + k.
Eigen::Vector3d sphereCentre(const std::vector<Eigen::Vector3d> &points)
{
    Eigen::MatrixXd a(points.size(), 4);
    Eigen::VectorXd b(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        a.row(Eigen::Index(i)) << 2 * points[i].x(), 2 * points[i].y(), 2 * points[i].z(), 1;
        b(Eigen::Index(i)) = points[i].squaredNorm();
    }
    const Eigen::Vector4d solution = a.colPivHouseholderQr().solve(b);
    return solution.head<3>();
}

} // namespace

class TstPoseRefinement : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ballLandsWhereItStandsInTheCaptureFrame_data();
    void ballLandsWhereItStandsInTheCaptureFrame();
};

void TstPoseRefinement::ballLandsWhereItStandsInTheCaptureFrame_data()
{
    QTest::addColumn<double>("driftBeforeFirstShot"); // metres, up
    QTest::addColumn<double>("depthReadsLong");       // the sensor's scale error, as a fraction
    QTest::newRow("true depth, no drift") << 0.0 << 0.0;
    QTest::newRow("true depth, drifted up") << 0.003 << 0.0;
    // Read long, detection saw the table lower: the frame's floor lies below it.
    QTest::newRow("depth 1 % long") << 0.0 << 0.01;
    QTest::newRow("depth 1 % long, drifted down") << -0.002 << 0.01;
    QTest::newRow("depth 1.5 % short, drifted up") << 0.002 << -0.015;
}

void TstPoseRefinement::ballLandsWhereItStandsInTheCaptureFrame()
{
    QFETCH(double, driftBeforeFirstShot);
    QFETCH(double, depthReadsLong);
    std::vector<RingShot> ring;
    for (int i = 0; i < 16; ++i)
        ring.push_back(ringShot(2 * M_PI * i / 16));
    // Detection read the table from the first shot's place with the depth as the sensor
    // gave it: lower than it is by the error over the camera's height, which the capture
    // frame's origin keeps. Everything tracked is in that frame, drift and all.
    const double cameraHeight = ring.front().trueCameraToObject(2, 3);
    const double tableInFrame = depthReadsLong * cameraHeight;
    std::vector<PoseRefinement::Shot> shots;
    for (const RingShot &r : ring) {
        PoseRefinement::Shot shot;
        shot.depth = &r.depth;
        shot.intrinsics = depthK;
        shot.cameraToObject = r.trueCameraToObject;
        shot.cameraToObject(2, 3) += tableInFrame + driftBeforeFirstShot;
        // The support around the ball as the shot sees it: with the depth corrected, and as read.
        const double eye = shot.cameraToObject(2, 3);
        const double corrected = tableInFrame + driftBeforeFirstShot;
        shot.supportHeight = corrected;
        shot.supportHeightAsRead = corrected - depthReadsLong * (eye - corrected);
        shots.push_back(shot);
    }

    const double voxel = 0.0015;
    DepthFusion volume(Eigen::Vector3d(-0.08, -0.08, -3 * voxel), Eigen::Vector3d(0.08, 0.08, 0.14), voxel);
    const PoseRefinement::Summary summary = PoseRefinement(volume).refine(shots, [] { return false; }, [](double) {});
    const auto mesh = volume.extractMesh();
    QVERIFY(mesh && mesh->vertices_.size() > 500);
    std::vector<Eigen::Vector3d> inCaptureFrame;
    for (const Eigen::Vector3d &p : mesh->vertices_)
        inCaptureFrame.push_back(p + Eigen::Vector3d(0, 0, summary.supportAboveFrame));

    // Left standing on the support the shots saw, the ball would be off by the sensor's
    // misreading of the table (1.4 mm at 1 %); left where the first shot had drifted to,
    // by the drift.
    const Eigen::Vector3d centre = sphereCentre(inCaptureFrame);
    const Eigen::Vector3d expected(0, 0, radius + tableInFrame);
    qInfo("ball's centre %.2f mm off (%.2f mm up), the support %.2f mm above the frame's floor",
          (centre - expected).norm() * 1000, (centre - expected).z() * 1000, summary.supportAboveFrame * 1000);
    QVERIFY2(std::abs(centre.z() - expected.z()) < 0.0004, qPrintable(QString::number((centre - expected).z() * 1000)));
    QVERIFY2((centre - expected).head<2>().norm() < 0.0004, qPrintable(QString::number((centre - expected).norm() * 1000)));
}

QTEST_GUILESS_MAIN(TstPoseRefinement)
#include "tst_pose_refinement.moc"
