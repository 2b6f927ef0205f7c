// One real photo set: our engine beside COLMAP's sparse model, and the model measured from
// the views it never saw.
#include "BenchSupport.h"
#include "ModelRender.h"
#include "PhotogrammetryBench.h"
#include "MeshTopology.h"
#include "Usdz.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>

using namespace Photogrammetry;

namespace {

// Length of the path through the true camera centres, in name order.
double pathLength(const std::vector<Calibration> &truth)
{
    // Pointers are sorted so the caller's order stays as it is. Names compare character by
    // character, so "10" comes before "2": the path follows the capture only when the numbers in
    // the names are zero-padded.
    std::vector<const Calibration *> sorted;
    for (const Calibration &c : truth)
        sorted.push_back(&c);
    std::sort(sorted.begin(), sorted.end(), [](const auto *a, const auto *b) { return a->image < b->image; });
    // Fewer than two cameras give 0. `printRealErrors` divides by this length, so the set needs at
    // least two separate centres.
    double length = 0;
    for (size_t i = 1; i < sorted.size(); ++i)
        length += (sorted[i]->pose.centre() - sorted[i - 1]->pose.centre()).norm();
    return length;
}

// Mean distance of the true centres from their centroid, the same measure `compare` takes over the
// cameras it matched. That lets `printRealErrors` turn shares of the radius back into lengths.
double ringRadius(const std::vector<Calibration> &truth)
{
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Calibration &c : truth)
        centre += c.pose.centre() / double(truth.size());
    double radius = 0;
    for (const Calibration &c : truth)
        radius += (c.pose.centre() - centre).norm() / double(truth.size());
    return radius;
}

// A position error arrives as a share of the radius, is multiplied by `radius` to give a length,
// then divided by `path`. For example, 0.02 with a radius of 3 on a path of 20 prints as 0.3 %. A
// `referenceK1` of 0 leaves out the comparison of k1.
void printRealErrors(const char *who, const PoseErrors &e, int total, double path, double radius, const Lens &lens,
                     double referenceK1, double wall, double cpu, const char *what)
{
    // `compare` gives positions as shares of the ring's radius; here of the camera path.
    std::printf("  %-7s %d of %d cameras; rotation mean %.3f / max %.3f deg; position mean %.3f %% / max %.3f %% of the path; "
                "%s f %.1f, c (%.1f, %.1f), k1 %.4f%s, k2 %.4f; %.1f s wall, %.1f s CPU for %s\n",
                who, e.registered, total, e.meanRotation, e.maxRotation, e.meanPosition * radius / path * 100,
                e.maxPosition * radius / path * 100, qPrintable(lens.model), lens.f, lens.cx, lens.cy, lens.k1,
                referenceK1 != 0 ? qPrintable(QStringLiteral(" (%1 % of the reference)").arg(lens.k1 / referenceK1 * 100, 0, 'f', 0))
                                 : "",
                lens.k2, wall, cpu, what);
}

// `name` has no extension, so the pattern accepts whichever one the photo has. With no match the
// path is empty, the image loaded from it is null, and `scoreView` reports the photo as
// unreadable.
QString photoFile(const QString &images, const QString &name)
{
    return QDir(images).entryInfoList({name + ".*"}, QDir::Files).value(0).filePath();
}

cv::Mat fromQImage(const QImage &image)
{
    if (image.isNull())
        return {};
    // Channels stay in RGB order, not OpenCV's usual BGR; `writeRgb` expects the same order.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    // The matrix header only borrows the pixels of `rgb`, which is destroyed on return, so the
    // clone is what makes the result own its data. The row stride is passed because QImage pads
    // rows to 4 bytes: 5 RGB pixels take 15 bytes in a row of 16.
    return cv::Mat(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar *>(rgb.constBits()), size_t(rgb.bytesPerLine())).clone();
}

// Wraps the matrix without copying, so `rgb` must be 8-bit with three channels. Passing its step
// keeps matrices with padded rows intact. The path's extension picks the file format.
bool writeRgb(const cv::Mat &rgb, const QString &path)
{
    return QImage(rgb.data, rgb.cols, rgb.rows, int(rgb.step), QImage::Format_RGB888).save(path);
}

QMatrix4x4 toMatrix(const Pose &pose)
{
    // Starts as the identity, so the bottom row is already 0 0 0 1 and only the upper three rows
    // are filled.
    QMatrix4x4 m;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            m(r, c) = float(pose.rotation(r, c));
        m(r, 3) = float(pose.translation(r));
    }
    return m;
}

