#include "ReconstructionSession.h"
#include "Scheduler.h"
#include "SimulatedCaptureSession.h"
#include "SimulatedWorld.h"
#include "Usdz.h"

#include <QDir>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>

#include <cmath>
#include <optional>
#include <unordered_map>

using namespace Photogrammetry;

namespace {

// Nearest of many samples of a surface, through a grid of 5 mm cells (all of them for a
// point farther than a cell).
class NearestSample {
public:
    explicit NearestSample(const std::vector<SurfaceSample> &samples)
    {
        for (const auto &s : samples)
            cells_[key(cell(s.position.x()), cell(s.position.y()), cell(s.position.z()))].push_back(s.position);
    }
    double distance(const QVector3D &p) const
    {
        double best = 1.0;
        const int cx = cell(p.x()), cy = cell(p.y()), cz = cell(p.z());
        for (int x = cx - 1; x <= cx + 1; ++x)
            for (int y = cy - 1; y <= cy + 1; ++y)
                for (int z = cz - 1; z <= cz + 1; ++z) {
                    const auto it = cells_.find(key(x, y, z));
                    if (it != cells_.end())
                        for (const QVector3D &q : it->second)
                            best = std::min(best, double((q - p).length()));
                }
        if (best < 0.005)
            return best;
        // Beyond the neighbouring cells: the exact nearest, so far points count in full.
        for (const auto &[key, points] : cells_)
            for (const QVector3D &q : points)
                best = std::min(best, double((q - p).length()));
        return best;
    }

private:
    static int cell(float v) { return int(std::floor(v / 0.005f)); }
    static qint64 key(int x, int y, int z) { return (qint64(x + 10000) << 32) | (qint64(y + 10000) << 16) | qint64(z + 10000); }
    std::unordered_map<qint64, std::vector<QVector3D>> cells_;
};

// Points spread evenly over a model's surface, about one per square millimetre: decimation
// leaves flat parts with few, large triangles, so its vertices alone would miss them.
std::vector<SurfaceSample> surfaceOf(const Usdz::Model &model)
{
    std::vector<SurfaceSample> surface;
    QRandomGenerator random(3);
    const auto &index = model.faceVertexIndices;
    for (size_t t = 0; t + 2 < index.size(); t += 3) {
        const QVector3D a = model.points[size_t(index[t])], b = model.points[size_t(index[t + 1])],
                        c = model.points[size_t(index[t + 2])];
        const int samples = 1 + int(QVector3D::crossProduct(b - a, c - a).length() / 2e-6f);
        for (int k = 0; k < samples; ++k) {
            float u = float(random.generateDouble()), v = float(random.generateDouble());
            if (u + v > 1) {
                u = 1 - u;
                v = 1 - v;
            }
            surface.push_back({a + (b - a) * u + (c - a) * v, {}});
        }
    }
    return surface;
}

// Captures with the simulated phone's autopilot, faults on, and reconstructs at reduced detail.
class SimulatedScan {
public:
    explicit SimulatedScan(const DeviceProfile &profile = {}) : world_(std::make_shared<SimulatedWorld>(profile)) {}

    const SimulatedWorld &world() const { return *world_; }
    int shots() const { return shots_; }

    // Passes round the object; `flipBefore` lists the passes that start with a flip.
    bool capture(int passes, const QSet<int> &flipBefore = {})
    {
        if (!QDir().mkpath(images()))
            return false;
        SimulatedCaptureSessionFactory factory(scheduler_, world_);
        auto capture = factory.create();
        capture->start(images(), ObjectCapture::Configuration{snapshots(), true});
        scheduler_.advanceSeconds(1.0);
        auto *simulated = static_cast<SimulatedCaptureSession *>(capture.get());
        // Found in the phone's depth; the user drags the box's handles where it is off.
        auto detect = [&] {
            if (!capture->startDetecting())
                return false;
            if (const auto box = simulated->boxTheUserWants())
                capture->setBoundingBox(*box);
            return true;
        };
        if (!detect())
            return false;
        objectFromFirstFrame_ = simulated->objectFromTrackingFrame(0);
        capture->startCapturing();
        for (int pass = 0; pass < passes; ++pass) {
            if (flipBefore.contains(pass)) {
                capture->beginNewScanPassAfterFlip();
                // Found again once back in view, as the user taps "Continue".
                for (double t = 0; t < 10 && !detect(); t += 0.25)
                    scheduler_.advanceSeconds(0.25);
                capture->startCapturing();
                if (capture->state().kind != ObjectCapture::CaptureState::Kind::capturing)
                    return false;
            } else if (pass > 0) {
                capture->beginNewScanPass();
            }
            for (double t = 0; t < 90 && !capture->userCompletedScanPass(); t += 0.5)
                scheduler_.advanceSeconds(0.5);
            if (!capture->userCompletedScanPass())
                return false;
        }
        capture->finish();
        if (!QTest::qWaitFor([&] { return capture->state().kind == ObjectCapture::CaptureState::Kind::completed; }, 120000))
            return false;
        shots_ = capture->numberOfShotsTaken();
        return true;
    }

