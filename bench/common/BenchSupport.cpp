/*
 * Supports the benchmarks in three ways: it measures distances to a mesh, drives a simulated
 * capture, and times a reconstruction. Surface samples are checked against the shots or against
 * exact renders to find which of them a camera could see, so that a model is judged only on those.
 * The frame matrices written beside a capture link the two halves: they place each shot in object
 * coordinates when the capture is measured later. Capturing mixes simulated time, which the
 * scheduler advances, with real time, which the waits use.
 */
#include "BenchSupport.h"
#include "EventWait.h"

#include "ObjectCaptureSession.h"
#include "ReconstructionSession.h"
#include "SceneRenderer.h"
#include "Scheduler.h"
#include "ShotCheckpoint.h"
#include "SimulatedCaptureSession.h"
#include "SimulatedTake.h"
#include "SimulatedWorld.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>

using namespace Photogrammetry;

// Tries the regions in turn: corner a, corner b, edge ab, corner c, edge ac, edge bc, then the
// interior. The order matters, as each test relies on the earlier ones having failed. With a =
// (0,0,0), b = (1,0,0), c = (0,1,0) and p = (0.5,-1,0), d1 is 0.5, d3 is -0.5 and vc is -1, so
// edge ab answers with (0.5,0,0).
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
    // Only the interior is left, so va, vb and vc all count; dividing by their sum turns them into
    // weights that add up to 1.
    const float denom = 1.0f / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

// Files each triangle under every cell its bounding box touches, so a search near any part of it
// finds it. The same triangle can therefore turn up in several cells. With 5 mm cells, a box from
// x = 0.002 to x = 0.012 covers cells 0 to 2.
MeshDistance::MeshDistance(std::vector<QVector3D> points, std::vector<std::array<int, 3>> triangles)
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

// A mesh without triangles gives `limit`, which is infinity by default.
double MeshDistance::distance(const QVector3D &p, double limit) const
{
    const int cx = cell(p.x()), cy = cell(p.y()), cz = cell(p.z());
    double best = std::numeric_limits<double>::infinity();
    constexpr double searched = 0.05;
    int ring = 0;
    // The extra cell of reach makes the last ring clear more than the limit. With a limit of 0.012
    // the rings run from 0 to 3, and ring 3 clears 0.015.
    for (; ring * kCell <= std::min(limit, searched) + kCell; ++ring) {
        for (int x = cx - ring; x <= cx + ring; ++x)
            for (int y = cy - ring; y <= cy + ring; ++y)
                for (int z = cz - ring; z <= cz + ring; ++z) {
                    // Visits only the shell of the cube; the cells inside it were searched by the
                    // smaller rings.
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
        // Once this ring is done, anything not yet seen is at least ring * kCell away, because p
        // may lie at the very edge of its own cell. A triangle 7 mm away is therefore accepted
        // after ring 2 (10 mm) and not after ring 1 (5 mm), when a nearer one could still be
        // waiting in ring 2.
        if (best <= ring * kCell)
            return std::min(best, limit);
    }
    // `ring` is now one past the last ring searched. For a limit of 5 cm or less the scan is
    // pointless: whatever is left lies beyond the limit and would be cut to it.
    if (best > (ring - 1) * kCell && limit > searched)
        for (const auto &tri : triangles_)
            best = std::min(best, double((closestOnTriangle(p, points_[size_t(tri[0])], points_[size_t(tri[1])],
                                                            points_[size_t(tri[2])]) - p).length()));
    return std::min(best, limit);
}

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
    // The fixed seed gives the same samples for the same mesh, which keeps runs comparable.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<QVector3D> samples;
    for (int k = 0; k < count; ++k) {
        const size_t index = size_t(std::lower_bound(cumulative.begin(), cumulative.end(), uniform(random) * total)
                                    - cumulative.begin());
        const auto &t = triangles[std::min(index, triangles.size() - 1)];
        float u = float(uniform(random)), v = float(uniform(random));
        // u and v cover a parallelogram; the half outside the triangle is folded back in, which
        // keeps the spread even. (0.8, 0.6) becomes (0.2, 0.4).
        if (u + v > 1) {
            u = 1 - u;
            v = 1 - v;
        }
        const QVector3D &a = points[size_t(t[0])], &b = points[size_t(t[1])], &c = points[size_t(t[2])];
        samples.push_back(a + (b - a) * u + (c - a) * v);
    }
    return samples;
}

