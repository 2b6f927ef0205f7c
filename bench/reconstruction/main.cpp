// Reconstruction benchmark: a simulated capture (sensor faults, clutter, the room and the
// hand's wobble on), reconstructed at reduced and medium detail; prints the time per
// stage, the total, the size of each model, its triangle count, its accuracy against the
// object's true surface (saying how the model was placed on it) and its texture's
// fidelity from held-out viewpoints.
//
// Every row runs several seeds (the sign of the depth scale's error, the drift, the
// box the user sets are each one draw of a seed) and prints the worst and the median;
// a goal holds when the worst meets it.
//
//   --seeds N          seeds 1..N (default 3); --seed N: that one only
//   --no-drift, --no-jitter, --no-depth-noise, --no-fixed-pattern, --no-mixed-pixels,
//   --no-scale-error   one sensor fault off, to see what it costs
//   --flipped-pass     three passes, the second after a flip
//   --no-depth         a phone without a depth sensor (pose, no depth)
//   --photos-alone     the photos only, with the height a user measured: run 2 % over
//                      and 2 % under
//   --object NAME      mug (default), vase (little texture) or cup (12 cm)
//   --studio           no clutter, no room, no wobble: what the old world was
//   --turntable        the photos alone of the object turned on a printed plate before a
//                      camera on a tripod (two turns), the room still behind it: photos
//                      placed, accuracy at the given height, the share of the model off the object
#include "BenchSupport.h"
#include "EventWait.h"
#include "Logging.h"
#include "MeshTopology.h"
#include "ReconstructionSession.h"
#include "SurfaceAccuracy.h"
#include "TextureFidelity.h"
#include "Scheduler.h"
#include "SimulatedCaptureSession.h"
#include "ShotCheckpoint.h"
#include "SimulatedWorld.h"
#include "TurntableCapture.h"
#include "Usdz.h"

#include <QCoreApplication>

#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

using namespace Photogrammetry;

namespace {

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

// Bytes of the package's texture: every entry after the layer.
qint64 textureBytes(const QString &path)
{
    QFile file(path);
    QString error;
    const auto entries = file.open(QIODevice::ReadOnly) ? Usdz::checkPackage(file.readAll(), &error) : std::nullopt;
    qint64 bytes = 0;
    for (size_t i = 1; entries && i < entries->size(); ++i)
        bytes += (*entries)[i].size;
    return bytes;
}

// The engine's lines on the scale it used, printed as they come.
class ScaleLines final : public LogSink {
public:
    void write(const LogRecord &record) override
    {
        if (record.message.startsWith(QLatin1String("Depth scale: ")) || record.message.startsWith(QLatin1String("Scale: ")))
            std::printf("engine: %s\n", qPrintable(record.message));
    }
};

} // namespace

// The goals of a row's kind of capture.
struct Goals {
    double seconds, meanMm, share, withinMm;
};
Goals goalsFor(const QStringList &arguments)
{
    if (arguments.contains(QStringLiteral("--photos-alone")) || arguments.contains(QStringLiteral("--turntable")))
        return {45, 1.5, 0, 0};
    if (arguments.contains(QStringLiteral("--no-depth")))
        return {45, 1.5, 0.90, 3};
    if (argumentAfter(arguments, QStringLiteral("--object")) == QLatin1String("vase"))
        return {20, 1.5, 0.90, 2};
    return {20, 1, 0.95, 2};
}

// What a run prints and the summary judges, per seed.
struct RunFigures {
    double seconds = 0, cpuSeconds = 0;
    double meanMm = 0, floatersShare = 0, within2mm = 0, within3mm = 0; // unaligned, or rigid at the given scale
    double scaleErrorPercent = 0, similarMeanMm = 0;                        // photos alone
    double reducedMb = 0, mediumMb = 0, psnr = 0;
    double placedShare = 1; // of the photos, where only photos are given
    double openEdges = 0;   // of the reduced model

    // Where a height was given: rigid at its scale, the similarity beside it.
    void setAtGivenScale(const SurfaceAccuracy::Report &rigid, const SurfaceAccuracy::Report &similar)
    {
        meanMm = rigid.toTruth.mean * 1000;
        floatersShare = rigid.toTruth.beyond1cm;
        within2mm = rigid.fromSeen.within2mm;
        within3mm = rigid.fromSeen.within3mm;
        scaleErrorPercent = (1.0 / similar.scale - 1.0) * 100;
        similarMeanMm = similar.toTruth.mean * 1000;
    }
};