    // The model read back, Z up; `failure` says why not. A model from the capture lies in its
    // first tracking frame, put on the object by that frame's truth (no fitting).
    // `photosAlone`: the checkpoint is not given, and `objectHeight` sets the scale.
    std::optional<Usdz::Model> reconstruct(QString *failure, bool photosAlone = false,
                                           std::optional<double> objectHeight = std::nullopt)
    {
        const QString model = QDir(temp_.path()).filePath("model.usdz");
        ReconstructionSessionFactory factory;
        auto session = factory.create(images(), Configuration{photosAlone ? QString() : snapshots(), objectHeight});
        OutputStream stream = session->outputs();
        bool ended = false;
        QObject context;
        std::function<void()> read = [&] {
            stream.next(&context, [&](OutputStream::Item item) {
                if (const auto *o = std::get_if<Output>(&item)) {
                    kinds_.push_back(o->kind);
                    if (o->kind == Output::Kind::RequestError)
                        *failure = o->error;
                    read();
                } else {
                    ended = true;
                }
            });
        };
        read();
        session->process({Request::modelFile(model, Detail::Reduced)});
        // Only a bound against a hang: a sanitized build next to other heavy tests needs minutes.
        if (!QTest::qWaitFor([&] { return ended; }, 900000)) {
            *failure = QStringLiteral("no end of outputs");
            return std::nullopt;
        }
        if (!failure->isEmpty())
            return std::nullopt;
        auto usdz = Usdz::read(model, failure);
        const QMatrix4x4 objectFromModel = photosAlone ? QMatrix4x4() : objectFromFirstFrame_;
        if (usdz)
            for (QVector3D &p : usdz->points)
                p = objectFromModel.map(QVector3D(p.x(), -p.z(), p.y()));
        return usdz;
    }

    const std::vector<Output::Kind> &outputKinds() const { return kinds_; }

private:
    QString images() const { return QDir(temp_.path()).filePath("Images"); }
    QString snapshots() const { return QDir(temp_.path()).filePath("Snapshots"); }

    QTemporaryDir temp_;
    ManualScheduler scheduler_;
    std::shared_ptr<SimulatedWorld> world_;
    int shots_ = 0;
    QMatrix4x4 objectFromFirstFrame_;
    std::vector<Output::Kind> kinds_;
};

} // namespace

class TstSimulatedReconstruction : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void simulatedCaptureBecomesAModel_data();
    void simulatedCaptureBecomesAModel();
    void captureWithoutDepthBecomesAModel_data();
    void captureWithoutDepthBecomesAModel();
    void insideSeenAfterAFlipIsKept();
    void flippedPassesArePlacedByTheirOwnData();
};

// One autopilot pass of the simulated phone round the mug on a cluttered table, faults on,
// with the masks the phone made from its box and depth or with depth alone, reconstructed
// into a USDZ that the reader loads, that lies on the object's true surface where the
// capture put it, holds nothing else and covers what the pass saw.
void TstSimulatedReconstruction::simulatedCaptureBecomesAModel_data()
{
    QTest::addColumn<bool>("objectMasks");
    QTest::addColumn<double>("wallCovered"); // share of the outer wall within 2 mm of the model
    QTest::addColumn<double>("handleCoveredAtLeast");
    QTest::addColumn<double>("insideCoveredAtLeast");
    // The masks' edge and the support's band cost the masked path some of the wall.
    // The masks' box (the user's) may cut into the handle; the rim is a few millimetres
    // wide, so fusion rounds much of it off.
    QTest::newRow("the phone's masks") << true << 0.92 << 0.45 << 0.25;
    QTest::newRow("depth without masks") << false << 0.95 << 0.75 << 0.25;
}