// One agreeing shot is enough for a sample, and later shots skip it. When the checkpoints cannot
// be read, every sample counts as unobserved.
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
        // The frame's truth moves the shot from its tracking frame into object coordinates, where
        // the samples are. at() throws if the list has no entry for that frame.
        const QMatrix4x4 cameraToObject = objectFromFrame.at(size_t(shot.trackingFrame)) * shot.cameraToObject;
        const QMatrix4x4 objectToCamera = cameraToObject.inverted();
        const QVector3D eye = cameraToObject.column(3).toVector3D();
        const CameraIntrinsics &k = shot.depthIntrinsics;
        for (size_t i = 0; i < samples.size(); ++i) {
            // Also drops views more than about 84 degrees off the normal (cosine below 0.1), which
            // graze the surface.
            if (observed[i] || QVector3D::dotProduct(samples[i].normal, (eye - samples[i].position).normalized()) < 0.1f)
                continue;
            const QVector3D p = objectToCamera.map(samples[i].position);
            if (p.z() <= 0.01f)
                continue;
            const int u = int(k.fx * p.x() / p.z() + k.cx), v = int(k.fy * p.y() / p.z() + k.cy);
            // The bounds come from the depth map, yet `u` and `v` index the mask too, so the mask
            // needs at least the same size, with one byte per pixel.
            if (u < 0 || v < 0 || u >= depth->width || v >= depth->height || mask.constScanLine(v)[u] <= 127)
                continue;
            const float measured = depth->at(u, v);
            // A depth of zero or less is no measurement. For a sample 0.400 m away, a reading of
            // 0.397 agrees, while 0.390 means that something else was in front.
            observed[i] = measured > 0 && std::abs(measured - p.z()) < 0.005f;
        }
    }
    return observed;
}

// Works like observedByShots(), but compares with a rendered depth map instead of a recorded one,
// and needs no mask because the render holds whatever hides a sample.
std::vector<bool> seenFromViewpoints(const std::vector<SurfaceSample> &samples, const Scene &scene,
                                     const std::vector<QMatrix4x4> &worldFromCameras, const CameraIntrinsics &k)
{
    std::vector<bool> seen(samples.size(), false);
    const SceneRenderer renderer(scene);
    RenderSettings exact;
    exact.colourFaults = exact.depthNoise = exact.depthHoles = false;
    const QMatrix4x4 worldFromObject = scene.worldFromObject();
    for (const QMatrix4x4 &worldFromCamera : worldFromCameras) {
        DepthMap depth;
        renderer.renderDepth(worldFromCamera, k, exact, &depth);
        const QMatrix4x4 cameraFromObject = worldFromCamera.inverted() * worldFromObject;
        const QVector3D eye = cameraFromObject.inverted().column(3).toVector3D();
        for (size_t i = 0; i < samples.size(); ++i) {
            if (seen[i] || QVector3D::dotProduct(samples[i].normal, (eye - samples[i].position).normalized()) < 0.1f)
                continue;
            const QVector3D p = cameraFromObject.map(samples[i].position);
            if (p.z() <= 0.01f)
                continue;
            const int u = int(k.fx * p.x() / p.z() + k.cx), v = int(k.fy * p.y() / p.z() + k.cy);
            if (u < 0 || v < 0 || u >= depth.width || v >= depth.height)
                continue;
            // The tolerance is 3 mm here, tighter than the 5 mm for recorded depth, since this
            // render has no noise or holes.
            seen[i] = depth.at(u, v) > 0 && std::abs(depth.at(u, v) - p.z()) < 0.003f;
        }
    }
    return seen;
}