struct RowOptions {
    QStringList arguments;
    QString folder;   // where captures are kept (one folder per seed)
    bool reuse = false;
};

// One capture at `seed`, reconstructed once per height factor (photos alone) or once.
// 0 on success; the figures of each reconstruction are appended to `runs`.
int runSeed(const RowOptions &options, quint32 seed, const std::vector<double> &heightFactors, std::vector<RunFigures> *runs)
{
    const QStringList &arguments = options.arguments;
    const QString folder = options.folder;
    const QString images = QDir(folder).filePath("Images");
    const QString snapshots = QDir(folder).filePath("Snapshots");
    const bool reuse = QFileInfo::exists(QDir(snapshots).filePath("shots"));
    QDir().mkpath(images);
    // The capture: autopilot passes around the standard object, faults on.
    ManualScheduler scheduler;
    DeviceProfile profile;
    profile.seed = seed;
    // --no-drift / --no-depth-noise turn one sensor fault off, to see what each costs.
    profile.poseDrift = !arguments.contains(QStringLiteral("--no-drift"));
    profile.depthNoise = !arguments.contains(QStringLiteral("--no-depth-noise"));
    // And the rest of the sensor's faults, each alone.
    profile.trackingJitter = !arguments.contains(QStringLiteral("--no-jitter"));
    profile.depthScaleError = !arguments.contains(QStringLiteral("--no-scale-error"));
    profile.mixedPixels = !arguments.contains(QStringLiteral("--no-mixed-pixels"));
    profile.fixedPatternNoise = !arguments.contains(QStringLiteral("--no-fixed-pattern"));
    const bool photosAlone = arguments.contains(QStringLiteral("--photos-alone"));
    profile.depthSensor = !photosAlone && !arguments.contains(QStringLiteral("--no-depth"));
    const QString objectName = argumentAfter(arguments, QStringLiteral("--object"), QStringLiteral("mug"));
    if (arguments.contains(QStringLiteral("--object"))) {
        const auto object = Scene::objectFromName(objectName);
        if (!object) {
            std::fprintf(stderr, "unknown object %s\n", qPrintable(objectName));
            return 1;
        }
        profile.scene.object = *object;
    }
    if (arguments.contains(QStringLiteral("--studio"))) {
        profile.scene.clutter = profile.scene.room = false;
        profile.autopilot->aimJitter = false;
        profile.correlatedDepthNoise = profile.mixedPixels = profile.depthScaleError = false;
    }
    auto world = std::make_shared<SimulatedWorld>(profile);
    auto capture = std::make_unique<SimulatedCaptureSession>(scheduler, world);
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
    // A reused capture keeps the frames' truth beside it.
    const QString framesFile = QDir(folder).filePath("tracking-frames.json");
    std::vector<QMatrix4x4> objectFromFrame;
    if (!reuse) {
        for (int f = 0; f < capture->trackingFrameCount(); ++f)
            objectFromFrame.push_back(capture->objectFromTrackingFrame(f));
        writeFrameTruth(framesFile, objectFromFrame);
        writeFrameTruth(QDir(folder).filePath("shot-truth.json"), capture->trueCameraToObject());
    } else {
        objectFromFrame = readFrameTruth(framesFile);
    }
    std::printf("tracking frames: %d (a pass after a flip is found again in a frame of its own)\n",
                int(objectFromFrame.size()));
    capture.reset();

    const std::vector<double> factors = photosAlone ? heightFactors : std::vector<double>{1.0};
    for (double heightFactor : factors) {
    RunFigures figures;
    const int result = [&]() -> int {
    // The reconstruction, timed from the stage outputs as they arrive.
    using Clock = std::chrono::steady_clock;
    const QString model = QDir(folder).filePath("model.usdz");
    const QString mediumModel = QDir(folder).filePath("model-medium.usdz");
    Logging logging(QStringLiteral("reconstruction-benchmark"), std::make_shared<ScaleLines>(), false);
    ReconstructionSessionFactory reconstruction(logging.logger(QStringLiteral("ReconstructionEngine")));
    if (profile.depthSensor)
        std::printf("the device's depth reads %+.2f %% off the true distance\n", (world->depthScale() - 1) * 100);
    // Photos alone: the height as a user measures it with a ruler, a little over or under.
    const double givenHeight = world->scene().objectHeight() * heightFactor;
    auto session = reconstruction.create(images, photosAlone ? Configuration{QString(), givenHeight} : Configuration{snapshots});
    OutputStream stream = session->outputs();
    struct Mark {
        ProcessingStage stage;
        Clock::time_point time;
        double cpu;
    };
    std::vector<Mark> stages;
    QString failure;
    bool ended = false, completed = false;
    auto started = Clock::now();
    double startedCpu = cpuSeconds();
    double reducedDone = 0, reducedCpu = 0; // from the start to the reduced model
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
            if (output->kind == Output::Kind::RequestComplete && !completed) {
                completed = true;
                stages.push_back({ProcessingStage::Other, Clock::now(), cpuSeconds()});
                reducedDone = std::chrono::duration<double>(Clock::now() - started).count();
                reducedCpu = cpuSeconds() - startedCpu;
            }
            read();
        });
    };
    read();
    started = Clock::now();
    startedCpu = cpuSeconds();
    // The reduced model first, timed as the app asks for it; the medium one after it from
    // the same prepared surface.
    session->process({Request::modelFile(model, Detail::Reduced), Request::modelFile(mediumModel, Detail::Medium)});
    waitUntil([&] { return ended; });
    const double total = std::chrono::duration<double>(Clock::now() - started).count();
    if (!completed) {
        std::fprintf(stderr, "reconstruction failed: %s\n", qPrintable(failure));
        return 1;
    }
    std::printf("reconstruction at reduced detail:\n");
    for (size_t i = 0; i + 1 < stages.size(); ++i)
        std::printf("  %-22s %6.2f s   (CPU %6.2f s)\n", qPrintable(stageName(stages[i].stage)),
                    std::chrono::duration<double>(stages[i + 1].time - stages[i].time).count(),
                    stages[i + 1].cpu - stages[i].cpu);
    const Goals goals = goalsFor(arguments);
    std::printf("  %-22s %6.2f s   (CPU %6.2f s; goal: under %.0f s)\n", "total", reducedDone, reducedCpu, goals.seconds);
    std::printf("  then the medium model   %6.2f s\n", total - reducedDone);
    figures.seconds = reducedDone;
    figures.cpuSeconds = reducedCpu;

    // Accuracy against the true surface. A model from a capture lies in the capture's first
    // tracking frame: the truth of that frame places it on the object, with no fitting.
    QString error;
    const auto usdz = Usdz::read(model, &error);
    if (!usdz) {
        std::fprintf(stderr, "the model cannot be read back: %s\n", qPrintable(error));
        return 1;
    }
    figures.openEdges = MeshTopology::of(*usdz).boundaryEdges;
    std::printf("reduced model: %d open edges (goal: none)\n", int(figures.openEdges));
    const SurfaceAccuracy::Mesh mesh = SurfaceAccuracy::captureFrameMesh(*usdz);
    const QMatrix4x4 objectFromModel = photosAlone ? QMatrix4x4() : objectFromFrame.front();
    std::vector<QVector3D> points;
    for (const QVector3D &p : mesh.points)
        points.push_back(objectFromModel.map(p));
    const std::vector<std::array<int, 3>> &triangles = mesh.triangles;
    const SceneMesh &truth = world->scene().objectMesh();
    const Scene &scene = world->scene();
    const std::vector<SurfaceSample> trueSurface = scene.sampleObjectSurface(100000);
    const std::vector<bool> seen = seenByShots(trueSurface, snapshots, scene, objectFromFrame);
    const double seenShare = double(std::count(seen.begin(), seen.end(), true)) / double(seen.size());
    std::printf("object: the %s, %.0f mm tall; the true surface the shots saw (by geometry): %.1f %% of it\n",
                qPrintable(objectName),
                scene.objectHeight() * 1000.0, seenShare * 100);

    QMatrix4x4 rigidOffsetRemoved; // model (object frame) to truth, by a rigid ICP
    if (!photosAlone) {
        const MeshDistance toTruth(truth.positions, truth.triangles);
        std::vector<double> forwardDistances;
        for (const QVector3D &p : sampleSurface(points, triangles, 100000))
            forwardDistances.push_back(toTruth.distance(p));
        const Summary forward = summarise(forwardDistances);
        const MeshDistance toModel(points, triangles);
        std::vector<double> backwardSeen;
        struct PartCount {
            int samples = 0, seen = 0, within2mm = 0;
        };
        std::map<std::string, PartCount> parts;
        for (size_t i = 0; i < trueSurface.size(); ++i) {
            PartCount &part = parts[surfacePart(trueSurface[i], scene)];
            ++part.samples;
            if (!seen[i])
                continue;
            backwardSeen.push_back(toModel.distance(trueSurface[i].position));
            ++part.seen;
            part.within2mm += backwardSeen.back() <= 0.002 ? 1 : 0;
        }
        const Summary backward = summarise(backwardSeen);
        figures.meanMm = forward.mean * 1000;
        figures.floatersShare = forward.beyond1cm;
        figures.within2mm = backward.within2mm;
        figures.within3mm = backward.within3mm;
        std::printf("unaligned (the model where the capture put it): mean %.2f mm, 95th percentile %.2f mm (goal: mean "
                    "under %.1f mm); floaters farther than 1 cm: %.2f %% of the model's area (goal: under 0.5 %%)\n",
                    forward.mean * 1000, forward.p95 * 1000, goals.meanMm, forward.beyond1cm * 100);
        std::printf("unaligned completeness, the seen true surface within 2 mm of the model: %.1f %%, "
                    "within 3 mm: %.1f %% (goal: %.0f %% within %.0f mm); mean %.2f mm\n",
                    backward.within2mm * 100, backward.within3mm * 100, goals.share * 100, goals.withinMm, backward.mean * 1000);
        std::printf("by part of the object: share of the surface, seen by some shot, and of that within 2 mm of the model\n");
        for (const auto &[name, part] : parts)
            std::printf("  %-24s %5.1f %%   seen %5.1f %%   within 2 mm %5.1f %%\n", name.c_str(),
                        100.0 * part.samples / double(trueSurface.size()), 100.0 * part.seen / double(part.samples),
                        part.seen ? 100.0 * part.within2mm / double(part.seen) : 0.0);
        // How much of that is one rigid offset of the whole model (the tracking frame's
        // drift and the detection's error) rather than shots disagreeing with each other.
        open3d::geometry::PointCloud source, target;
        for (const QVector3D &p : sampleSurface(points, triangles, 20000))
            source.points_.emplace_back(p.x(), p.y(), p.z());
        for (const SurfaceSample &t : scene.sampleObjectSurface(60000, 3))
            target.points_.emplace_back(t.position.x(), t.position.y(), t.position.z());
        const auto result = open3d::pipelines::registration::RegistrationICP(
            source, target, 0.01, Eigen::Matrix4d::Identity(),
            open3d::pipelines::registration::TransformationEstimationPointToPoint(),
            open3d::pipelines::registration::ICPConvergenceCriteria(1e-7, 1e-7, 50));
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                rigidOffsetRemoved(r, c) = float(result.transformation_(r, c));
        std::vector<double> d;
        for (const QVector3D &p : sampleSurface(points, triangles, 100000))
            d.push_back(toTruth.distance(rigidOffsetRemoved.map(p)));
        const Summary aligned = summarise(d);
        std::printf("after a rigid ICP alignment (an offset of %.2f mm, %.2f degrees taken out): mean %.2f mm, 95th "
                    "percentile %.2f mm\n",
                    rigidOffsetRemoved.column(3).toVector3D().length() * 1000.0,
                    Eigen::AngleAxisd(Eigen::Matrix3d(result.transformation_.block<3, 3>(0, 0))).angle() * 180 / M_PI,
                    aligned.mean * 1000, aligned.p95 * 1000);
    } else {
        // Its own frame: placed on the truth by a rigid alignment at the scale the given
        // height set; a similarity alignment then measures the scale's error.
        const SurfaceAccuracy::Report rigid = SurfaceAccuracy::afterRigidAlignment(*usdz, scene, seen);
        const SurfaceAccuracy::Report similar = SurfaceAccuracy::afterSimilarityAlignment(*usdz, scene, true, seen);
        std::printf("scale error, the user's height given %.1f mm: %+.2f %% (goal: under 3 %%)\n", givenHeight * 1000,
                    (1.0 / similar.scale - 1.0) * 100);
        std::printf("after a rigid alignment: mean %.2f mm, 95th percentile %.2f mm (goal: mean under 1.5 mm); floaters "
                    "farther than 1 cm %.2f %% of the model's area; the seen true surface within 2 mm %.1f %%, within 3 mm %.1f %%\n",
                    rigid.toTruth.mean * 1000, rigid.toTruth.p95 * 1000, rigid.toTruth.beyond1cm * 100,
                    rigid.fromSeen.within2mm * 100, rigid.fromSeen.within3mm * 100);
        std::printf("after a similarity alignment (scale free, for comparison): mean %.2f mm; the seen true surface within "
                    "2 mm %.1f %%, within 3 mm %.1f %%\n",
                    similar.toTruth.mean * 1000, similar.fromSeen.within2mm * 100, similar.fromSeen.within3mm * 100);
        figures.setAtGivenScale(rigid, similar);
        return 0;
    }
    world->scene().setFlips(0);
    const TextureFidelity fidelity(*world);
    const std::vector<QMatrix4x4> viewpoints = TextureFidelity::heldOutViewpoints(*world, 8);
    const QString renders = QDir::current().filePath(QStringLiteral("reconstruction-renders/seed-%1").arg(seed));
    QDir().mkpath(renders);
    for (const auto &[name, path, goal] : {std::tuple{"reduced", model, 5.0}, std::tuple{"medium", mediumModel, 10.0}}) {
        const auto written = Usdz::read(path, &error);
        if (!written) {
            std::fprintf(stderr, "the %s model cannot be read back: %s\n", name, qPrintable(error));
            return 1;
        }
        std::printf("%s model: %.2f MB (goal: under %.0f MB), texture %d x %d in %.2f MB, %d triangles, %d points, %d open "
                    "edges\n",
                    name, QFileInfo(path).size() / 1e6, goal, written->texture.width(), written->texture.height(),
                    textureBytes(path) / 1e6, written->triangleCount(), int(written->points.size()),
                    MeshTopology::of(*written).boundaryEdges);
        std::printf("  texture fidelity from %d held-out viewpoints against the noise-free truth (PSNR dB / SSIM):",
                    int(viewpoints.size()));
        double psnr = 0, ssim = 0, alignedPsnr = 0, alignedSsim = 0;
        for (size_t v = 0; v < viewpoints.size(); ++v) {
            const TextureFidelity::View view = fidelity.compare(*written, viewpoints[v], objectFromModel);
            psnr += view.psnr / double(viewpoints.size());
            ssim += view.ssim / double(viewpoints.size());
            std::printf(" %.1f/%.3f", view.psnr, view.ssim);
            if (v % 2 == 0)
                view.model.save(QDir(renders).filePath(QStringLiteral("%1-view%2.png").arg(QLatin1String(name)).arg(v)));
            // The same with the model's rigid offset (the tracking's drift when capture
            // began) taken out: what is left is the texture's own error.
            const TextureFidelity::View moved = fidelity.compare(*written, viewpoints[v], rigidOffsetRemoved * objectFromModel);
            alignedPsnr += moved.psnr / double(viewpoints.size());
            alignedSsim += moved.ssim / double(viewpoints.size());
        }
        std::printf("\n  mean PSNR %.2f dB, mean SSIM %.3f; with the model's rigid offset removed PSNR %.2f dB, SSIM %.3f\n",
                    psnr, ssim, alignedPsnr, alignedSsim);
        (std::string(name) == "reduced" ? figures.reducedMb : figures.mediumMb) = QFileInfo(path).size() / 1e6;
        if (std::string(name) == "reduced")
            figures.psnr = psnr;
    }
    std::printf("renders (model left, truth right): %s\n", qPrintable(renders));
    return 0;
    }();
    if (result != 0)
        return result;
    runs->push_back(figures);
    }
    return 0;
}