// Parallel lists with one entry for each view that was scored. A view whose photo could not be
// read adds nothing, so the means and worst values are taken over the scored views alone.
struct Totals {
    std::vector<double> covered, psnr, ssim, outside;
    void add(const HeldOut::Score &s)
    {
        covered.push_back(s.covered);
        psnr.push_back(s.psnr);
        ssim.push_back(s.ssim);
        outside.push_back(s.outside);
    }
};

// The model seen from reference camera `c` (placed in our frame by `alignment`) against its
// photo over the set's region (`withRegion`; else the whole frame); the side-by-side
// render is written to `work`.
std::optional<HeldOut::Score> scoreView(const Usdz::Model &usdz, const Calibration &c, const HeldOut::Similarity &alignment,
                                        const RealSet &set, const QString &work, bool withRegion)
{
    const QString file = photoFile(set.images, c.image);
    cv::Mat photo = fromQImage(QImage(file));
    if (photo.empty()) {
        std::printf("    %s: the photo cannot be read\n", qPrintable(c.image));
        return std::nullopt;
    }
    // The region is asked for before undistortion because its mask is defined on the photo as
    // stored; both are then warped together below. An empty mask becomes a full one, so the
    // scoring has a single path.
    cv::Mat region = withRegion && set.region ? set.region(c, photo) : cv::Mat();
    if (region.empty())
        region = cv::Mat(photo.size(), CV_8U, cv::Scalar(255));
    // The renderer gets only focal lengths and a principal point, so the photo is brought to a
    // lens without distortion instead of distorting the render.
    if (!c.distortion.empty()) {
        const cv::Matx33d k(c.k(0, 0), c.k(0, 1), c.k(0, 2), c.k(1, 0), c.k(1, 1), c.k(1, 2), 0, 0, 1);
        cv::Mat mapX, mapY;
        // The same matrix serves as the old and the new camera, so the undistorted photo keeps its
        // size, focal length and centre, and `c.k` still holds for the render below.
        cv::initUndistortRectifyMap(k, c.distortion, cv::noArray(), k, photo.size(), CV_32FC1, mapX, mapY);
        cv::remap(photo, photo, mapX, mapY, cv::INTER_LINEAR);
        // Nearest neighbour keeps the mask at its original values, where interpolation would
        // invent greys along the edge. Pixels drawn from beyond the stored photo become 0 here and
        // so drop out of the region.
        cv::remap(region, region, mapX, mapY, cv::INTER_NEAREST);
    }
    const CameraIntrinsics k{photo.cols, photo.rows, c.k(0, 0), c.k(1, 1), c.k(0, 2), c.k(1, 2)};
    std::vector<bool> coveredPixels;
    // The alignment maps the reference onto our frame, so the reference pose is moved to the model
    // and the model itself stays untouched.
    const cv::Mat rendered = fromQImage(renderModel(usdz, toMatrix(HeldOut::placed(c.pose, alignment)), k, &coveredPixels));
    cv::Mat covered(photo.size(), CV_8U);
    // `coveredPixels` is row by row: in a photo 640 wide, x 3 and y 2 is entry 2 * 640 + 3 = 1283.
    // A `std::vector<bool>` packs its bits and cannot be wrapped as a matrix, hence the copy to 0
    // and 255.
    for (int y = 0; y < photo.rows; ++y)
        for (int x = 0; x < photo.cols; ++x)
            covered.at<uchar>(y, x) = coveredPixels[size_t(y) * size_t(photo.cols) + size_t(x)] ? 255 : 0;
    const HeldOut::Score s = HeldOut::score(rendered, covered, photo, region);
    const QString png = QDir(work).filePath(QStringLiteral("%1-%2.png").arg(set.name, c.image));
    writeRgb(HeldOut::sideBySide(rendered, covered, photo, region), png);
    // Scores hold shares from 0 to 1 and are scaled to percent only for printing; `Totals`
    // receives them unscaled.
    std::printf("    %-12s region %5.1f %% of the frame, covered %5.1f %%, PSNR %5.2f dB, SSIM %.3f, model outside the region "
                "%5.1f %%  (%s)\n",
                qPrintable(c.image), 100.0 * double(s.regionPixels) / double(photo.total()), s.covered * 100, s.psnr, s.ssim,
                s.outside * 100, qPrintable(png));
    return s;
}

// The similarity from the reference onto our cameras over the photos of `cameras` both solved.
std::optional<HeldOut::Similarity> alignmentOver(const std::vector<Calibration> &cameras, const std::map<QString, Pose> &ours)
{
    // Entry i of both lists is the same photo, which the fit depends on. Cameras the engine did
    // not place are left out of both.
    std::vector<Pose> reference, solved;
    for (const Calibration &c : cameras)
        if (const auto it = ours.find(c.image); it != ours.end()) {
            reference.push_back(c.pose);
            solved.push_back(it->second);
        }
    return HeldOut::referenceToOurs(reference, solved);
}

