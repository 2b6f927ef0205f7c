// The standard simulated mug (two autopilot passes of a phone without a depth sensor,
// faults on), reconstructed from pose without depth and from the photos alone, on several
// seeds: time per stage and accuracy against the true surface, the worst and the median
// seed printed.
#include "BenchSupport.h"
#include "Scheduler.h"
#include "ShotCheckpoint.h"
#include "SimulatedCaptureSession.h"
#include "SimulatedWorld.h"
#include "PhotogrammetryBench.h"
#include "SurfaceAccuracy.h"
#include "Usdz.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

using namespace Photogrammetry;

namespace {

struct Accuracy {
    Summary forward;      // reconstructed surface to true surface
    double within2mm = 0; // share of the measured true surface within 2 mm of the model
    double within3mm = 0;
};

Accuracy accuracyOf(const Mesh &mesh, const Scene &scene, const std::vector<SurfaceSample> &measured)
{
    Accuracy a;
    const MeshDistance toTruth(scene.objectMesh().positions, scene.objectMesh().triangles);
    std::vector<double> forward;
    for (const QVector3D &p : sampleSurface(mesh.points, mesh.triangles, 100000))
        forward.push_back(toTruth.distance(p));
    a.forward = summarise(forward);
    const MeshDistance toModel(mesh.points, mesh.triangles);
    for (const SurfaceSample &s : measured) {
        const double d = toModel.distance(s.position);
        a.within2mm += d <= 0.002 ? 1.0 / double(measured.size()) : 0;
        a.within3mm += d <= 0.003 ? 1.0 / double(measured.size()) : 0;
    }
    return a;
}

// One row's figures on one seed.
struct MugFigures {
    bool completed = false;
    double wall = 0, cpu = 0, mean = 0, p95 = 0, within2mm = 0, within3mm = 0;
    int triangles = 0;
};

// A row's figures over the seeds: the worst and the median of each (the worst is the
// largest error, the smallest share, the longest time).
void printOverSeeds(const char *row, const std::vector<MugFigures> &runs, double within2mmGoal)
{
    std::vector<MugFigures> done;
    for (const MugFigures &f : runs)
        if (f.completed)
            done.push_back(f);
    std::printf("\nmug, %s, over %d seeds (%d completed):\n", row, int(runs.size()), int(done.size()));
    if (done.empty())
        return;
    auto stat = [&](double MugFigures::*field, bool larger) {
        std::vector<double> v;
        for (const MugFigures &f : done)
            v.push_back(f.*field);
        std::sort(v.begin(), v.end());
        return std::make_pair(larger ? v.back() : v.front(), v[v.size() / 2]);
    };
    const auto wall = stat(&MugFigures::wall, true), cpu = stat(&MugFigures::cpu, true), mean = stat(&MugFigures::mean, true),
               p95 = stat(&MugFigures::p95, true), in2 = stat(&MugFigures::within2mm, false),
               in3 = stat(&MugFigures::within3mm, false);
    std::printf("  worst / median: %.1f / %.1f s wall, %.1f / %.1f s CPU (goal: under 45 s)\n", wall.first, wall.second, cpu.first,
                cpu.second);
    std::printf("  worst / median: mean %.2f / %.2f mm, 95th percentile %.2f / %.2f mm (goal: mean under 1.5 mm)\n",
                mean.first * 1000, mean.second * 1000, p95.first * 1000, p95.second * 1000);
    std::printf("  seen true surface (by geometry) within 2 mm of the model, worst / median: %.1f / %.1f %%%s; within 3 mm: %.1f / "
                "%.1f %% (goal: 90 %%)\n",
                in2.first * 100, in2.second * 100,
                within2mmGoal > 0 ? qPrintable(QStringLiteral(" (goal: %1 %)").arg(within2mmGoal * 100, 0, 'f', 0)) : "",
                in3.first * 100, in3.second * 100);
    std::printf("  goals judged on the worst seed: time %s, mean %s, within 3 mm %s%s\n", wall.first < 45 ? "met" : "NOT met",
                mean.first < 0.0015 ? "met" : "NOT met", in3.first >= 0.9 ? "met" : "NOT met",
                within2mmGoal > 0 ? (in2.first >= within2mmGoal ? ", within 2 mm met" : ", within 2 mm NOT met") : "");
}

// One seed's capture, made in `folder` unless it is there, and both rows on it.
bool mugSeed(const QString &folder, quint32 seed, MugFigures *poses, MugFigures *photos)
{
    const QString images = QDir(folder).filePath("Images");
    const QString snapshots = QDir(folder).filePath("Snapshots");
    ManualScheduler scheduler;
    DeviceProfile profile;
    profile.seed = seed;
    // A phone without a depth sensor: it finds the object, its frame and box from the
    // features its tracking follows, and writes pose and intrinsics only.
    profile.depthSensor = false;
    auto world = std::make_shared<SimulatedWorld>(profile);
    // Where detection put the capture's frame, which the model of the poses stands in.
    const QString framesFile = QDir(folder).filePath("tracking-frames.json");
    if (!QFileInfo::exists(QDir(snapshots).filePath("shots"))) {
        QDir().mkpath(images);
        SimulatedCaptureSession capture(scheduler, world);
        const int shots = captureStandardObject(scheduler, capture, images, snapshots, 2);
        if (shots < 0)
            return false;
        std::printf("mug capture, seed %u: %d shots in 2 passes\n", seed, shots);
        std::vector<QMatrix4x4> objectFromFrame;
        for (int f = 0; f < capture.trackingFrameCount(); ++f)
            objectFromFrame.push_back(capture.objectFromTrackingFrame(f));
        writeFrameTruth(framesFile, objectFromFrame);
    } else {
        std::printf("mug capture, seed %u: reused %s\n", seed, qPrintable(folder));
    }
    const std::vector<QMatrix4x4> objectFromFrame = readFrameTruth(framesFile);
    // The true surface some shot saw, by geometry (as the reconstruction benchmark counts
    // it): what any reconstruction can be asked for.
    const Scene &scene = world->scene();
    const std::vector<SurfaceSample> samples = scene.sampleObjectSurface(100000);
    const std::vector<bool> seen = seenByShots(samples, snapshots, scene, objectFromFrame);
    std::vector<SurfaceSample> measured;
    for (size_t i = 0; i < samples.size(); ++i)
        if (seen[i])
            measured.push_back(samples[i]);

    struct Case {
        const char *name;
        Configuration configuration;
        bool similarity;
        MugFigures *figures;
    };
    const Case cases[] = {{"pose without depth", Configuration{snapshots, std::nullopt}, false, poses},
                          // The height as a user measures it with a ruler, 2 % over.
                          {"photos alone, the height given 2 % over", Configuration{QString(), scene.objectHeight() * 1.02}, true,
                           photos}};
    for (const Case &c : cases) {
        const QString model = QDir(folder).filePath(QStringLiteral("mug-%1.usdz").arg(c.similarity ? "photos" : "poses"));
        const TimedReconstruction run = reconstructTimed(images, c.configuration, model, Detail::Reduced);
        std::printf("\nmug, seed %u, %s, at reduced detail:\n", seed, c.name);
        if (!run.completed) {
            std::printf("  failed: %s\n", qPrintable(run.failure));
            continue;
        }
        run.print("under 45 s");
        auto mesh = readModel(model);
        if (!mesh)
            continue;
        MugFigures &f = *c.figures;
        f.wall = run.wallSeconds;
        f.cpu = run.cpuSeconds;
        f.triangles = int(mesh->triangles.size());
        if (c.similarity) {
            // Placed rigidly at the scale the given height set; the similarity beside it.
            QString error;
            const auto usdz = Usdz::read(model, &error);
            const SurfaceAccuracy::Report r = SurfaceAccuracy::afterRigidAlignment(*usdz, scene, seen);
            const SurfaceAccuracy::Report similar = SurfaceAccuracy::afterSimilarityAlignment(*usdz, scene, true, seen);
            std::printf("  the height given %.1f mm; after a rigid alignment at that scale: mean %.2f mm, 95th percentile %.2f mm "
                        "(goal: mean under 1.5 mm)\n",
                        *c.configuration.objectHeightMetres * 1000, r.toTruth.mean * 1000, r.toTruth.p95 * 1000);
            std::printf("  seen true surface (by geometry) within 2 mm of the model: %.1f %% (goal: 95 %%), within 3 mm: %.1f %% "
                        "(goal: 90 %%)\n",
                        r.fromSeen.within2mm * 100, r.fromSeen.within3mm * 100);
            std::printf("  for comparison, after a similarity alignment (scale free, %.3f): mean %.2f mm, within 3 mm %.1f %%\n",
                        similar.scale, similar.toTruth.mean * 1000, similar.fromSeen.within3mm * 100);
            f = {true, f.wall, f.cpu, r.toTruth.mean, r.toTruth.p95, r.fromSeen.within2mm, r.fromSeen.within3mm, f.triangles};
        } else {
            // Where the capture put it: in the frame detection made, whose truth is known.
            for (QVector3D &p : mesh->points)
                p = objectFromFrame.front().map(p);
            const Accuracy a = accuracyOf(*mesh, scene, measured);
            std::printf("  unaligned: mean %.2f mm, 95th percentile %.2f mm (goal: mean under 1.5 mm)\n", a.forward.mean * 1000,
                        a.forward.p95 * 1000);
            std::printf("  seen true surface (by geometry) within 2 mm of the model: %.1f %%, within 3 mm: %.1f %% (goal: 90 %%)\n",
                        a.within2mm * 100, a.within3mm * 100);
            f = {true, f.wall, f.cpu, a.forward.mean, a.forward.p95, a.within2mm, a.within3mm, f.triangles};
        }
        std::printf("  model: %d triangles, %.1f MB\n", f.triangles, QFileInfo(model).size() / 1e6);
    }
    return true;
}

} // namespace

bool benchmarkMug(const BenchOptions &options)
{
    std::vector<MugFigures> poses(size_t(options.seeds)), photos(size_t(options.seeds));
    bool ok = true;
    for (int s = 0; s < options.seeds; ++s)
        ok = mugSeed(QDir(options.folder).filePath(QStringLiteral("mug-without-depth-seed-%1").arg(s + 1)), quint32(s + 1), &poses[size_t(s)],
                     &photos[size_t(s)])
             && ok;
    printOverSeeds("pose without depth (unaligned, in the capture's frame)", poses, 0);
    printOverSeeds("photos alone, the height given 2 % over (rigid alignment at that scale)", photos, 0.95);
    return ok;
}