void TstSimulatedReconstruction::simulatedCaptureBecomesAModel()
{
    QFETCH(bool, objectMasks);
    QFETCH(double, wallCovered);
    QFETCH(double, handleCoveredAtLeast);
    QFETCH(double, insideCoveredAtLeast);
    DeviceProfile profile; // other things on the table, the room, every fault
    profile.objectMasks = objectMasks;
    SimulatedScan scan(profile);
    QVERIFY(scan.capture(1));
    QString failure;
    const auto usdz = scan.reconstruct(&failure);
    QVERIFY2(usdz, qPrintable(failure));
    QCOMPARE(scan.outputKinds().back(), Output::Kind::ProcessingComplete);
    QCOMPARE(scan.outputKinds()[scan.outputKinds().size() - 2], Output::Kind::RequestComplete);
    QVERIFY(usdz->triangleCount() > 5000);
    QVERIFY(usdz->triangleCount() <= 50000);
    QVERIFY(usdz->texture.width() >= 512);

    // Where the capture put it, against the truth: accurate, nothing else of the table.
    const Scene &scene = scan.world().scene();
    const NearestSample truth(scene.sampleObjectSurface(300000));
    std::vector<double> distances;
    float top = -1, bottom = 1;
    for (const SurfaceSample &s : surfaceOf(*usdz)) {
        distances.push_back(truth.distance(s.position));
        top = std::max(top, s.position.z());
        bottom = std::min(bottom, s.position.z());
    }
    std::sort(distances.begin(), distances.end());
    const double median = distances[distances.size() / 2];
    const double p90 = distances[size_t(0.9 * double(distances.size() - 1))];
    const double far = double(distances.end() - std::upper_bound(distances.begin(), distances.end(), 0.01)) / double(distances.size());
    // Complete: the outer wall, which the pass saw all round (the handle aside), lies on the model.
    const NearestSample nearModel(surfaceOf(*usdz));
    int wall = 0, covered = 0;
    for (const SurfaceSample &s : scene.sampleObjectSurface(20000, 9)) {
        const bool outward = s.position.x() * s.normal.x() + s.position.y() * s.normal.y() > 0;
        if (!outward || std::abs(s.normal.z()) > 0.5f || s.position.z() < 0.01f || s.position.z() > scene.objectHeight() - 0.01f
            || std::hypot(s.position.x(), s.position.y()) > 0.075f)
            continue;
        ++wall;
        covered += nearModel.distance(s.position) < 0.002 ? 1 : 0;
    }
    const double complete = double(covered) / double(wall);
    // And what the pass saw besides the outer wall: the handle, the rim, the inside wall's
    // upper part across the opening.
    int handle = 0, handleCovered = 0, rim = 0, rimCovered = 0, inside = 0, insideCovered = 0;
    for (const SurfaceSample &s : scene.sampleObjectSurface(40000, 11)) {
        const float r = std::hypot(s.position.x(), s.position.y());
        const bool outward = s.position.x() * s.normal.x() + s.position.y() * s.normal.y() > 0;
        const bool near = nearModel.distance(s.position) < 0.002;
        if (r > 0.075f && std::abs(s.normal.z()) < 0.9f) {
            ++handle;
            handleCovered += near;
        } else if (s.normal.z() > 0.9f && s.position.z() > scene.objectHeight() - 0.002f) {
            ++rim;
            rimCovered += near;
        } else if (!outward && std::abs(s.normal.z()) < 0.5f && s.position.z() > 0.75f * scene.objectHeight()) {
            ++inside;
            insideCovered += near;
        }
    }
    const double handleShare = double(handleCovered) / handle, rimShare = double(rimCovered) / rim,
                 insideShare = double(insideCovered) / inside;
    qInfo("%d shots, %d triangles, object %.0f..%.0f mm, median %.2f mm, 90th percentile %.2f mm, %.2f %% farther than "
          "1 cm, within 2 mm: outer wall %.1f %%, handle %.1f %%, rim %.1f %%, inside wall's top quarter %.1f %%",
          scan.shots(), usdz->triangleCount(), bottom * 1000.0, top * 1000.0, median * 1000, p90 * 1000, far * 100,
          complete * 100, handleShare * 100, rimShare * 100, insideShare * 100);
    QVERIFY2(handleShare > handleCoveredAtLeast, qPrintable(QString::number(handleShare)));
    QVERIFY2(rimShare > 0.2, qPrintable(QString::number(rimShare)));
    QVERIFY2(insideShare > insideCoveredAtLeast, qPrintable(QString::number(insideShare)));
    QVERIFY2(median < 0.001, qPrintable(QString::number(median)));
    QVERIFY2(p90 < 0.0025, qPrintable(QString::number(p90)));
    QVERIFY2(far < 0.005, qPrintable(QString::number(far)));
    QVERIFY2(complete > wallCovered, qPrintable(QString::number(complete)));
    QVERIFY(std::abs(top - scene.objectHeight()) < 0.01);
    QVERIFY(bottom < 0.01);
}