// `scene` is taken by value because its flips are changed for each frame; the caller's scene stays
// as it was.
std::vector<bool> seenByShots(const std::vector<SurfaceSample> &samples, const QString &snapshots, Scene scene,
                              const std::vector<QMatrix4x4> &objectFromFrame)
{
    QString error;
    const auto checkpoints = ShotCheckpoint::readAll(snapshots, &error);
    if (!checkpoints || checkpoints->empty())
        return std::vector<bool>(samples.size(), false);
    // Grouped by tracking frame because the object lies differently in each, and one call of
    // seenFromViewpoints() takes a single pose.
    std::map<int, std::vector<QMatrix4x4>> byFrame;
    for (const ShotCheckpoint &shot : *checkpoints)
        byFrame[shot.trackingFrame].push_back(objectFromFrame.at(size_t(shot.trackingFrame)) * shot.cameraToObject);
    // A higher resolution than the depth sensor's: silhouettes decide little.
    const CameraIntrinsics k = SceneRenderer::intrinsics(QSize(512, 384));
    std::vector<bool> seen(samples.size(), false);
    for (const auto &[frame, objectFromCameras] : byFrame) {
        // Must come before worldFromObject() is read below, so that cameras and object share the
        // pose of this frame.
        scene.setFlips(frame);
        std::vector<QMatrix4x4> worldFromCameras;
        for (const QMatrix4x4 &m : objectFromCameras)
            worldFromCameras.push_back(scene.worldFromObject() * m);
        const std::vector<bool> part = seenFromViewpoints(samples, scene, worldFromCameras, k);
        for (size_t i = 0; i < seen.size(); ++i)
            seen[i] = seen[i] || part[i];
    }
    return seen;
}

void writeFrameTruth(const QString &path, const std::vector<QMatrix4x4> &objectFromFrame)
{
    QJsonArray frames;
    for (const QMatrix4x4 &frame : objectFromFrame) {
        QJsonArray m;
        // constData() runs column by column, so the translation ends up in elements 12 to 14 of
        // each array.
        for (int i = 0; i < 16; ++i)
            m.append(double(frame.constData()[i]));
        frames.append(m);
    }
    QFile out(path);
    if (out.open(QIODevice::WriteOnly))
        out.write(QJsonDocument(frames).toJson());
}

