// Reconstruction benchmark: a simulated capture of the standard object (sensor faults on),
// reconstructed at reduced detail; prints the time per stage, the total, the triangle
// count and the accuracy against the object's true surface.
#include "ReconstructionSession.h"
#include "Scheduler.h"
#include "SimulatedCaptureSession.h"
#include "ShotCheckpoint.h"
#include "SimulatedWorld.h"
#include "SurfaceAccuracy.h"
#include "Usdz.h"

#include <QCoreApplication>

#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <unordered_map>

using namespace Photogrammetry;
using namespace SurfaceAccuracy;

namespace {

// Which true surface samples some shot's depth sensor measured: facing the camera, inside
// the object's mask and where the measured depth agrees. What no shot saw (the inside
// below the rim's shadow, the base standing on the table) no reconstruction can recover.
std::vector<bool> observedByShots(const std::vector<SurfaceSample> &samples, const QString &snapshots)
{
    std::vector<bool> observed(samples.size(), false);
    QString error;
    const auto checkpoints = ShotCheckpoint::readAll(snapshots, &error);
    if (!checkpoints)
        return observed;
    for (const ShotCheckpoint &shot : *checkpoints) {
        const auto depth = shot.readDepth(snapshots, &error);
        const QImage mask = shot.readMask(snapshots);
        if (!depth || mask.isNull())
            continue;
        const QMatrix4x4 objectToCamera = shot.cameraToObject.inverted();
        const QVector3D eye = shot.cameraToObject.column(3).toVector3D();
        const CameraIntrinsics &k = shot.depthIntrinsics;
        for (size_t i = 0; i < samples.size(); ++i) {
            if (observed[i] || QVector3D::dotProduct(samples[i].normal, (eye - samples[i].position).normalized()) < 0.1f)
                continue;
            const QVector3D p = objectToCamera.map(samples[i].position);
            if (p.z() <= 0.01f)
                continue;
            const int u = int(k.fx * p.x() / p.z() + k.cx), v = int(k.fy * p.y() / p.z() + k.cy);
            if (u < 0 || v < 0 || u >= depth->width || v >= depth->height || mask.constScanLine(v)[u] <= 127)
                continue;
            const float measured = depth->at(u, v);
            observed[i] = measured > 0 && std::abs(measured - p.z()) < 0.005f;
        }
    }
    return observed;
}

// Where on the object a true surface sample lies, to show which parts the shots missed.
const char *surfacePart(const SurfaceSample &s, const Scene &scene)
{
    const double r = std::hypot(s.position.x(), s.position.y());
    const bool facesAxis = s.position.x() * s.normal.x() + s.position.y() * s.normal.y() < 0;
    if (s.position.z() < 0.001f)
        return "base";
    if (s.normal.z() > 0.9f)
        return s.position.z() < 0.5f * scene.objectHeight() ? "inside floor" : "rim";
    if (r > 0.075)
        return "handle";
    if (facesAxis)
        return s.position.z() < 0.5f * scene.objectHeight() ? "inside wall, lower half" : "inside wall, upper half";
    return "outside wall";
}

// CPU seconds of the whole process: on a shared machine wall time says little alone.
double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

const char *stageName(ProcessingStage stage)
{
    switch (stage) {
    case ProcessingStage::PreProcessing: return "preProcessing";
    case ProcessingStage::ImageAlignment: return "imageAlignment";
    case ProcessingStage::PointCloudGeneration: return "pointCloudGeneration";
    case ProcessingStage::MeshGeneration: return "meshGeneration";
    case ProcessingStage::Optimization: return "optimization";
    case ProcessingStage::TextureMapping: return "textureMapping";
    case ProcessingStage::Other: return "other";
    }
    return "other";
}

// Autopilot passes around the object, then finish; the number of shots, or -1. With three
// passes the second follows a flip, as the app's review sheet offers.
int captureStandardObject(ManualScheduler &scheduler, ObjectCapture::Session &capture, const QString &images,
                          const QString &snapshots, int passes)
{
    capture.start(images, ObjectCapture::Configuration{snapshots, true});
    auto run = [&](double seconds) {
        for (double t = 0; t < seconds; t += 0.1) {
            scheduler.advanceSeconds(0.1);
            QCoreApplication::processEvents();
        }
    };
    run(1.0);
    if (!capture.startDetecting()) {
        std::fprintf(stderr, "the simulated capture cannot start detecting\n");
        return -1;
    }
    capture.startCapturing();
    for (int pass = 0; pass < passes; ++pass) {
        if (pass == 1 && passes == 3)
            capture.beginNewScanPassAfterFlip();
        else if (pass > 0)
            capture.beginNewScanPass();
        for (double t = 0; t < 90 && !capture.userCompletedScanPass(); t += 0.5)
            run(0.5);
        if (!capture.userCompletedScanPass()) {
            std::fprintf(stderr, "pass %d did not complete\n", pass + 1);
            return -1;
        }
    }
    capture.finish();
    // Shots are written on worker threads; completion waits for them.
    QElapsedTimer writing;
    writing.start();
    while (capture.state().kind != ObjectCapture::CaptureState::Kind::completed && writing.elapsed() < 300000) {
        scheduler.runDue();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    if (capture.state().kind != ObjectCapture::CaptureState::Kind::completed) {
        std::fprintf(stderr, "the simulated capture did not complete\n");
        return -1;
    }
    return capture.numberOfShotsTaken();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // --capture DIR keeps the simulated capture in DIR and reuses it when it is there, so
    // a run can time the reconstruction alone.
    QTemporaryDir temp;
    QString folder = temp.path();
    const QStringList arguments = app.arguments();
    if (const int at = int(arguments.indexOf(QStringLiteral("--capture"))); at >= 0 && at + 1 < arguments.size())
        folder = arguments[at + 1];
    const QString images = QDir(folder).filePath("Images");
    const QString snapshots = QDir(folder).filePath("Snapshots");
    const bool reuse = QFileInfo::exists(QDir(snapshots).filePath("shots"));
    QDir().mkpath(images);

    // The capture: autopilot passes around the standard object, faults on.
    ManualScheduler scheduler;
    DeviceProfile profile;
    // --no-drift / --no-depth-noise turn one sensor fault off, to see what each costs.
    profile.poseDrift = !arguments.contains(QStringLiteral("--no-drift"));
    profile.depthNoise = !arguments.contains(QStringLiteral("--no-depth-noise"));
    auto world = std::make_shared<SimulatedWorld>(profile);
    SimulatedCaptureSessionFactory factory(scheduler, world);
    auto capture = factory.create();
    QElapsedTimer captureClock;
    captureClock.start();
    if (!reuse) {
        // --flipped-pass: three passes, the second after flipping the object, as a careful
        // user takes them in the app (about 130 shots); by default two passes (about 80).
        const int passes = arguments.contains(QStringLiteral("--flipped-pass")) ? 3 : 2;
        const int shots = captureStandardObject(scheduler, *capture, images, snapshots, passes);
        if (shots < 0)
            return 1;
        std::printf("capture: %d shots in %d passes (simulated in %.1f s)\n", shots, passes, captureClock.elapsed() / 1000.0);
    } else {
        std::printf("capture: %d shots reused from %s\n", int(QDir(images).entryList(QDir::Files).size()), qPrintable(folder));
    }
    capture.reset();

    // The reconstruction, timed from the stage outputs as they arrive.
    using Clock = std::chrono::steady_clock;
    const QString model = QDir(folder).filePath("model.usdz");
    ReconstructionSessionFactory reconstruction;
    auto session = reconstruction.create(images, Configuration{snapshots});
    OutputStream stream = session->outputs();
    struct Mark {
        ProcessingStage stage;
        Clock::time_point time;
        double cpu;
    };
    std::vector<Mark> stages;
    QString failure;
    bool ended = false, completed = false;
    QObject context;
    std::function<void()> read = [&] {
        stream.next(&context, [&](OutputStream::Item item) {
            const auto *output = std::get_if<Output>(&item);
            if (!output) {
                ended = true;
                return;
            }
            if (output->kind == Output::Kind::RequestProgressInfo && output->info.processingStage
                && (stages.empty() || stages.back().stage != *output->info.processingStage))
                stages.push_back({*output->info.processingStage, Clock::now(), cpuSeconds()});
            if (output->kind == Output::Kind::RequestError)
                failure = output->error;
            if (output->kind == Output::Kind::RequestComplete) {
                completed = true;
                stages.push_back({ProcessingStage::Other, Clock::now(), cpuSeconds()});
            }
            read();
        });
    };
    read();
    const auto started = Clock::now();
    const double startedCpu = cpuSeconds();
    session->process({Request::modelFile(model, Detail::Reduced)});
    while (!ended)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const double total = std::chrono::duration<double>(Clock::now() - started).count();
    if (!completed) {
        std::fprintf(stderr, "reconstruction failed: %s\n", qPrintable(failure));
        return 1;
    }
    std::printf("reconstruction at reduced detail:\n");
    for (size_t i = 0; i + 1 < stages.size(); ++i)
        std::printf("  %-22s %6.2f s   (CPU %6.2f s)\n", stageName(stages[i].stage),
                    std::chrono::duration<double>(stages[i + 1].time - stages[i].time).count(),
                    stages[i + 1].cpu - stages[i].cpu);
    std::printf("  %-22s %6.2f s   (CPU %6.2f s; goal: under 20 s)\n", "total", total, cpuSeconds() - startedCpu);

    // Accuracy against the true surface, both in the object frame.
    QString error;
    const auto usdz = Usdz::read(model, &error);
    if (!usdz) {
        std::fprintf(stderr, "the model cannot be read back: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<QVector3D> points;
    for (const QVector3D &p : usdz->points)
        points.emplace_back(p.x(), -p.z(), p.y()); // Y up back to the capture's Z up
    std::vector<std::array<int, 3>> triangles;
    for (size_t i = 0; i + 2 < usdz->faceVertexIndices.size(); i += 3)
        triangles.push_back({usdz->faceVertexIndices[i], usdz->faceVertexIndices[i + 1], usdz->faceVertexIndices[i + 2]});
    const SceneMesh &truth = world->scene().objectMesh();

    const MeshDistance toTruth(truth.positions, truth.triangles);
    std::vector<double> reconstructedToTrue;
    for (const QVector3D &p : sampleSurface(points, triangles, 100000))
        reconstructedToTrue.push_back(toTruth.distance(p));
    const Summary forward = summarise(reconstructedToTrue);

    const MeshDistance toModel(points, triangles);
    const std::vector<SurfaceSample> trueSurface = world->scene().sampleObjectSurface(100000);
    const std::vector<bool> observed = observedByShots(trueSurface, snapshots);
    std::vector<double> trueToReconstructed, observedToReconstructed;
    for (size_t i = 0; i < trueSurface.size(); ++i) {
        trueToReconstructed.push_back(toModel.distance(trueSurface[i].position));
        if (observed[i])
            observedToReconstructed.push_back(trueToReconstructed.back());
    }
    const Summary backward = summarise(trueToReconstructed);
    struct PartCount {
        int samples = 0, observed = 0, within2mm = 0;
    };
    std::map<std::string, PartCount> parts;
    for (size_t i = 0; i < trueSurface.size(); ++i) {
        PartCount &part = parts[surfacePart(trueSurface[i], world->scene())];
        ++part.samples;
        part.observed += observed[i] ? 1 : 0;
        part.within2mm += observed[i] && trueToReconstructed[i] <= 0.002 ? 1 : 0;
    }
    const Summary backwardObserved = summarise(observedToReconstructed);

    // How much of the error is one rigid offset of the whole model (the drift the tracked
    // frame had when capture began) rather than shots disagreeing with each other.
    Summary aligned;
    {
        open3d::geometry::PointCloud source, target;
        for (const QVector3D &p : sampleSurface(points, triangles, 20000))
            source.points_.emplace_back(p.x(), p.y(), p.z());
        for (const SurfaceSample &t : world->scene().sampleObjectSurface(60000, 3))
            target.points_.emplace_back(t.position.x(), t.position.y(), t.position.z());
        const auto result = open3d::pipelines::registration::RegistrationICP(
            source, target, 0.01, Eigen::Matrix4d::Identity(),
            open3d::pipelines::registration::TransformationEstimationPointToPoint(),
            open3d::pipelines::registration::ICPConvergenceCriteria(1e-7, 1e-7, 50));
        QMatrix4x4 m;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m(r, c) = float(result.transformation_(r, c));
        std::vector<double> d;
        for (const QVector3D &p : sampleSurface(points, triangles, 100000))
            d.push_back(toTruth.distance(m.map(p)));
        aligned = summarise(d);
        std::printf("rigid offset of the model: %.2f mm, %.2f degrees\n", m.column(3).toVector3D().length() * 1000.0,
                    Eigen::AngleAxisd(Eigen::Matrix3d(result.transformation_.block<3, 3>(0, 0))).angle() * 180 / M_PI);
    }
    std::printf("model: %d triangles, %d points, texture %d x %d, %.1f MB\n", usdz->triangleCount(), int(points.size()),
                usdz->texture.width(), usdz->texture.height(), QFileInfo(model).size() / 1e6);
    std::printf("object: %.0f mm tall\n", world->scene().objectHeight() * 1000.0);
    std::printf("accuracy, reconstructed surface to true surface: mean %.2f mm, 95th percentile %.2f mm (goal: mean under 1 mm)\n",
                forward.mean * 1000, forward.p95 * 1000);
    std::printf("accuracy after removing that rigid offset: mean %.2f mm, 95th percentile %.2f mm\n", aligned.mean * 1000,
                aligned.p95 * 1000);
    std::printf("completeness, the true surface the shots measured (%.1f %% of it) within 2 mm of the model: %.1f %% (goal: 95 %%); "
                "mean %.2f mm, 95th percentile %.2f mm\n",
                100.0 * double(observedToReconstructed.size()) / double(trueSurface.size()), backwardObserved.within2mm * 100,
                backwardObserved.mean * 1000, backwardObserved.p95 * 1000);
    std::printf("completeness, the whole true surface within 2 mm of the model: %.1f %%; mean %.2f mm, 95th percentile %.2f mm\n",
                backward.within2mm * 100, backward.mean * 1000, backward.p95 * 1000);
    std::printf("by part of the object: share of the surface, measured by some shot, and of that within 2 mm of the model\n");
    for (const auto &[name, part] : parts)
        std::printf("  %-24s %5.1f %%   measured %5.1f %%   within 2 mm %5.1f %%\n", name.c_str(),
                    100.0 * part.samples / double(trueSurface.size()), 100.0 * part.observed / double(part.samples),
                    part.observed ? 100.0 * part.within2mm / double(part.observed) : 0.0);
    return 0;
}