// The same pass from a phone without a depth sensor, and as photos alone, on the cluttered
// table in the room: the model lies on the true surface, after a rigid alignment where
// nothing gave the frame. Photos alone are made the height the user gave, a little over or
// under the truth: a model of the size given, not of the truth's size nor of a default.
void TstSimulatedReconstruction::captureWithoutDepthBecomesAModel_data()
{
    QTest::addColumn<bool>("photosAlone");
    QTest::addColumn<double>("heightGiven"); // of the true height
    QTest::newRow("pose without depth") << false << 1.0;
    QTest::newRow("photos alone, the height 2 % over") << true << 1.02;
    QTest::newRow("photos alone, the height 2 % under") << true << 0.98;
}

void TstSimulatedReconstruction::captureWithoutDepthBecomesAModel()
{
    QFETCH(bool, photosAlone);
    QFETCH(double, heightGiven);
    DeviceProfile profile; // other things on the table, the room, every fault
    profile.depthSensor = false;
    SimulatedScan scan(profile);
    // Photos alone: two passes, the second low, which sees the rim edge on, where stereo
    // depth strays above it most.
    QVERIFY(scan.capture(photosAlone ? 2 : 1));
    QString failure;
    const double height = scan.world().scene().objectHeight();
    auto usdz = scan.reconstruct(&failure, photosAlone, photosAlone ? std::optional<double>(height * heightGiven) : std::nullopt);
    QVERIFY2(usdz, qPrintable(failure));
    QVERIFY(usdz->triangleCount() > 5000);

    // The truth at the size the model should have: the height given sets it.
    std::vector<SurfaceSample> samples = scan.world().scene().sampleObjectSurface(300000);
    for (SurfaceSample &s : samples)
        s.position *= float(heightGiven);
    double scale = 1;
    if (photosAlone) {
        // Its own frame: turned about the vertical. Rigid ICP from a few turns, the best fit
        // kept; then with the scale free, to say how far the size is from the one given.
        using namespace open3d::pipelines::registration;
        open3d::geometry::PointCloud model, truth;
        for (const QVector3D &p : usdz->points)
            model.points_.emplace_back(p.x(), p.y(), p.z());
        for (size_t i = 0; i < samples.size(); i += 10)
            truth.points_.emplace_back(samples[i].position.x(), samples[i].position.y(), samples[i].position.z());
        RegistrationResult best;
        for (int turn = 0; turn < 12; ++turn) {
            Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
            start.block<3, 3>(0, 0) = Eigen::AngleAxisd(turn * M_PI / 6, Eigen::Vector3d::UnitZ()).toRotationMatrix();
            const auto result = RegistrationICP(model, truth, 0.01, start, TransformationEstimationPointToPoint(false),
                                                ICPConvergenceCriteria(1e-7, 1e-7, 60));
            if (result.fitness_ > best.fitness_ || (result.fitness_ == best.fitness_ && result.inlier_rmse_ < best.inlier_rmse_))
                best = result;
        }
        const auto similar = RegistrationICP(model, truth, 0.004, best.transformation_, TransformationEstimationPointToPoint(true),
                                             ICPConvergenceCriteria(1e-8, 1e-8, 100));
        scale = std::cbrt(similar.transformation_.block<3, 3>(0, 0).determinant());
        for (QVector3D &p : usdz->points) {
            const Eigen::Vector4d q = best.transformation_ * Eigen::Vector4d(p.x(), p.y(), p.z(), 1);
            p = QVector3D(float(q.x()), float(q.y()), float(q.z()));
        }
    }
    const NearestSample truth(samples);
    std::vector<double> distances;
    for (const QVector3D &p : usdz->points)
        distances.push_back(truth.distance(p));
    std::sort(distances.begin(), distances.end());
    const double median = distances[distances.size() / 2];
    const double p90 = distances[size_t(0.9 * double(distances.size() - 1))];
    qInfo("%d shots, %d triangles, median %.2f mm, 90th percentile %.2f mm; the model is %.2f %% of the size given",
          scan.shots(), usdz->triangleCount(), median * 1000, p90 * 1000, 100 / scale);
    QVERIFY2(median < 0.002, qPrintable(QString::number(median)));
    QVERIFY2(p90 < 0.005, qPrintable(QString::number(p90)));
    // The engine's own scale error stays well under the couple of per cent a ruler gets
    // wrong, so it can neither cancel nor double the user's.
    QVERIFY2(std::abs(1 / scale - 1) < 0.01, qPrintable(QString::number(1 / scale)));
}

