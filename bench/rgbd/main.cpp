// RGB-D benchmark: the depth-camera recording of a wall fountain (../shared/data/rgbd-fountain)
// read as an RGB-D recording and reconstructed as a capture with depth. Every 8th frame is
// held out; the others are the engine's. Prints the time, the model's distance to the
// recording's coarse reference mesh both ways, and the held-out frames rendered from the
// model against their photos; writes the renders beside the photos as PNG.
#include "BenchSupport.h"
#include "ModelRender.h"
#include "ReferenceRegion.h"
#include "RgbdCapture.h"
#include "RgbdRecording.h"
#include "Scene.h"
#include "SimulatedRgbdRecording.h"
#include "SurfaceAccuracy.h"
#include "Usdz.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QPen>
#include <QTemporaryDir>
#include <QThread>

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/resource.h>

namespace {

// The held-out frame sits in the middle of each group of eight: indices 4, 12, 20 and so on. Of
// 100 frames, 12 are held out and 88 given; a recording of four frames or fewer holds out none.
constexpr int heldOutEvery = 8;

// Copies by row and column, so the two libraries' storage orders don't matter. The values narrow
// to float here, so callers should multiply their matrices in double first.
QMatrix4x4 toQt(const Eigen::Matrix4d &m)
{
    QMatrix4x4 q;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            q(r, c) = float(m(r, c));
    return q;
}

// Distances from every point of `from` to the nearest of `to`, in metres.
std::vector<double> nearest(const std::vector<Eigen::Vector3d> &from, const std::vector<Eigen::Vector3d> &to)
{
    // This measures from point to point, not from point to surface, so the spacing of the samples
    // in `to` sets a floor under the distances even for a perfect match.
    open3d::geometry::PointCloud cloud(to);
    open3d::geometry::KDTreeFlann tree(cloud);
    std::vector<double> out;
    std::vector<int> index(1);
    std::vector<double> squared(1);
    // A point without a neighbour is left out, so the result can be shorter than `from`, and it is
    // empty when `to` is empty. The tree returns squared distances: 0.000009 becomes 0.003 m, or 3
    // mm.
    for (const auto &p : from)
        if (tree.SearchKNN(p, 1, index, squared) == 1)
            out.push_back(std::sqrt(squared[0]));
    return out;
}

// A long recording of the simulated mug (sensor faults on) through the command desktop
// users run: what it keeps and the most memory it held.
bool longRecording(int frames)
{
    // Zero or less skips the run and counts as success. Text that is not a number arrives here as
    // 0 too.
    if (frames <= 0)
        return true;
    std::printf("=== A long RGB-D recording: %d simulated frames at 640 x 480, two turns around the cup, the room and clutter on ===\n", frames);
    // Holds both the recording and the model, and is deleted with its contents on every return.
    QTemporaryDir work;
    SimulatedRgbdRecording recording;
    recording.frames = frames;
    recording.turns = 2;
    QString error;
    const Scene scene(SceneSettings{SceneObject::cup, true, true});
    if (!recording.write(scene, work.filePath(QStringLiteral("recording")), &error)) {
        std::fprintf(stderr, "rgbd-benchmark: %s\n", qPrintable(error));
        return false;
    }
    // A process of its own keeps the command's memory apart from what this benchmark has already
    // used.
    QProcess command;
    command.start(QStringLiteral(ELOMIR_RECONSTRUCT), {QStringLiteral("--rgbd"), work.filePath(QStringLiteral("recording")),
                                                      work.filePath(QStringLiteral("model.usdz"))});
    QElapsedTimer clock;
    clock.start();
    // The -1 waits without a time limit, as a long recording may exceed the default of 30 seconds.
    // A command that could not be started also ends up here, because the wait then returns false.
    if (!command.waitForFinished(-1) || command.exitCode() != 0) {
        std::fprintf(stderr, "rgbd-benchmark: elomir-reconstruct failed: %s\n", command.readAllStandardError().constData());
        return false;
    }
    // The system counts a child only once it has ended and been waited for, so this must come
    // after waitForFinished. The peak is that of the largest single child, not a sum. On Linux it
    // is in kilobytes, hence the division: 1,572,864 becomes 1,536 MB.
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    for (const QByteArray &line : command.readAllStandardOutput().split('\n'))
        if (line.contains("frames") || line.contains("triangles"))
            std::printf("  %s\n", line.trimmed().constData());
    std::printf("  %.1f s; peak resident memory %.0f MB (goal: under 2,048 MB)\n", double(clock.elapsed()) / 1000.0,
                double(usage.ru_maxrss) / 1024.0);
    return true;
}

} // namespace

