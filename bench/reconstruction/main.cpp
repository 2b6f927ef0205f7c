// Reconstruction benchmark: a simulated capture of the standard object (sensor faults on),
// reconstructed at reduced and medium detail; prints the time per stage, the total, the
// size of each model, its triangle count, its accuracy against the object's true surface
// and its texture's fidelity from held-out viewpoints.
#include "ReconstructionSession.h"
#include "TextureFidelity.h"
#include "Scheduler.h"
#include "SimulatedCaptureSession.h"
#include "ShotCheckpoint.h"
#include "SimulatedWorld.h"
#include "Usdz.h"

#include <QCoreApplication>

#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <tuple>
#include <unordered_map>

using namespace Photogrammetry;

namespace {

QVector3D closestOnTriangle(const QVector3D &p, const QVector3D &a, const QVector3D &b, const QVector3D &c)
{
    // Ericson, Real-Time Collision Detection, 5.1.5.
    const QVector3D ab = b - a, ac = c - a, ap = p - a;
    const float d1 = QVector3D::dotProduct(ab, ap), d2 = QVector3D::dotProduct(ac, ap);
    if (d1 <= 0 && d2 <= 0)
        return a;
    const QVector3D bp = p - b;
    const float d3 = QVector3D::dotProduct(ab, bp), d4 = QVector3D::dotProduct(ac, bp);
    if (d3 >= 0 && d4 <= d3)
        return b;
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0)
        return a + ab * (d1 / (d1 - d3));
    const QVector3D cp = p - c;
    const float d5 = QVector3D::dotProduct(ab, cp), d6 = QVector3D::dotProduct(ac, cp);
    if (d6 >= 0 && d5 <= d6)
        return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0)
        return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const float denom = 1.0f / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

// Distance from a point to a triangle mesh, through a uniform grid of triangles.
class MeshDistance {
public:
    MeshDistance(std::vector<QVector3D> points, std::vector<std::array<int, 3>> triangles)
        : points_(std::move(points)), triangles_(std::move(triangles))
    {
        for (int t = 0; t < int(triangles_.size()); ++t) {
            QVector3D lo = points_[size_t(triangles_[size_t(t)][0])], hi = lo;
            for (int k = 1; k < 3; ++k) {
                const QVector3D &p = points_[size_t(triangles_[size_t(t)][k])];
                for (int i = 0; i < 3; ++i) {
                    lo[i] = std::min(lo[i], p[i]);
                    hi[i] = std::max(hi[i], p[i]);
                }
            }
            for (int x = cell(lo.x()); x <= cell(hi.x()); ++x)
                for (int y = cell(lo.y()); y <= cell(hi.y()); ++y)
                    for (int z = cell(lo.z()); z <= cell(hi.z()); ++z)
                        cells_[key(x, y, z)].push_back(t);
        }
    }

    // Searches rings of cells until the nearest triangle found is nearer than the ring.
    double distance(const QVector3D &p, double limit = 0.05) const
    {
        const int cx = cell(p.x()), cy = cell(p.y()), cz = cell(p.z());
        double best = std::numeric_limits<double>::infinity();
        for (int ring = 0; ring * kCell <= limit + kCell; ++ring) {
            for (int x = cx - ring; x <= cx + ring; ++x)
                for (int y = cy - ring; y <= cy + ring; ++y)
                    for (int z = cz - ring; z <= cz + ring; ++z) {
                        if (std::max({std::abs(x - cx), std::abs(y - cy), std::abs(z - cz)}) != ring)
                            continue;
                        const auto it = cells_.find(key(x, y, z));
                        if (it == cells_.end())
                            continue;
                        for (int t : it->second) {
                            const auto &tri = triangles_[size_t(t)];
                            const QVector3D q = closestOnTriangle(p, points_[size_t(tri[0])], points_[size_t(tri[1])],
                                                                  points_[size_t(tri[2])]);
                            best = std::min(best, double((q - p).length()));
                        }
                    }
            if (best <= ring * kCell)
                break;
        }
        return std::min(best, limit);
    }

private:
    static constexpr double kCell = 0.005;
    static int cell(double v) { return int(std::floor(v / kCell)); }
    static qint64 key(int x, int y, int z)
    {
        return (qint64(x + 100000) << 40) | (qint64(y + 100000) << 20) | qint64(z + 100000);
    }
    std::vector<QVector3D> points_;
    std::vector<std::array<int, 3>> triangles_;
    std::unordered_map<qint64, std::vector<int>> cells_;
};