std::vector<QMatrix4x4> readFrameTruth(const QString &path)
{
    std::vector<QMatrix4x4> objectFromFrame;
    QFile in(path);
    if (in.open(QIODevice::ReadOnly))
        for (const QJsonValue &frame : QJsonDocument::fromJson(in.readAll()).array()) {
            float values[16];
            for (int i = 0; i < 16; ++i)
                values[i] = float(frame.toArray().at(i).toDouble());
            // The constructor reads its values row by row while the file holds columns, hence the
            // transpose. Without it the translation would sit in the bottom row.
            objectFromFrame.push_back(QMatrix4x4(values).transposed());
        }
    // Covers a missing file as well as one that holds no valid array, so callers can rely on
    // having frame 0.
    if (objectFromFrame.empty())
        objectFromFrame.push_back(QMatrix4x4());
    return objectFromFrame;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty, as the
// percentile reads an element from it. The `within` and `beyond` fields are shares from 0 to 1.
Summary summarise(std::vector<double> d)
{
    Summary s;
    std::sort(d.begin(), d.end());
    for (double v : d) {
        s.mean += v / double(d.size());
        s.within2mm += v <= 0.002 ? 1.0 / double(d.size()) : 0;
        s.within3mm += v <= 0.003 ? 1.0 / double(d.size()) : 0;
        s.beyond1cm += v > 0.01 ? 1.0 / double(d.size()) : 0;
    }
    // The index is rounded down: for 10 values, 0.95 * 9 = 8.55 picks index 8, the second largest.
    s.p95 = d[size_t(0.95 * double(d.size() - 1))];
    return s;
}

double cpuSeconds()
{
    timespec t{};
    // This clock adds up all threads, so a parallel stage can show more CPU seconds than wall
    // seconds.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int captureStandardObject(ManualScheduler &scheduler, ObjectCapture::Session &capture, const QString &images,
                          const QString &snapshots, int passes)
{
    capture.start(images, ObjectCapture::Configuration{snapshots, true});
    // Advances simulated time in steps of 0.1 s and handles Qt events after each, so queued
    // signals arrive between steps and not in one burst at the end.
    auto run = [&](double seconds) {
        for (double t = 0; t < seconds; t += 0.1) {
            scheduler.advanceSeconds(0.1);
            QCoreApplication::processEvents();
        }
    };
    run(1.0);
    // The user looks at the box detection drew and drags its handles where it is off.
    auto detectAndFitBox = [&] {
        if (!capture.startDetecting())
            return false;
        // The cast is null for other kinds of session, which then keep the box that detection
        // drew.
        if (auto *simulated = qobject_cast<SimulatedCaptureSession *>(&capture))
            if (const auto box = simulated->boxTheUserWants())
                capture.setBoundingBox(*box);
        return true;
    };
    if (!detectAndFitBox()) {
        std::fprintf(stderr, "the simulated capture cannot start detecting\n");
        return -1;
    }
    capture.startCapturing();
    for (int pass = 0; pass < passes; ++pass) {
        // Only the second of exactly three passes follows a flip. Detection is then retried every
        // 0.25 s for up to 10 simulated seconds, because the object has to be found again.
        if (pass == 1 && passes == 3) {
            capture.beginNewScanPassAfterFlip();
            for (double t = 0; t < 10 && !detectAndFitBox(); t += 0.25)
                run(0.25);
            capture.startCapturing();
        } else if (pass > 0) {
            capture.beginNewScanPass();
        }
        // Each pass gets 90 simulated seconds, checked every half second.
        for (double t = 0; t < 90 && !capture.userCompletedScanPass(); t += 0.5)
            run(0.5);
        if (!capture.userCompletedScanPass()) {
            std::fprintf(stderr, "pass %d did not complete\n", pass + 1);
            return -1;
        }
    }
    capture.finish();
    // Shots are written on worker threads; completion waits for them.
    const bool written = waitUntil(
        [&] {
            scheduler.runDue();
            return capture.state().kind == ObjectCapture::CaptureState::Kind::completed;
        },
        50, 300000);
    if (!written) {
        std::fprintf(stderr, "the simulated capture did not complete\n");
        return -1;
    }
    return capture.numberOfShotsTaken();
}


namespace {

// The resident peak since the last reset, in megabytes; resets it for the next stage.
double takePeakMegabytes()
{
    double peak = 0;
    // The kernel gives the peak in kilobytes: a line "VmHWM: 204800 kB" yields 200. The result
    // stays 0 if the file cannot be opened.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                peak = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    // Writing 5 to this Linux file sets the peak back to the current resident size, so the next
    // reading covers only what follows.
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    if (reset.open(QIODevice::WriteOnly))
        reset.write("5");
    return peak;
}

} // namespace

// Each stage lasts from its own mark to the next one, so a stage is recorded only when its
// successor begins. Time before the first mark counts in the total but in no stage.
TimedReconstruction reconstructTimed(const QString &images, const Configuration &configuration, const QString &model,
                                     Detail detail)
{
    using Clock = std::chrono::steady_clock;
    TimedReconstruction run;
    ReconstructionSessionFactory factory;
    auto session = factory.create(images, configuration);
    OutputStream stream = session->outputs();
    struct Mark {
        ProcessingStage stage;
        Clock::time_point time;
        double cpu;
    };
    std::vector<Mark> marks;
    bool ended = false;
    QObject context;
    // Closes the running stage and opens `stage`. Marks at 2 s and 5 s record 3 s for the first.
    // The first mark has nothing to close, so its peak is dropped and only the reset matters.
    auto mark = [&](ProcessingStage stage) {
        const double peak = takePeakMegabytes();
        if (!marks.empty()) {
            const Mark &last = marks.back();
            run.stages.push_back({last.stage, std::chrono::duration<double>(Clock::now() - last.time).count(),
                                  cpuSeconds() - last.cpu, peak});
            run.peakMegabytes = std::max(run.peakMegabytes, peak);
        }
        marks.push_back({stage, Clock::now(), cpuSeconds()});
    };
    // Each call asks for one item, and the handler calls `read` again for the next. An item that
    // is not an Output ends the chain. The lambdas refer to locals, so the function must not
    // return before `ended` is set.
    std::function<void()> read = [&] {
        stream.next(&context, [&](OutputStream::Item item) {
            const auto *output = std::get_if<Output>(&item);
            if (!output) {
                ended = true;
                return;
            }
            // Progress reports repeat within a stage; only a change of stage sets a mark.
            if (output->kind == Output::Kind::RequestProgressInfo && output->info.processingStage
                && (marks.empty() || marks.back().stage != *output->info.processingStage))
                mark(*output->info.processingStage);
            if (output->kind == Output::Kind::RequestError)
                run.failure = output->error;
            if (output->kind == Output::Kind::RequestComplete) {
                run.completed = true;
                // Closes the last stage. `Other` is merely the end mark and gets no row unless
                // another mark follows.
                mark(ProcessingStage::Other);
            }
            read();
        });
    };
    // Listening starts before process() is called, so the first outputs have a reader.
    read();
    // Called for its reset alone, so memory used earlier does not count.
    takePeakMegabytes();
    const auto started = Clock::now();
    const double startedCpu = cpuSeconds();
    session->process({Request::modelFile(model, detail)});
    // Waits without a time limit, for the end of the stream and not just for completion, so a
    // failed request gets here too.
    waitUntil([&] { return ended; });
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.cpuSeconds = cpuSeconds() - startedCpu;
    return run;
}

void TimedReconstruction::print(const char *goal) const
{
    for (const Stage &s : stages)
        std::printf("  %-22s %6.2f s   (CPU %6.2f s, peak %6.0f MB)\n", qPrintable(stageName(s.stage)), s.wallSeconds,
                    s.cpuSeconds, s.peakMegabytes);
    // Inside this method `cpuSeconds` is the field, which hides the free function of that name.
    std::printf("  %-22s %6.2f s   (CPU %6.2f s, peak %6.0f MB; goal: %s)\n", "total", wallSeconds, cpuSeconds,
                peakMegabytes, goal);
}

QString argumentAfter(const QStringList &arguments, const QString &name, const QString &fallback)
{
    const int at = int(arguments.indexOf(name));
    // A name that comes last has no value after it and gives the fallback. The first occurrence
    // counts, and what follows is taken as it is, even if it looks like another option.
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : fallback;
}

std::optional<QByteArray> standardTake(const QString &path, const std::shared_ptr<SimulatedWorld> &world)
{
    // The path alone decides on reuse: `world` is not consulted when the file exists, so a changed
    // world needs another path or the file removed.
    if (!QFileInfo::exists(path)) {
        QElapsedTimer recording;
        recording.start();
        const SimulatedTake take; // a minute at 30 frames a second, once around at a walking pace
        if (const auto error = take.record(path, world)) {
            std::fprintf(stderr, "the simulated take cannot be recorded: %s\n", qPrintable(*error));
            return std::nullopt;
        }
        std::printf("take: %.0f s at %d frames a second, %d x %d portrait, %.1f MB (simulated in %.1f s)\n", take.seconds,
                    take.framesPerSecond, take.frameSize.height(), take.frameSize.width(), QFileInfo(path).size() / 1e6,
                    recording.elapsed() / 1000.0);
    } else {
        std::printf("take: reused %s (%.1f MB)\n", qPrintable(path), QFileInfo(path).size() / 1e6);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return std::nullopt;
    }
    return file.readAll();
}