// An empty list gives 0: the loop that divides by the size never runs.
double mean(const std::vector<double> &v)
{
    double m = 0;
    for (const double x : v)
        m += x / double(v.size());
    return m;
}

} // namespace

// The model from five of the views it was given, over the whole frame: how it looks where
// its own cameras were, not a measure of views it never saw.
void renderGivenViews(const RealSet &set, const QString &model, const std::map<QString, Pose> &ours, const QString &work)
{
    QString error;
    const auto usdz = Usdz::read(model, &error);
    // Fitted over the whole reference, since here the engine was given every photo.
    const auto alignment = alignmentOver(set.truth, ours);
    if (!usdz || !alignment) {
        std::printf("  renders failed: %s\n", !usdz ? qPrintable(error) : "the cameras cannot be aligned");
        return;
    }
    std::printf("  ours    the model from 5 views the engine was given, over the whole frame:\n");
    const QString folder = QDir(work).filePath("given-views");
    QDir().mkpath(folder);
    const int count = std::min<int>(5, int(set.truth.size()));
    Totals totals;
    // Picks views spread evenly from first to last: with 50 photos, v * 49 / 4 gives 0, 12, 24, 36
    // and 49. The `std::max` avoids dividing by zero when there is a single photo. The final
    // `false` ignores the set's region.
    for (int v = 0; v < count; ++v)
        if (const auto s = scoreView(*usdz, set.truth[size_t(v * (int(set.truth.size()) - 1) / std::max(1, count - 1))],
                                     *alignment, set, folder, false))
            totals.add(*s);
    if (!totals.covered.empty())
        std::printf("  given views, mean of %d: covered %.1f %% of the frame, PSNR %.2f dB over the covered pixels, SSIM %.3f\n",
                    int(totals.covered.size()), mean(totals.covered) * 100, mean(totals.psnr), mean(totals.ssim));
}

// Splits the reference cameras, runs the engine on the kept photos alone, aligns the reference to
// the engine's cameras through those kept photos, then renders the model from each held-out camera
// and scores it against the photo.
void measureHeldOut(const RealSet &set, const BenchOptions &options)
{
    const QString work = QDir(options.folder).filePath(QStringLiteral("%1/held-out").arg(set.name));
    // Links left from an earlier run would give the engine photos that may now be held out, and a
    // link cannot be made where a file of that name exists.
    QDir(work).removeRecursively();
    const QString kept = QDir(work).filePath("photos");
    QDir().mkpath(kept);
    const HeldOut::Split split = HeldOut::split(set.truth);
    QStringList heldNames;
    for (const Calibration &c : split.heldOut)
        heldNames << c.image;
    // The engine reads the other photos only: links to them in a folder of their own.
    for (const Calibration &c : split.kept) {
        const QFileInfo photo(photoFile(set.images, c.image));
        // The target is absolute because a relative one would be resolved from the folder of the
        // link, not from the working directory.
        QFile::link(photo.absoluteFilePath(), QDir(kept).filePath(photo.fileName()));
    }
    Configuration configuration;
    // The engine's cameras are read back from this folder by `readTextModel` once the run has
    // completed.
    configuration.camerasDirectory = QDir(work).filePath("cameras");
    const QString model = QDir(work).filePath("model.usdz");
    const TimedReconstruction run = reconstructTimed(kept, configuration, model, Detail::Reduced);
    // Reads the first reference camera to describe the lens, so `set.truth` must not be empty.
    std::printf("  held out: %d of %d photos (every %dth by name: %s); the engine on the other %d at reduced detail, %d threads, "
                "%.1f s wall; the held-out reference cameras placed by a similarity from the reference onto our cameras of "
                "the kept photos; renders at the photo's size%s; region: %s\n",
                int(split.heldOut.size()), int(set.truth.size()), HeldOut::kEvery, qPrintable(heldNames.join(' ')),
                int(split.kept.size()), options.threads, run.wallSeconds,
                set.truth.front().distortion.empty() ? "" : ", photos undistorted by the reference lens",
                qPrintable(set.regionSource));
    std::map<QString, Pose> ours;
    Lens lens;
    if (!run.completed || !readTextModel(configuration.camerasDirectory, &ours, &lens)) {
        std::printf("  held-out failed: %s\n", qPrintable(run.failure));
        return;
    }
    // Only kept cameras can take part: the engine has no pose for a held-out photo. The fitted
    // similarity is then applied to the held-out reference poses.
    const auto alignment = alignmentOver(split.kept, ours);
    int placed = 0;
    for (const Calibration &c : split.kept)
        placed += ours.count(c.image) ? 1 : 0;
    std::printf("  held out: the engine placed %d of the %d photos it was given\n", placed, int(split.kept.size()));
    QString error;
    const auto usdz = Usdz::read(model, &error);
    if (!alignment || !usdz) {
        std::printf("  held-out failed: %s\n", !usdz ? qPrintable(error) : "the cameras cannot be aligned");
        return;
    }
    Totals totals;
    for (const Calibration &c : split.heldOut)
        if (const auto s = scoreView(*usdz, c, *alignment, set, work, true)) {
            totals.add(*s);
        }
    // Needed before the summary, since `std::min_element` on an empty list returns an end iterator
    // that must not be dereferenced.
    if (totals.covered.empty())
        return;
    // The worst view is the smallest value, as higher is better for both coverage and PSNR. Open
    // edges belong to the whole model, not to a view.
    std::printf("  held-out views, mean of %d: region covered %.1f %% (worst %.1f %%), PSNR %.2f dB (worst %.2f), SSIM %.3f, "
                "model outside the region %.1f %%, %d open edges; goals: %s\n",
                int(totals.covered.size()), mean(totals.covered) * 100,
                *std::min_element(totals.covered.begin(), totals.covered.end()) * 100, mean(totals.psnr),
                *std::min_element(totals.psnr.begin(), totals.psnr.end()), mean(totals.ssim), mean(totals.outside) * 100,
                MeshTopology::of(*usdz).boundaryEdges, qPrintable(set.heldOutGoal));
}