std::vector<QVector3D> sampleSurface(const std::vector<QVector3D> &points, const std::vector<std::array<int, 3>> &triangles,
                                     int count)
{
    std::vector<double> cumulative;
    double total = 0;
    for (const auto &t : triangles) {
        total += 0.5 * double(QVector3D::crossProduct(points[size_t(t[1])] - points[size_t(t[0])],
                                                      points[size_t(t[2])] - points[size_t(t[0])]).length());
        cumulative.push_back(total);
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<QVector3D> samples;
    for (int k = 0; k < count; ++k) {
        const size_t index = size_t(std::lower_bound(cumulative.begin(), cumulative.end(), uniform(random) * total)
                                    - cumulative.begin());
        const auto &t = triangles[std::min(index, triangles.size() - 1)];
        float u = float(uniform(random)), v = float(uniform(random));
        if (u + v > 1) {
            u = 1 - u;
            v = 1 - v;
        }
        const QVector3D &a = points[size_t(t[0])], &b = points[size_t(t[1])], &c = points[size_t(t[2])];
        samples.push_back(a + (b - a) * u + (c - a) * v);
    }
    return samples;
}

// Which true surface samples some shot's depth sensor measured: facing the camera, inside
// the object's mask and where the measured depth agrees. What no shot saw (the inside
// below the rim's shadow, the base standing on the table) no reconstruction can recover.
// `objectFromFrame` is the simulator's truth for each tracking frame of the capture.
std::vector<bool> observedByShots(const std::vector<SurfaceSample> &samples, const QString &snapshots,
                                  const std::vector<QMatrix4x4> &objectFromFrame)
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
        const QMatrix4x4 cameraToObject = objectFromFrame.at(size_t(shot.trackingFrame)) * shot.cameraToObject;
        const QMatrix4x4 objectToCamera = cameraToObject.inverted();
        const QVector3D eye = cameraToObject.column(3).toVector3D();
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

struct Summary {
    double mean = 0, p95 = 0, within2mm = 0;
};

Summary summarise(std::vector<double> d)
{
    Summary s;
    std::sort(d.begin(), d.end());
    for (double v : d) {
        s.mean += v / double(d.size());
        s.within2mm += v <= 0.002 ? 1.0 / double(d.size()) : 0;
    }
    s.p95 = d[size_t(0.95 * double(d.size() - 1))];
    return s;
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
// passes the second follows a flip, as the app's review sheet offers: the session finds the
// object again and puts that pass in a tracking frame of its own.
int captureStandardObject(ManualScheduler &scheduler, SimulatedCaptureSession &capture, const QString &images,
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
        if (pass == 1 && passes == 3) {
            capture.beginNewScanPassAfterFlip();
            for (double t = 0; t < 10 && !capture.startDetecting(); t += 0.25)
                run(0.25);
            capture.startCapturing();
        } else if (pass > 0) {
            capture.beginNewScanPass();
        }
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
    std::vector<QMatrix4x4> objectFromFrame;
    const QString framesFile = QDir(folder).filePath("tracking-frames.json");
    if (!reuse) {
        QJsonArray frames;
        for (int f = 0; f < capture->trackingFrameCount(); ++f) {
            objectFromFrame.push_back(capture->objectFromTrackingFrame(f));
            QJsonArray m;
            for (int i = 0; i < 16; ++i)
                m.append(double(objectFromFrame.back().constData()[i]));
            frames.append(m);
        }
        QFile out(framesFile);
        if (out.open(QIODevice::WriteOnly))
            out.write(QJsonDocument(frames).toJson());
    } else {
        QFile in(framesFile);
        in.open(QIODevice::ReadOnly);
        for (const QJsonValue &frame : QJsonDocument::fromJson(in.readAll()).array()) {
            float values[16];
            for (int i = 0; i < 16; ++i)
                values[i] = float(frame.toArray().at(i).toDouble());
            objectFromFrame.push_back(QMatrix4x4(values).transposed());
        }
        if (objectFromFrame.empty())
            objectFromFrame.push_back(QMatrix4x4());
    }
    std::printf("tracking frames: %d (a pass after a flip is found again in a frame of its own)\n",
                int(objectFromFrame.size()));
    capture.reset();

    // The reconstruction, timed from the stage outputs as they arrive.
    using Clock = std::chrono::steady_clock;
    const QString model = QDir(folder).filePath("model.usdz");
    const QString mediumModel = QDir(folder).filePath("model-medium.usdz");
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
    std::printf("  %-22s %6.2f s   (CPU %6.2f s; goal: under 20 s)\n", "total", reducedDone, reducedCpu);
    std::printf("  then the medium model   %6.2f s\n", total - reducedDone);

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
    const std::vector<bool> observed = observedByShots(trueSurface, snapshots, objectFromFrame);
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
    QMatrix4x4 rigidOffsetRemoved;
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
        QMatrix4x4 &m = rigidOffsetRemoved;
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
    world->scene().setFlips(0);
    const TextureFidelity fidelity(*world);
    const std::vector<QMatrix4x4> viewpoints = TextureFidelity::heldOutViewpoints(*world, 8);
    const QString renders = QDir::current().filePath(QStringLiteral("reconstruction-renders"));
    QDir().mkpath(renders);
    for (const auto &[name, path, goal] : {std::tuple{"reduced", model, 5.0}, std::tuple{"medium", mediumModel, 10.0}}) {
        const auto written = Usdz::read(path, &error);
        if (!written) {
            std::fprintf(stderr, "the %s model cannot be read back: %s\n", name, qPrintable(error));
            return 1;
        }
        std::printf("%s model: %.2f MB (goal: under %.0f MB), texture %d x %d in %.2f MB, %d triangles, %d points\n", name,
                    QFileInfo(path).size() / 1e6, goal, written->texture.width(), written->texture.height(),
                    textureBytes(path) / 1e6, written->triangleCount(), int(written->points.size()));
        std::printf("  texture fidelity from %d held-out viewpoints against the noise-free truth (PSNR dB / SSIM):",
                    int(viewpoints.size()));
        double psnr = 0, ssim = 0, alignedPsnr = 0, alignedSsim = 0;
        for (size_t v = 0; v < viewpoints.size(); ++v) {
            const TextureFidelity::View view = fidelity.compare(*written, viewpoints[v]);
            psnr += view.psnr / double(viewpoints.size());
            ssim += view.ssim / double(viewpoints.size());
            std::printf(" %.1f/%.3f", view.psnr, view.ssim);
            if (v % 2 == 0)
                view.model.save(QDir(renders).filePath(QStringLiteral("%1-view%2.png").arg(QLatin1String(name)).arg(v)));
            // The same with the model's rigid offset (the tracking's drift when capture
            // began) taken out: what is left is the texture's own error.
            const TextureFidelity::View moved = fidelity.compare(*written, viewpoints[v], rigidOffsetRemoved);
            alignedPsnr += moved.psnr / double(viewpoints.size());
            alignedSsim += moved.ssim / double(viewpoints.size());
        }
        std::printf("\n  mean PSNR %.2f dB, mean SSIM %.3f; with the model's rigid offset removed PSNR %.2f dB, SSIM %.3f\n",
                    psnr, ssim, alignedPsnr, alignedSsim);
    }
    std::printf("renders (model left, truth right): %s\n", qPrintable(renders));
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