// The turntable row: the capture written as a folder of photos, reconstructed from the
// photos alone at the height a user measured, measured as the photos-alone rows are.
int runTurntable(const RowOptions &options, quint32 seed, const std::vector<double> &heightFactors, std::vector<RunFigures> *runs)
{
    TurntableCapture capture;
    // Each seed its own tripod: a little nearer or farther, higher or lower.
    capture.distance = 0.46 + 0.03 * double(seed % 3);
    capture.elevationDegrees = {16.0 + 2.0 * double(seed % 2), 36.0 + 2.0 * double(seed % 3)};
    const QString images = QDir(options.folder).filePath("Photos");
    QElapsedTimer clock;
    clock.start();
    QString error;
    if (!QFileInfo::exists(images) && !capture.write(images, &error)) {
        std::fprintf(stderr, "the turntable capture failed: %s\n", qPrintable(error));
        return 1;
    }
    const std::vector<TurntableCapture::Shot> shots = capture.shots();
    std::printf("capture: %d photos in %d turns on a turntable, the camera %.2f m from the object at %.0f and %.0f degrees "
                "(rendered in %.1f s)\n",
                int(shots.size()), int(capture.elevationDegrees.size()), capture.distance, capture.elevationDegrees[0],
                capture.elevationDegrees[1], clock.elapsed() / 1000.0);
    const Scene &scene = capture.scene;
    const std::vector<SurfaceSample> trueSurface = scene.sampleObjectSurface(100000);
    std::vector<QMatrix4x4> worldFromCameras;
    for (const TurntableCapture::Shot &shot : shots)
        worldFromCameras.push_back(scene.worldFromObject() * shot.cameraToObject);
    const std::vector<bool> seen = seenFromViewpoints(trueSurface, scene, worldFromCameras, SceneRenderer::intrinsics(QSize(512, 384)));
    for (const double heightFactor : heightFactors) {
        const double givenHeight = scene.objectHeight() * heightFactor;
        Configuration configuration{QString(), givenHeight};
        configuration.camerasDirectory = QDir(options.folder).filePath("cameras");
        QDir(configuration.camerasDirectory).removeRecursively();
        const QString model = QDir(options.folder).filePath("model.usdz");
        const TimedReconstruction run = reconstructTimed(images, configuration, model, Detail::Reduced);
        if (!run.completed) {
            std::fprintf(stderr, "reconstruction failed: %s\n", qPrintable(run.failure));
            return 1;
        }
        run.print("under 45 s");
        QFile transforms(QDir(configuration.camerasDirectory).filePath("transforms.json"));
        const int placed = transforms.open(QIODevice::ReadOnly)
            ? int(QJsonDocument::fromJson(transforms.readAll()).object().value("frames").toArray().size())
            : 0;
        const auto usdz = Usdz::read(model, &error);
        if (!usdz) {
            std::fprintf(stderr, "the model cannot be read back: %s\n", qPrintable(error));
            return 1;
        }
        const SurfaceAccuracy::Report rigid = SurfaceAccuracy::afterRigidAlignment(*usdz, scene, seen);
        const SurfaceAccuracy::Report similar = SurfaceAccuracy::afterSimilarityAlignment(*usdz, scene, true, seen);
        std::printf("photos placed: %d of %d (goal: all)\n", placed, int(shots.size()));
        std::printf("scale error, the user's height given %.1f mm: %+.2f %% (goal: under 3 %%)\n", givenHeight * 1000,
                    (1.0 / similar.scale - 1.0) * 100);
        std::printf("after a rigid alignment at the given scale: mean %.2f mm, 95th percentile %.2f mm (goal: mean under 1.5 mm); "
                    "the model off the object (farther than 1 cm) %.2f %% of its area (goal: under 0.5 %%); the seen true "
                    "surface within 2 mm %.1f %%, within 3 mm %.1f %%; %d triangles, %d open edges\n",
                    rigid.toTruth.mean * 1000, rigid.toTruth.p95 * 1000, rigid.toTruth.beyond1cm * 100,
                    rigid.fromSeen.within2mm * 100, rigid.fromSeen.within3mm * 100, usdz->triangleCount(),
                    MeshTopology::of(*usdz).boundaryEdges);
        RunFigures figures;
        figures.seconds = run.wallSeconds;
        figures.cpuSeconds = run.cpuSeconds;
        figures.setAtGivenScale(rigid, similar);
        figures.placedShare = double(placed) / double(shots.size());
        figures.openEdges = MeshTopology::of(*usdz).boundaryEdges;
        runs->push_back(figures);
    }
    return 0;
}