// Runs in one fixed sequence: read the recording, split its frames, convert the given ones to
// images and a checkpoint, reconstruct, read the model back, measure it against the reference
// mesh, compare the held-out views, and last the long simulated recording. A failed step ends the
// run with 1, but a missed goal is only visible in the printed figures and does not change the
// exit code.
int main(int argc, char **argv)
{
    // Has to be set before the application object exists, since that is when Qt picks its platform
    // plugin. Offscreen lets the benchmark run without a display; a value already in the
    // environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString data = argumentAfter(arguments, QStringLiteral("--data"), QStringLiteral(ELOMIR_DATA_DIR "/rgbd-fountain"));
    const QString out = argumentAfter(arguments, QStringLiteral("--out"), QDir::current().filePath(QStringLiteral("rgbd-benchmark")));
    QDir().mkpath(out);

    // The sensor's defaults, as the recording's README gives them.
    RgbdRecording::Options options;
    options.intrinsics = std::array<double, 4>{525.0, 525.0, 319.5, 239.5};
    QString error;
    auto recording = RgbdRecording::read(data, options, &error);
    if (!recording) {
        std::fprintf(stderr, "rgbd-benchmark: %s\n", qPrintable(error));
        return 1;
    }
    // Copying keeps everything in the recording except its frames, which are refilled below. The
    // full recording stays as it is, because the held-out frames are read from it later.
    RgbdRecording::Recording given = *recording;
    given.frames.clear();
    std::vector<size_t> heldOut;
    // heldOut stores indices into recording->frames, not into given.frames, whose numbering closes
    // up over the gaps.
    for (size_t i = 0; i < recording->frames.size(); ++i) {
        if (int(i) % heldOutEvery == heldOutEvery / 2)
            heldOut.push_back(i);
        else
            given.frames.push_back(recording->frames[i]);
    }

    std::printf("=== RGB-D recording: fountain (%d frames, %d given, %d held out: every %dth), %d threads available ===\n",
                int(recording->frames.size()), int(given.frames.size()), int(heldOut.size()), heldOutEvery,
                QThread::idealThreadCount());
    QTemporaryDir work;
    // Both the CPU reading and the clock start before the conversion, so the totals further down
    // include it.
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    // Fills the two folders that the reconstruction below takes as its input and its checkpoint
    // directory. The summary is needed again later: its objectToWorld brings the model back into
    // the recording's frame.
    const auto summary = RgbdCapture::write(given, {}, work.filePath(QStringLiteral("images")),
                                            work.filePath(QStringLiteral("checkpoint")), &error);
    if (!summary) {
        std::fprintf(stderr, "rgbd-benchmark: %s\n", qPrintable(error));
        return 1;
    }
    // The clock is read but not restarted, so this is the conversion's share of the wall time, not
    // an amount to add to it.
    const double readSeconds = double(clock.elapsed()) / 1000.0;
    Photogrammetry::Configuration configuration;
    configuration.checkpointDirectory = work.filePath(QStringLiteral("checkpoint"));
    const QString modelPath = QDir(out).filePath(QStringLiteral("fountain.usdz"));
    const TimedReconstruction run = reconstructTimed(work.filePath(QStringLiteral("images")), configuration, modelPath,
                                                     Photogrammetry::Detail::Reduced);
    const double wall = double(clock.elapsed()) / 1000.0, cpu = cpuSeconds() - cpuBefore;
    if (!run.completed) {
        std::fprintf(stderr, "rgbd-benchmark: %s\n", qPrintable(run.failure));
        return 1;
    }
    // Reading the written file back means that the figures below describe the model as exported.
    const auto model = Usdz::read(modelPath, &error);
    if (!model) {
        std::fprintf(stderr, "rgbd-benchmark: %s\n", qPrintable(error));
        return 1;
    }
    for (const QString &note : summary->notes)
        std::printf("  %s\n", qPrintable(note));
    std::printf("  reading the recording: %.1f s; whole pipeline (reduced): %.1f s wall, %.1f s CPU, peak %.0f MB "
                "(goal: under 10 s)\n",
                readSeconds, wall, cpu, run.peakMegabytes);
    run.print("the whole pipeline under 10 s");
    std::printf("  model: %d triangles, %.1f MB, texture %d x %d\n", model->triangleCount(),
                double(QFileInfo(modelPath).size()) / 1e6, model->texture.width(), model->texture.height());

    // Distances to the reference, in the recording's frame.
    const SurfaceAccuracy::Mesh mesh = SurfaceAccuracy::captureFrameMesh(*model);
    // The model's points are in the object's frame, while the reference mesh, the camera centres
    // and the region's box are in the recording's. Every distance below depends on this change of
    // frame.
    const Eigen::Matrix4d &objectToWorld = summary->objectToWorld;
    std::vector<QVector3D> worldPoints;
    for (const QVector3D &p : mesh.points) {
        // The fourth coordinate of 1 makes the matrix's translation apply to the point.
        const Eigen::Vector4d w = objectToWorld * Eigen::Vector4d(p.x(), p.y(), p.z(), 1);
        worldPoints.emplace_back(float(w.x()), float(w.y()), float(w.z()));
    }
    std::vector<Eigen::Vector3d> ours;
    for (const QVector3D &p : sampleSurface(worldPoints, mesh.triangles, 40000))
        ours.emplace_back(p.x(), p.y(), p.z());
    auto reference = std::make_shared<open3d::geometry::TriangleMesh>();
    // A file holding only points may load without an error, so the triangles are checked as well;
    // both the sampling and the region need them.
    if (!open3d::io::ReadTriangleMesh((data + QStringLiteral("/scene/reference-mesh.ply")).toStdString(), *reference)
        || reference->triangles_.empty()) {
        std::fprintf(stderr, "rgbd-benchmark: cannot read the reference mesh\n");
        return 1;
    }
    // More points than the 40,000 taken from the model, which keeps the gaps between reference
    // samples from adding much to the measured distances.
    const auto referencePoints = reference->SamplePointsUniformly(100000)->points_;
    std::vector<Eigen::Vector3d> cameraCentres;
    // A frame's pose is optional, and frames without one are passed over. The last column of a
    // camera-to-world matrix is the camera's centre. Held-out frames count here too, as this only
    // settles which side of the wall is in front.
    for (const auto &f : recording->frames)
        if (f.cameraToWorld)
            cameraCentres.push_back(f.cameraToWorld->block<3, 1>(0, 3));
    // The basin and its pedestal in the trajectory's frame (Y down, the gravel at y = 1.88),
    // read off the reference mesh and the frames' depth once; the wall is found in the mesh.
    const ReferenceRegion region(reference, cameraCentres, Eigen::Vector3d(0.35, 0.65, 0.35), Eigen::Vector3d(1.25, 1.84, 1.2));
    const std::vector<Eigen::Vector3d> regionSamples = region.samples(40000);
    // The two directions find different faults. Model to reference grows with surface that should
    // not be there, and reference to model grows where the model has holes. A model of half the
    // basin could do well in the first and badly in the second.
    const std::vector<double> toReference = nearest(ours, referencePoints);
    std::vector<Eigen::Vector3d> oursInRegion;
    for (const auto &p : ours)
        if (region.contains(p))
            oursInRegion.push_back(p);
    const std::vector<double> toReferenceInRegion = nearest(oursInRegion, referencePoints);
    // Searches all of the model's samples rather than only those in the region, so that a
    // reference point at the edge of the box can match a model point just outside it.
    const std::vector<double> fromReference = nearest(regionSamples, ours);
    std::printf("  model to reference (40,000 samples of the whole model): mean %.1f mm, 95th percentile %.1f mm "
                "(goal: mean under 15 mm)\n",
                summarise(toReference).mean * 1000, summarise(toReference).p95 * 1000);
    std::printf("  model to reference, the model's part in the basin and pedestal's region (%d samples): mean %.1f mm, "
                "95th percentile %.1f mm (goal: mean under 15 mm)\n",
                int(oursInRegion.size()), summarise(toReferenceInRegion).mean * 1000, summarise(toReferenceInRegion).p95 * 1000);
    std::printf("  reference to model (40,000 samples of the reference's object: the basin and pedestal, 3 cm out of "
                "the wall, %d triangles): mean %.1f mm, 95th percentile %.1f mm (goal: mean under 15 mm)\n",
                region.regionTriangles(), summarise(fromReference).mean * 1000, summarise(fromReference).p95 * 1000);

    // The held-out frames seen from the model, beside their photos.
    RgbdRecording::FrameReader reader(*recording);
    double psnrSum = 0, coveredSum = 0;
    int views = 0;
    for (const size_t i : heldOut) {
        // A frame that can't be read or has no pose is skipped before views is counted, so it does
        // not weigh on the means.
        const auto images = reader.read(i, &error);
        if (!images || !recording->frames[i].cameraToWorld)
            continue;
        // Read from right to left: object to world, then world to camera. The product is formed in
        // double before toQt narrows it.
        const QMatrix4x4 cameraFromObject = toQt(recording->frames[i].cameraToWorld->inverse() * objectToWorld);
        std::vector<bool> covered;
        const QImage render = renderModel(*model, cameraFromObject, recording->colourIntrinsics, &covered);
        // Uses the same pose and intrinsics as the render, so that one x, y means the same line of
        // sight in the mask, the render and the photo.
        const QImage regionMask = region.mask(*recording->frames[i].cameraToWorld, recording->colourIntrinsics);
        double squared = 0;
        int inRegion = 0, coveredInRegion = 0, coveredOutside = 0, coveredAll = 0;
        Eigen::Vector3d renderSum = Eigen::Vector3d::Zero(), photoSum = Eigen::Vector3d::Zero();
        for (int y = 0; y < render.height(); ++y)
            for (int x = 0; x < render.width(); ++x) {
                // The coverage flags run row by row at the render's width.
                const bool seen = covered[size_t(y) * size_t(render.width()) + size_t(x)];
                const bool object = regionMask.constScanLine(y)[x] != 0;
                inRegion += object ? 1 : 0;
                coveredAll += seen ? 1 : 0;
                coveredOutside += seen && !object ? 1 : 0;
                // Colours are compared only where the model and the region overlap. Holes show up
                // in the coverage figure instead of in the PSNR, so the two must be read together.
                if (!seen || !object)
                    continue;
                const QRgb a = render.pixel(x, y), b = images->colour.pixel(x, y);
                for (const int d : {qRed(a) - qRed(b), qGreen(a) - qGreen(b), qBlue(a) - qBlue(b)})
                    squared += double(d * d);
                renderSum += Eigen::Vector3d(qRed(a), qGreen(a), qBlue(a));
                photoSum += Eigen::Vector3d(qRed(b), qGreen(b), qBlue(b));
                ++coveredInRegion;
            }
        // The squared error is averaged over three channels per pixel. If every channel is off by
        // 20, the mean is 400 and 10 * log10(65025 / 400) gives about 22.1 dB. With no shared
        // pixel the result is 0, which avoids a division by zero.
        const double psnr = coveredInRegion ? 10 * std::log10(255.0 * 255.0 / (squared / (3.0 * coveredInRegion))) : 0;
        const double share = inRegion ? double(coveredInRegion) / inRegion : 0;
        std::printf("  held-out frame %zu: the object's region is %.0f %% of the frame; the model covers %.1f %% of it, "
                    "PSNR %.1f dB over what it covers; %.0f %% of the model's pixels fall outside it\n",
                    i, 100.0 * inRegion / (render.width() * render.height()), 100 * share, psnr,
                    coveredAll ? 100.0 * coveredOutside / coveredAll : 0.0);
        // A colour cast shows as the means apart, whatever the detail.
        if (coveredInRegion) {
            const Eigen::Vector3d r = renderSum / coveredInRegion, p = photoSum / coveredInRegion;
            std::printf("    mean colour over the region: model (%.0f, %.0f, %.0f), photo (%.0f, %.0f, %.0f)\n", r.x(), r.y(),
                        r.z(), p.x(), p.y(), p.z());
        }
        // A view in which the model covers none of the region enters both sums as 0 and lowers the
        // means.
        psnrSum += psnr;
        coveredSum += share;
        ++views;
        // The render goes on the left and the photo on the right, which is why the outline is
        // shifted by one render width.
        QImage side(render.width() * 2, render.height(), QImage::Format_RGB888);
        QPainter painter(&side);
        painter.drawImage(0, 0, render);
        painter.drawImage(render.width(), 0, images->colour);
        // The region's outline on the photo.
        painter.setPen(QPen(Qt::yellow, 1));
        // Marks region pixels that have at least one of their four direct neighbours outside.
        // Leaving out the picture's outermost pixels keeps those neighbours within the mask, so a
        // region cut off by the frame gets no line along that edge.
        for (int y = 1; y + 1 < regionMask.height(); ++y)
            for (int x = 1; x + 1 < regionMask.width(); ++x)
                if (regionMask.constScanLine(y)[x] && (!regionMask.constScanLine(y)[x - 1] || !regionMask.constScanLine(y)[x + 1]
                                                       || !regionMask.constScanLine(y - 1)[x] || !regionMask.constScanLine(y + 1)[x]))
                    painter.drawPoint(render.width() + x, y);
        // Painting has to be finished before the image is saved.
        painter.end();
        // The frame's index is padded to three digits, as in heldout-012.png, so that the files
        // sort in frame order.
        side.save(QDir(out).filePath(QStringLiteral("heldout-%1.png").arg(i, 3, 10, QLatin1Char('0'))));
    }
    // Without a single compared view there is nothing to divide by, so the line is left out.
    if (views)
        std::printf("  held-out mean over the object's region: covered %.1f %%, PSNR %.1f dB (goal: 22 dB; renders, the "
                    "region outlined on the photo, in %s)\n",
                    100 * coveredSum / views, psnrSum / views, qPrintable(out));
    // Passing 0 for --long-frames skips this slow last part. Its outcome decides the exit code
    // once everything before it has succeeded.
    return longRecording(argumentAfter(arguments, QStringLiteral("--long-frames"), QStringLiteral("1000")).toInt()) ? 0 : 1;
}