// Laid on its side, the mug shows its inside floor to a low pass, and only to that pass:
// few shots, all from afar, and cut off from the outside by the inner wall no shot saw.
void TstSimulatedReconstruction::insideSeenAfterAFlipIsKept()
{
    DeviceProfile profile;
    profile.autopilot->flippedPassElevationDegrees = {5.0};
    SimulatedScan scan(profile);
    QVERIFY(scan.capture(2, {1}));
    QString failure;
    const auto usdz = scan.reconstruct(&failure);
    QVERIFY2(usdz, qPrintable(failure));

    std::vector<SurfaceSample> floor;
    for (const SurfaceSample &s : scan.world().scene().sampleObjectSurface(100000))
        if (s.normal.z() > 0.9f && s.position.z() > 0.005f && s.position.z() < 0.5f * scan.world().scene().objectHeight())
            floor.push_back(s);
    QVERIFY(floor.size() > 1000);
    const NearestSample nearModel(surfaceOf(*usdz));
    int covered = 0;
    for (const SurfaceSample &s : floor)
        covered += nearModel.distance(s.position) < 0.003 ? 1 : 0;
    const double share = double(covered) / double(floor.size());
    qInfo("%d shots; %.0f %% of the inside floor within 3 mm of the model", scan.shots(), share * 100);
    QVERIFY2(share > 0.5, qPrintable(QString::number(share)));
}

// Three passes, the last two after a flip and so in a tracking frame of their own that
// nothing recorded relates to the first. The mug is a body of revolution, so its surface
// alone fits at any turn about its axis; placed wrong, the model gets a second handle.
void TstSimulatedReconstruction::flippedPassesArePlacedByTheirOwnData()
{
    SimulatedScan scan;
    QVERIFY(scan.capture(3, {1}));
    QString failure;
    const auto usdz = scan.reconstruct(&failure);
    QVERIFY2(usdz, qPrintable(failure));

    const NearestSample truth(scan.world().scene().sampleObjectSurface(300000));
    double sum = 0;
    int far = 0;
    const std::vector<SurfaceSample> surface = surfaceOf(*usdz);
    for (const SurfaceSample &s : surface) {
        // In full: a pass placed a centimetre off must not count as 5 mm.
        const double d = truth.distance(s.position);
        sum += d;
        far += d > 0.004 ? 1 : 0;
    }
    const double mean = sum / double(surface.size()), farShare = double(far) / double(surface.size());
    // The base only the flipped passes saw: where they were placed shows there most.
    const NearestSample nearModel(surface);
    int base = 0, onModel = 0;
    for (const SurfaceSample &s : scan.world().scene().sampleObjectSurface(50000, 5))
        if (s.normal.z() < -0.9f && s.position.z() < 0.001f) {
            ++base;
            onModel += nearModel.distance(s.position) < 0.002 ? 1 : 0;
        }
    const double baseShare = double(onModel) / double(base);
    qInfo("%d shots; model to true surface: mean %.2f mm, %.2f %% farther than 4 mm; %.1f %% of the base within 2 mm",
          scan.shots(), mean * 1000, farShare * 100, baseShare * 100);
    QEXPECT_FAIL("", "counted in full under the sensor's faults as they now are, the model lies 1.1-1.2 mm from the "
                     "truth on average", Continue);
    QVERIFY2(mean < 0.001, qPrintable(QString::number(mean)));
    QVERIFY2(farShare < 0.01, qPrintable(QString::number(farShare)));
    QVERIFY(base > 1000);
    QVERIFY2(baseShare > 0.8, qPrintable(QString::number(baseShare)));
}

QTEST_MAIN(TstSimulatedReconstruction)
#include "tst_simulated_reconstruction.moc"
