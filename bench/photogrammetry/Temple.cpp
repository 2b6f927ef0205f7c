// The Middlebury templeSparseRing: 16 photos on a ring with the published calibration,
// the object before black.
#include "BenchSupport.h"
#include "PhotoAlignment.h"
#include "PhotoMetadata.h"
#include "PhotogrammetryBench.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <opencv2/core.hpp>

#include <cstdio>

using namespace Photogrammetry;

// Prepares two copies of the same photos and measures reconstruction on each. JPEG copies carrying
// a focal length feed the pose solver alone, COLMAP, the whole engine and, if asked for, the
// held-out measurement; plain PNG copies then go through the engine once more. Pose errors are
// taken against the published calibration, and COLMAP's result is kept so that both our pose time
// and our whole pipeline's time can be divided by its time. The result is false only when the
// calibration or a JPEG copy cannot be had: a failed reconstruction is printed and still returns
// true.
bool benchmarkTemple(const BenchOptions &options)
{
    const QString data = sharedData("middlebury-temple-sparse-ring");
    const std::vector<Calibration> truth = readCalibration(QDir(data).filePath("templeSR_par.txt"));
    if (truth.empty()) {
        std::fprintf(stderr, "the temple data is missing at %s\n", qPrintable(data));
        return false;
    }
    // The photos as a camera would hand them over: JPEG with the focal length in its Exif.
    const QString &folder = options.folder;
    const QString images = QDir(folder).filePath("temple/images");
    // With a kept work folder, photos from an earlier run would otherwise be picked up, because
    // the loop below takes every file it finds here.
    QDir(images).removeRecursively();
    QDir().mkpath(images);
    QSize size;
    int focal35mm = 0;
    for (const Calibration &c : truth) {
        const QImage image(QDir(data).filePath(c.image));
        size = image.size();
        // 43.27 mm is the diagonal of a 36 x 24 mm frame. For example, 1500 px on a 640 x 480
        // photo (diagonal 800) gives 81.13, stored as 81, so the file's focal length is slightly
        // off the calibrated one.
        focal35mm = int(std::lround(c.k(0, 0) / std::hypot(size.width(), size.height()) * 43.27));
        if (image.isNull() || !writeJpegWithFocal(image, focal35mm, QDir(images).filePath(QFileInfo(c.image).completeBaseName() + ".jpg")))
            return false;
    }
    // The poses are keyed by file name without extension, so this copy drops it; truth keeps the
    // full names, which the PNG copies need later.
    std::vector<Calibration> named = truth;
    for (Calibration &c : named)
        c.image = QFileInfo(c.image).completeBaseName();
    // Size and millimetres are those of the last photo read. COLMAP is given this one value, with
    // its rounding, not the calibrated focal length.
    const double focal = PhotoMetadata::focalPixels(focal35mm, size.width(), size.height());
    std::printf("\ntemple: %d photos %d x %d, Exif focal length %d mm (35 mm terms) = %.1f px, calibrated %.1f px\n",
                int(truth.size()), size.width(), size.height(), focal35mm, focal, truth[0].k(0, 0));

    // Ours: the poses alone, timed like COLMAP's mapper, from the same photos.
    std::vector<PhotoAlignment::Photo> photos;
    QElapsedTimer clock;
    // Started before the photos are read, so decoding them counts in our time.
    clock.start();
    const double cpuStart = cpuSeconds();
    for (const QFileInfo &file : QDir(images).entryInfoList(QDir::Files, QDir::Name)) {
        PhotoAlignment::Photo photo;
        photo.name = file.completeBaseName();
        const QImage grey = QImage(file.filePath()).convertToFormat(QImage::Format_Grayscale8);
        // The matrix only wraps the QImage's memory, which dies with this iteration, hence the
        // clone. The stride is passed because QImage pads rows to 4 bytes: 638 grey pixels take
        // 640.
        photo.grey = cv::Mat(grey.height(), grey.width(), CV_8U, const_cast<uchar *>(grey.constBits()), size_t(grey.bytesPerLine())).clone();
        // As the engine reads a photo: the file's focal length, refined near it.
        const auto given = PhotoMetadata::focalLength35mm(file.filePath());
        const double f = PhotoMetadata::focalPixels(given.value_or(26), photo.grey.cols, photo.grey.rows);
        // One focal length for both axes and the principal point at the photo's centre; nothing
        // here comes from the calibration.
        photo.intrinsics = {photo.grey.cols, photo.grey.rows, f, f, photo.grey.cols / 2.0, photo.grey.rows / 2.0};
        photo.focalGiven = given.has_value();
        photos.push_back(photo);
    }
    QString error;
    const auto poses = PhotoAlignment::solvePoses(photos, {}, [](ProcessingStage, double) {}, [] { return false; }, &error);
    const double ourWall = double(clock.elapsed()) / 1000.0, ourCpu = cpuSeconds() - cpuStart;
    std::map<QString, Pose> ours;
    if (poses)
        for (size_t i = 0; i < photos.size(); ++i)
            if (poses->cameraToObject[i]) {
                // Inverted because the comparison takes world-to-camera poses: an unrotated camera
                // at (0, 0, 2) gets the translation (0, 0, -2). Photos without a pose stay out of
                // the map.
                const Eigen::Matrix4d worldToCamera = poses->cameraToObject[i]->inverse();
                ours[photos[i].name] = {worldToCamera.block<3, 3>(0, 0), worldToCamera.block<3, 1>(0, 3)};
            }
    std::printf("structure from motion against the published calibration (similarity alignment), %d threads for ours and for "
                "COLMAP; CPU time: ours of this process, COLMAP's of its processes; goals: all 16, under 1 degree, under 2 %% of "
                "the radius, less time than COLMAP\n",
                options.threads);
    if (!poses)
        std::printf("  ours     failed: %s\n", qPrintable(error));
    else
        printErrors("ours", compare(ours, named), int(truth.size()), poses->meanReprojectionError, ourWall, ourCpu);

    std::optional<ColmapRun> theirs;
    // The assignment inside the condition leaves theirs empty when COLMAP is switched off or
    // yields no result, and the later time ratio tests for that.
    if (options.colmap && (theirs = colmapWithFocal(images, QDir(folder).filePath("temple/colmap"), focal, options.threads))) {
        printErrors("COLMAP", compare(theirs->poses, named), int(truth.size()), theirs->reprojection, theirs->wallSeconds,
                    theirs->cpuSeconds);
        std::printf("  time ratio ours / COLMAP, cameras alone: %.2f (wall), %.2f (CPU)\n", ourWall / theirs->wallSeconds,
                    ourCpu / std::max(theirs->cpuSeconds, 1e-9));
    }

    // The whole engine on the same photos, to a USDZ.
    const QString model = QDir(folder).filePath("temple.usdz");
    const TimedReconstruction run = reconstructTimed(images, Configuration{}, model, Detail::Reduced);
    std::printf("temple model at reduced detail (%s):\n", qPrintable(model));
    // Ends the benchmark here, so neither the held-out views nor the PNG run follow.
    if (!run.completed) {
        std::printf("  failed: %s\n", qPrintable(run.failure));
        return true;
    }
    run.print("none");
    // Read back from disk, so the counts describe the file as written.
    if (const auto mesh = readModel(model))
        std::printf("  model: %d triangles, %d open edges, %.1f MB\n", int(mesh->triangles.size()), mesh->openEdges,
                    QFileInfo(model).size() / 1e6);
    if (theirs)
        std::printf("  time ratio ours (whole pipeline) / COLMAP (cameras alone): %.2f wall, %.2f CPU (goal: under 1 for both)\n",
                    run.wallSeconds / theirs->wallSeconds, run.cpuSeconds / std::max(theirs->cpuSeconds, 1e-9));
    if (options.heldOut) {
        RealSet set{"temple", images, named};
        set.region = [](const Calibration &, const cv::Mat &photo) { return HeldOut::regionBeforeBlack(photo); };
        set.regionSource = QStringLiteral("the photo brighter than the black background (grey > 30), specks opened away, "
                                          "small holes filled");
        set.heldOutGoal = QStringLiteral("covered >= 97 %, PSNR >= 24 dB, outside <= 2 %");
        measureHeldOut(set, options);
    }

    // The published PNGs, no Exif: the focal length comes from the images alone.
    const QString pngs = QDir(folder).filePath("temple/png");
    // QFile::copy does not overwrite an existing file, so the folder has to be emptied first.
    QDir(pngs).removeRecursively();
    QDir().mkpath(pngs);
    for (const Calibration &c : truth)
        QFile::copy(QDir(data).filePath(c.image), QDir(pngs).filePath(c.image));
    Configuration configuration;
    configuration.camerasDirectory = QDir(folder).filePath("temple/png-cameras");
    const QString pngModel = QDir(folder).filePath("temple-png.usdz");
    const TimedReconstruction pngRun = reconstructTimed(pngs, configuration, pngModel, Detail::Reduced);
    std::printf("temple as PNGs without Exif (%s); goal: 16 of 16, as complete as with the Exif focal length:\n", qPrintable(pngModel));
    std::map<QString, Pose> found;
    Lens lens;
    // The cameras are read only after a completed run, from the folder the configuration named.
    if (!pngRun.completed || !readTextModel(configuration.camerasDirectory, &found, &lens)) {
        std::printf("  failed: %s\n", qPrintable(pngRun.failure));
        return true;
    }
    pngRun.print("none");
    const PoseErrors e = compare(found, named);
    std::printf("  cameras %d of %d, rotation error mean %.3f / max %.3f degrees, focal found %.1f px (calibrated %.1f)\n", e.registered,
                int(truth.size()), e.meanRotation, e.maxRotation, lens.f, truth[0].k(0, 0));
    if (const auto mesh = readModel(pngModel))
        std::printf("  model: %d triangles, %d open edges\n", int(mesh->triangles.size()), mesh->openEdges);
    return true;
}