void benchmarkRealSet(const RealSet &set, const BenchOptions &options)
{
    // Leaves before the set's folder is cleared, so results of an earlier full run outside
    // `held-out` survive.
    if (options.heldOutOnly) {
        std::printf("\n%s: held-out views only\n", set.name);
        measureHeldOut(set, options);
        return;
    }
    const QString work = QDir(options.folder).filePath(QString::fromLatin1(set.name));
    // The `held-out` folder lies inside this one, so the clearing has to come before
    // `measureHeldOut`.
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    const double path = pathLength(set.truth), radius = ringRadius(set.truth);
    Configuration configuration;
    configuration.camerasDirectory = QDir(work).filePath("ours");
    const QString model = QDir(work).filePath("model.usdz");
    const TimedReconstruction run = reconstructTimed(set.images, configuration, model, Detail::Reduced);
    std::printf("\n%s: all %d photos, cameras against the reference after a similarity alignment; %d threads for ours and "
                "for COLMAP; CPU time: ours of this process, COLMAP's of its processes; model %s\n",
                set.name, int(set.truth.size()), options.threads, qPrintable(model));
    std::map<QString, Pose> ours;
    Lens ourLens;
    // A failure here is printed but does not end the benchmark: COLMAP and the held-out part still
    // get their turn.
    if (!run.completed || !readTextModel(configuration.camerasDirectory, &ours, &ourLens))
        std::printf("  ours    failed: %s\n", qPrintable(run.failure));
    else {
        printRealErrors("ours", compare(ours, set.truth), int(set.truth.size()), path, radius, ourLens, set.referenceK1,
                        run.wallSeconds, run.cpuSeconds, "the textured model");
        renderGivenViews(set, model, ours, work);
    }
    if (run.completed) {
        std::printf("  ours    peak memory %.0f MB", run.peakMegabytes);
        if (const auto mesh = readModel(model))
            std::printf(", %d triangles, %d open edges", int(mesh->triangles.size()), mesh->openEdges);
        std::printf("\n");
    }
    if (options.colmap) {
        if (const auto theirs = colmapSparse(set.images, QDir(work).filePath("colmap"), 1600, set.sequential, options.threads)) {
            printRealErrors("COLMAP", compare(theirs->poses, set.truth), int(set.truth.size()), path, radius, theirs->lens,
                            set.referenceK1, theirs->wallSeconds, theirs->cpuSeconds, "the sparse model");
            // A ratio needs both runs. With 60 s for ours and 120 s for COLMAP it prints 0.50. The
            // tiny floor guards against a CPU time of zero.
            if (run.completed)
                std::printf("  time ratio ours (whole pipeline) / COLMAP (sparse model): %.2f wall, %.2f CPU (goal: under 1 "
                            "for both)\n",
                            run.wallSeconds / theirs->wallSeconds, run.cpuSeconds / std::max(theirs->cpuSeconds, 1e-9));
        } else
            std::printf("  COLMAP  failed\n");
    }
    // Runs the engine a second time on fewer photos, so its model and times are separate from
    // those above.
    if (options.heldOut)
        measureHeldOut(set, options);
}