namespace {

// The worst of the runs by `worse` and the median, for one figure.
struct Spread {
    double worst = 0, median = 0;
};
Spread spreadOf(const std::vector<RunFigures> &runs, double RunFigures::*figure, bool higherIsWorse)
{
    std::vector<double> v;
    for (const RunFigures &r : runs)
        v.push_back(r.*figure);
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return {higherIsWorse ? v.back() : v.front(), median};
}

void printSpread(const char *label, Spread s, const char *unit, double scale, std::optional<double> goal, bool higherIsWorse)
{
    std::printf("  %-44s worst %8.2f%s  median %8.2f%s", label, s.worst * scale, unit, s.median * scale, unit);
    if (goal)
        std::printf("   goal %s %.2f%s: %s", higherIsWorse ? (*goal == 0 ? "at most" : "under") : "at least", *goal * scale, unit,
                    (higherIsWorse ? s.worst <= *goal : s.worst >= *goal) ? "met" : "NOT MET");
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // --capture DIR keeps each seed's simulated capture in DIR/seed-N and reuses it when it
    // is there, so a run can time the reconstruction alone.
    QTemporaryDir temp;
    RowOptions options;
    options.arguments = app.arguments();
    const QString captures = argumentAfter(options.arguments, QStringLiteral("--capture"), temp.path());
    const int seeds = std::max(1, argumentAfter(options.arguments, QStringLiteral("--seeds"), QStringLiteral("3")).toInt());
    const bool turntable = options.arguments.contains(QStringLiteral("--turntable"));
    const bool photosAlone = turntable || options.arguments.contains(QStringLiteral("--photos-alone"));
    // A user's ruler is a couple of per cent off either way; the model must not depend on which.
    const std::vector<double> heightFactors{1.02, 0.98};

    std::vector<RunFigures> runs;
    const int only = argumentAfter(options.arguments, QStringLiteral("--seed"), QStringLiteral("0")).toInt();
    for (int seed = only > 0 ? only : 1; seed <= (only > 0 ? only : seeds); ++seed) {
        std::printf("=== seed %d ===\n", seed);
        std::fflush(stdout);
        options.folder = QDir(captures).filePath(QStringLiteral("seed-%1").arg(seed));
        if (const int failed = turntable ? runTurntable(options, quint32(seed), heightFactors, &runs)
                                         : runSeed(options, quint32(seed), heightFactors, &runs))
            return failed;
        std::fflush(stdout);
    }

    // The goals of this kind of capture, judged on the worst run.
    const Goals goals = goalsFor(options.arguments);
    std::printf("=== summary over %d seeds%s: %zu runs ===\n", only > 0 ? 1 : seeds,
                photosAlone ? ", each with the height given 2 % over and 2 % under" : "", runs.size());
    printSpread("time to the reduced model", spreadOf(runs, &RunFigures::seconds, true), " s", 1, goals.seconds, true);
    printSpread("CPU time to the reduced model", spreadOf(runs, &RunFigures::cpuSeconds, true), " s", 1, std::nullopt, true);
    printSpread(photosAlone ? "mean, rigid at the given scale" : "mean, unaligned", spreadOf(runs, &RunFigures::meanMm, true),
                " mm", 1, goals.meanMm, true);
    printSpread("floaters farther than 1 cm (of the area)", spreadOf(runs, &RunFigures::floatersShare, true), " %", 100,
                0.005, true);
    printSpread("open edges of the reduced model", spreadOf(runs, &RunFigures::openEdges, true), "", 1, 0.0, true);
    const bool threeMm = goals.withinMm == 3;
    printSpread(threeMm ? "seen true surface within 3 mm" : "seen true surface within 2 mm",
                spreadOf(runs, threeMm ? &RunFigures::within3mm : &RunFigures::within2mm, false), " %", 100,
                photosAlone ? std::nullopt : std::optional<double>(goals.share), false);
    if (turntable)
        printSpread("photos placed", spreadOf(runs, &RunFigures::placedShare, false), " %", 100, 1.0, false);
    if (photosAlone) {
        std::vector<RunFigures> magnitudes = runs;
        for (RunFigures &r : magnitudes)
            r.scaleErrorPercent = std::abs(r.scaleErrorPercent);
        printSpread("scale error (magnitude)", spreadOf(magnitudes, &RunFigures::scaleErrorPercent, true), " %", 1, 3.0, true);
        printSpread("mean after a similarity (scale free)", spreadOf(runs, &RunFigures::similarMeanMm, true), " mm", 1,
                    std::nullopt, true);
    } else {
        printSpread("reduced model size", spreadOf(runs, &RunFigures::reducedMb, true), " MB", 1, 5.0, true);
        printSpread("medium model size", spreadOf(runs, &RunFigures::mediumMb, true), " MB", 1, 10.0, true);
        printSpread("texture PSNR, reduced", spreadOf(runs, &RunFigures::psnr, false), " dB", 1, std::nullopt, false);
    }
    return 0;
}
