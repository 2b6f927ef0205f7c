/*
 * Turns a folder of HEIC photos and their checkpoints (pose, depth, mask) into a textured mesh
 * written as USDZ. `prepare` runs the stages in a fixed order: read the shots, bring passes of
 * other tracking frames into the first, find the object's extent, fuse the depth, extract the
 * surface and trim it to the object. The stages share one `Impl`: alignment corrects the poses in
 * `shots`, and texturing later projects with those same poses. `writeModel` needs the mesh
 * `prepare` leaves behind; it reduces a copy of it and bakes an atlas for the wanted detail. A
 * stage that gives up on cancellation returns false and leaves the error text empty.
 */
#include "ReconstructionEngine.h"

#include "DepthFusion.h"
#include "HeicImage.h"
#include "PassAlignment.h"
#include "PoseRefinement.h"
#include "ShotCheckpoint.h"
#include "Usdz.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/utility/Logging.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

using Photogrammetry::Detail;
using Photogrammetry::ProcessingStage;

namespace {

// One photo with all that later stages need of it. The two poses must stay inverses of each other:
// fusion reads `cameraToObject`, texturing reads both, so a step that moves one has to recompute
// the other.
struct Shot {
    ShotCheckpoint checkpoint;
    QImage color;              // RGB888
    CameraIntrinsics colorK;   // scaled to `color`
    DepthMap depth;            // metres, masked to the object
    Eigen::Matrix4d cameraToObject = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d objectToCamera = Eigen::Matrix4d::Identity();
    // True only after a mask was checked and applied to `depth`. Pass alignment and the extent go
    // by this flag.
    bool masked = false;
};

// Copies by row and column, so the storage order of the two matrix types does not matter. The
// source holds floats, so a rotation arrives orthogonal only to float accuracy, which the
// tolerances of `isRigid` have to allow.
Eigen::Matrix4d toEigen(const QMatrix4x4 &m)
{
    Eigen::Matrix4d e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            e(r, c) = double(m(r, c));
    return e;
}

// True for a rotation plus a translation. The orthogonality test alone would let a mirror pass:
// diag(1, 1, -1) times its transpose is the identity, but its determinant is -1, so the second
// test refuses it.
bool isRigid(const Eigen::Matrix4d &m)
{
    // Comes first because Eigen's `maxCoeff` gives no defined result when a NaN is among the
    // coefficients.
    if (!m.allFinite())
        return false;
    const Eigen::Matrix3d r = m.block<3, 3>(0, 0);
    // Catches scale and shear: a uniform scale of 1.001 puts about 1.002 on the diagonal, which is
    // 0.002 off and over the limit.
    const double orthogonality = (r * r.transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
    return orthogonality < 1e-3 && std::abs(r.determinant() - 1.0) < 1e-3
        && (m.row(3) - Eigen::RowVector4d(0, 0, 0, 1)).cwiseAbs().maxCoeff() < 1e-6;
}

// Samples at continuous pixel coordinates whose pixel centres lie at +0.5: x = 2.5 is exactly
// pixel 2, x = 3.0 the even mix of pixels 2 and 3. Positions beyond the border take the border's
// colour. The image must be RGB888, since the code steps three bytes per pixel, and must not be
// empty.
Eigen::Vector3d bilinear(const QImage &image, double x, double y)
{
    x = std::clamp(x - 0.5, 0.0, double(image.width() - 1));
    y = std::clamp(y - 0.5, 0.0, double(image.height() - 1));
    const int x0 = int(x), y0 = int(y);
    // In the last column or row the neighbour is the pixel itself, so nothing is read past the end
    // of the image.
    const int x1 = std::min(x0 + 1, image.width() - 1), y1 = std::min(y0 + 1, image.height() - 1);
    const double fx = x - x0, fy = y - y0;
    const uchar *r0 = image.constScanLine(y0);
    const uchar *r1 = image.constScanLine(y1);
    Eigen::Vector3d c;
    for (int k = 0; k < 3; ++k) {
        const double top = r0[x0 * 3 + k] * (1 - fx) + r0[x1 * 3 + k] * fx;
        const double bottom = r1[x0 * 3 + k] * (1 - fx) + r1[x1 * 3 + k] * fx;
        c[k] = top * (1 - fy) + bottom * fy;
    }
    return c;
}

// Runs `work(begin, end)` over [0, count) on both cores.
template <typename Work>
void parallelFor(int count, Work work, int minimum = 64)
{
    // `hardware_concurrency` may return 0 when the number is unknown; the outer max turns that
    // into one worker.
    const int workers = int(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    // Short ranges run on the calling thread, where starting threads would cost more than it
    // gains. A caller whose single items are expensive lowers `minimum`, as the photo decoding
    // does with 1.
    if (workers == 1 || count < minimum) {
        work(0, count);
        return;
    }
    std::vector<std::thread> threads;
    // Rounded up so the chunks cover the whole range: 10 items on 4 workers give chunks of 3, 3, 3
    // and 1. With 5 items the chunk is 2 and the fourth worker's range would start at 6, past the
    // end, so it gets no thread.
    const int chunk = (count + workers - 1) / workers;
    for (int w = 0; w < workers; ++w) {
        const int begin = w * chunk, end = std::min(count, begin + chunk);
        if (begin < end)
            threads.emplace_back([&work, begin, end] { work(begin, end); });
    }
    // The threads hold `work` by reference, and through it the caller's locals, so all must end
    // before this returns. There is no locking: `work` may write only to what belongs to its own
    // indices, and must let no exception escape, which would end the process.
    for (auto &t : threads)
        t.join();
}

// Reads one shot: its photo, depth and mask; false with `error` set.
bool readShot(const QDir &images, const QString &checkpointFolder, const ShotCheckpoint &cp, Shot *out, QString *error)
{
    QString readError;
    // Filled locally and moved to `*out` only at the end, so a failed read leaves `*out` as it
    // was.
    Shot shot;
    shot.checkpoint = cp;
    // A failed read stays a null image through the conversion, so one check afterwards covers
    // both. `bilinear` depends on this format.
    shot.color = HeicImage::read(images.filePath(cp.image), &readError).convertToFormat(QImage::Format_RGB888);
    if (shot.color.isNull()) {
        *error = QStringLiteral("Cannot read the photo %1: %2.").arg(cp.image, readError);
        return false;
    }
    // Shots may be stored at another resolution than the intrinsics describe, never
    // another shape.
    const double sx = double(shot.color.width()) / cp.colorIntrinsics.width;
    // A photo stored 2016 wide with intrinsics for 4032 gives a scale of 0.5.
    const double sy = double(shot.color.height()) / cp.colorIntrinsics.height;
    // Two percent leaves room for rounded sizes: 1000 x 752 against 4000 x 3000 gives 0.25 and
    // 0.2507 and passes. A photo turned on its side, 3000 x 4000, gives 0.75 and 1.33 and is
    // refused.
    if (std::abs(sx - sy) > 0.02 * std::max(sx, sy)) {
        *error = QStringLiteral("Inconsistent checkpoint data: the photo %1 does not match its intrinsics.").arg(cp.image);
        return false;
    }
    // With pixel centres at +0.5, coordinates scale from the image corner, so the principal point
    // is simply multiplied, with no half-pixel correction.
    shot.colorK = {shot.color.width(), shot.color.height(), cp.colorIntrinsics.fx * sx, cp.colorIntrinsics.fy * sy,
                   cp.colorIntrinsics.cx * sx, cp.colorIntrinsics.cy * sy};
    auto depth = cp.readDepth(checkpointFolder, &readError);
    if (!depth) {
        *error = QStringLiteral("Inconsistent checkpoint data: %1.").arg(readError);
        return false;
    }
    shot.depth = std::move(*depth);
    const QImage mask = cp.readMask(checkpointFolder);
    // A checkpoint that names no mask is accepted: its depth stays whole and the shot counts as
    // unmasked. A named mask must load at the depth map's size, because one (x, y) indexes both
    // below.
    if (!cp.maskFile.isEmpty()) {
        if (mask.isNull() || mask.width() != shot.depth.width || mask.height() != shot.depth.height) {
            *error = QStringLiteral("Inconsistent checkpoint data: missing or mismatched mask for %1.").arg(cp.image);
            return false;
        }
        // Keep the object, and drop its silhouette's edge, where depth mixes object and background.
        const int w = mask.width(), h = mask.height();
        // Positions beyond the image count as background, so depth on the image border is dropped
        // too. Reads one byte per pixel.
        auto inside = [&](int x, int y) {
            return x >= 0 && y >= 0 && x < w && y < h && mask.constScanLine(y)[x] > 127;
        };
        constexpr int edge = 1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                bool keep = true;
                // Tests a plus shape: with an edge of 1, the pixel itself and its four direct
                // neighbours, not the diagonal ones.
                for (int d = -edge; d <= edge && keep; ++d)
                    keep = inside(x + d, y) && inside(x, y + d);
                // Zero means "no measurement" in a depth map; the extent, the registration and the
                // texturing all skip such pixels. `inside` reads the mask rather than the depth,
                // so clearing in place does not eat further into the object.
                if (!keep)
                    shot.depth.metres[size_t(y) * size_t(w) + size_t(x)] = 0;
            }
        shot.masked = true;
    }
    shot.cameraToObject = toEigen(cp.cameraToObject);
    // Has to precede the inverse: a rigid motion always has one.
    if (!isRigid(shot.cameraToObject)) {
        *error = QStringLiteral("Inconsistent checkpoint data: the pose of %1 is not a rigid motion.").arg(cp.image);
        return false;
    }
    shot.objectToCamera = shot.cameraToObject.inverse();
    *out = std::move(shot);
    return true;
}

} // namespace

// The methods build on each other's results: `readCapture` fills `shots`, `align` sets the bounds
// and the voxel size and has `registerAndFuse` fill `volume`, `extractSurface` turns that into
// `fused`, and `extract` trims it. `reduce` and `bake` leave `shots` and `fused` unchanged.
struct ReconstructionEngine::Impl {
    QString imagesFolder;
    QString checkpointFolder;
    Progress progress;
    Cancelled cancelled;
    Statistics statistics;
    std::vector<Shot> shots;
    // Set by `align`, margin included. `extract` later clips the surface against the same box.
    Eigen::Vector3d boundsMin, boundsMax;
    // Exists only from fusion until the surface is extracted.
    std::unique_ptr<DepthFusion> volume;
    // Null before the surface is extracted and again when extraction finds no usable object;
    // `writeModel` tests for that.
    std::shared_ptr<open3d::geometry::TriangleMesh> fused;

    bool readCapture(QString *error);
    // Takes no error text, so when it returns false the caller sees an empty error, as after a
    // cancellation.
    bool placeTrackingFrames();
    bool align(QString *error);
    // Fuses every shot either way; `registering` decides whether poses are corrected first.
    bool registerAndFuse(bool registering);
    bool extractSurface(QString *error);
    bool extract(QString *error);
    // Returns a mesh of its own with vertex and triangle normals computed, both of which `bake`
    // reads.
    std::shared_ptr<open3d::geometry::TriangleMesh> reduce(Detail detail);
    bool bake(const open3d::geometry::TriangleMesh &mesh, Detail detail, Usdz::Model *model);
};

// Both callbacks are called without a check, so both must be set. The Open3D verbosity set here
// applies to the whole process, not just to this engine.
ReconstructionEngine::ReconstructionEngine(const QString &imagesFolder, const QString &checkpointFolder,
                                           Progress progress, Cancelled cancelled)
    : d(std::make_unique<Impl>())
{
    d->imagesFolder = imagesFolder;
    d->checkpointFolder = checkpointFolder;
    d->progress = std::move(progress);
    d->cancelled = std::move(cancelled);
    // Failures come back as errors; Open3D's own console chatter is not for the user.
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
}

// Defined here because `unique_ptr` needs the complete `Impl` to delete it.
ReconstructionEngine::~ReconstructionEngine() = default;

// The reference lives as long as the engine and its values fill in as stages run: the texture size
// and final triangle count appear only during `writeModel`.
const ReconstructionEngine::Statistics &ReconstructionEngine::statistics() const
{
    return d->statistics;
}

// The limit for `Raw` is one no mesh exceeds, so `reduce` then copies the mesh instead of
// decimating it.
int ReconstructionEngine::triangleBudget(Detail detail)
{
    switch (detail) {
    case Detail::Preview: return 25000;
    case Detail::Reduced: return 50000;
    case Detail::Medium: return 100000;
    case Detail::Full: return 250000;
    case Detail::Raw: return std::numeric_limits<int>::max();
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new detail is not handled above.
    return 50000;
}

bool ReconstructionEngine::prepare(QString *error)
{
    error->clear();
    // The chain stops at the first stage that fails, so no stage runs on incomplete results of an
    // earlier one.
    return d->readCapture(error) && d->placeTrackingFrames() && d->align(error) && d->extractSurface(error)
           && d->extract(error);
}

// Can be called again with another detail after one `prepare`, since each call reduces its own
// copy of the fused mesh.
bool ReconstructionEngine::writeModel(const QString &path, Detail detail, QString *error)
{
    error->clear();
    if (!d->fused) {
        *error = QStringLiteral("nothing to reconstruct");
        return false;
    }
    d->progress(ProcessingStage::Optimization, 0);
    auto mesh = d->reduce(detail);
    d->progress(ProcessingStage::Optimization, 1);
    if (d->cancelled())
        return false;

    Usdz::Model model;
    d->progress(ProcessingStage::TextureMapping, 0);
    if (!d->bake(*mesh, detail, &model))
        return false;
    // `bake` reports up to 0.6 itself; the rest of the stage is left for writing the file.
    d->progress(ProcessingStage::TextureMapping, 0.8);
    if (d->cancelled())
        return false;
    if (!Usdz::write(path, model, error))
        return false;
    // Recorded only once the file is written. This counts the reduced mesh; `fusedTriangles` holds
    // the count before reduction.
    d->statistics.triangles = int(mesh->triangles_.size());
    d->progress(ProcessingStage::TextureMapping, 1);
    return true;
}

// --- preProcessing: read and check every shot ------------------------------------------

bool ReconstructionEngine::Impl::readCapture(QString *error)
{
    progress(ProcessingStage::PreProcessing, 0);
    const QDir images(imagesFolder);
    // This list serves to check and count the photos; the order of the shots comes from the
    // checkpoints.
    const QStringList photos = images.entryList(QDir::Files, QDir::Name).filter(
        QRegularExpression(QStringLiteral("\\.heic$"), QRegularExpression::CaseInsensitiveOption));
    if (photos.isEmpty()) {
        *error = QStringLiteral("No images to reconstruct: the images folder holds no HEIC photos.");
        return false;
    }
    if (checkpointFolder.isEmpty() || !QFileInfo(checkpointFolder).isDir()) {
        *error = QStringLiteral("The checkpoint folder is missing: the photos cannot be placed without it.");
        return false;
    }
    QString readError;
    auto checkpoints = ShotCheckpoint::readAll(checkpointFolder, &readError);
    if (!checkpoints) {
        *error = QStringLiteral("Inconsistent checkpoint data: %1.").arg(readError);
        return false;
    }
    // An empty list is not damaged data but a capture without any, hence its own message.
    if (checkpoints->empty()) {
        *error = QStringLiteral("The photos have no checkpoint data (poses and depth); reconstruction from "
                                "photos alone is not supported yet.");
        return false;
    }

    // The value tells whether a checkpoint uses the photo. The two directions differ: a checkpoint
    // without its photo is an error, a photo without a checkpoint is only counted as skipped. With
    // 12 photos and 10 checkpoints naming different ones, 2 are skipped.
    QHash<QString, bool> photoNames;
    for (const QString &p : photos)
        photoNames.insert(p, false);
    for (const ShotCheckpoint &cp : *checkpoints) {
        if (!photoNames.contains(cp.image)) {
            *error = QStringLiteral("Inconsistent checkpoint data: the photo %1 is missing.").arg(cp.image);
            return false;
        }
        photoNames[cp.image] = true;
    }
    // Decoding dominates this stage: a batch at a time on every core, checking for
    // cancellation between batches.
    const int count = int(checkpoints->size());
    const int batch = 8;
    // Sized before any thread starts, so each writes its own slots and nothing is reallocated
    // under them.
    shots.resize(size_t(count));
    std::vector<QString> errors(static_cast<size_t>(count));
    for (int first = 0; first < count; first += batch) {
        if (cancelled())
            return false;
        const int last = std::min(count, first + batch);
        // The ranges handed out are relative to the batch, so `first` is added back. With 20
        // checkpoints the batches are 0-8, 8-16 and 16-20. The returned bool can be ignored
        // because `readShot` sets an error text on each failure.
        parallelFor(last - first, [&](int begin, int end) {
            for (int i = first + begin; i < first + end; ++i)
                readShot(images, checkpointFolder, (*checkpoints)[size_t(i)], &shots[size_t(i)], &errors[size_t(i)]);
        }, 1);
        // Searched in checkpoint order, so the same failure is reported whichever thread finished
        // first.
        for (int i = first; i < last; ++i)
            if (!errors[size_t(i)].isEmpty()) {
                *error = errors[size_t(i)];
                shots.clear();
                return false;
            }
        progress(ProcessingStage::PreProcessing, double(last) / double(count));
    }
    statistics.shotCount = int(shots.size());
    statistics.skippedImages = int(std::count(photoNames.cbegin(), photoNames.cend(), false));
    return true;
}

// --- imageAlignment: passes of other tracking frames placed in the first ------------------

bool ReconstructionEngine::Impl::placeTrackingFrames()
{
    // The views point at the depth and colour inside `shots`, which must therefore not be moved or
    // resized until the alignment has returned its placements.
    std::vector<PassAlignment::View> views;
    for (const Shot &s : shots)
        if (s.masked)
            views.push_back({s.checkpoint.trackingFrame, &s.depth, s.checkpoint.depthIntrinsics, &s.color, s.colorK,
                             s.cameraToObject});
    const PassAlignment alignment(std::move(views));
    const std::vector<int> frames = alignment.frames();
    // One tracking frame, or no masked shot at all, leaves nothing to place, and the poses stay as
    // read.
    if (frames.size() < 2)
        return true;
    progress(ProcessingStage::ImageAlignment, 0);
    const auto placements = alignment.alignToFirstFrame(cancelled);
    if (!placements)
        return false;
    // Shots of a pass that cannot be placed would spoil the model: leave them out.
    std::vector<Shot> placed;
    for (Shot &s : shots) {
        // The first frame is the reference, so its shots keep their poses.
        if (s.checkpoint.trackingFrame != frames.front()) {
            const auto it = placements->find(s.checkpoint.trackingFrame);
            if (it == placements->end()) {
                ++statistics.unplacedShots;
                continue;
            }
            // The right factor acts first: camera to its own tracking frame, then from there to
            // the first frame.
            s.cameraToObject = it->second.firstFromFrame * s.cameraToObject;
            s.objectToCamera = s.cameraToObject.inverse();
        }
        placed.push_back(std::move(s));
    }
    shots = std::move(placed);
    return true;
}

// --- imageAlignment: the object's extent, then each shot registered and fused -----------

bool ReconstructionEngine::Impl::align(QString *error)
{
    progress(ProcessingStage::ImageAlignment, 0);
    // A single masked shot is enough to leave the unmasked ones out of the extent, since their
    // depth still includes the surroundings.
    const bool anyMasked = std::any_of(shots.begin(), shots.end(), [](const Shot &s) { return s.masked; });
    std::vector<double> xs, ys, zs;
    for (size_t i = 0; i < shots.size(); ++i) {
        const Shot &s = shots[i];
        if (anyMasked && !s.masked)
            continue;
        const CameraIntrinsics &k = s.checkpoint.depthIntrinsics;
        // Every second pixel in both directions, a quarter of the samples, is plenty for
        // percentiles.
        for (int y = 0; y < s.depth.height; y += 2)
            for (int x = 0; x < s.depth.width; x += 2) {
                const double z = s.depth.at(x, y);
                if (z <= 0)
                    continue;
                // Back-projects the pixel's centre, with z measured along the optical axis: for fx
                // = 200, cx = 100 and z = 0.4 m, column 150 lies at 50.5 / 200 * 0.4 = 0.101 m.
                const Eigen::Vector4d pc((x + 0.5 - k.cx) / k.fx * z, (y + 0.5 - k.cy) / k.fy * z, z, 1);
                const Eigen::Vector4d po = s.cameraToObject * pc;
                // Without masks only what stands on the support near the frame's axis is the object.
                if (!anyMasked && (po.z() < 0.003 || std::hypot(po.x(), po.y()) > 0.5))
                    continue;
                xs.push_back(po.x());
                ys.push_back(po.y());
                zs.push_back(po.z());
            }
        if (cancelled())
            return false;
        progress(ProcessingStage::ImageAlignment, 0.1 * double(i + 1) / double(shots.size()));
    }
    // Also guarantees that `percentile` below never sees an empty list, where `size() - 1` would
    // wrap around.
    if (xs.size() < 50) {
        *error = QStringLiteral("Nothing to reconstruct: the depth data shows no object.");
        return false;
    }
    // `nth_element` finds the value without a full sort but reorders the list. Each axis is
    // reordered separately, so afterwards equal indices in `xs`, `ys` and `zs` no longer belong to
    // one point.
    auto percentile = [](std::vector<double> &v, double q) {
        const size_t n = std::min(v.size() - 1, size_t(q * double(v.size() - 1)));
        std::nth_element(v.begin(), v.begin() + long(n), v.end());
        return v[n];
    };
    // Leaves out the outer half percent on each side, so a few stray depths cannot inflate the
    // box. Of 10001 samples the lower bound is the one at index 50.
    boundsMin = {percentile(xs, 0.005), percentile(ys, 0.005), percentile(zs, 0.005)};
    boundsMax = {percentile(xs, 0.995), percentile(ys, 0.995), percentile(zs, 0.995)};
    // The longest side sets the voxel size: 0.22 m gives 2 mm, while 0.05 m would give 0.45 mm and
    // is raised to the 1.2 mm minimum.
    const double extent = (boundsMax - boundsMin).maxCoeff();
    // About 110 voxels across the object whatever its size, which bounds the volume's memory.
    statistics.voxelSize = std::max(extent / 110.0, 0.0012);
    // Gives back what the percentiles cut off and leaves room around the surface: 0.032 m for an
    // extent of 0.22 m with 2 mm voxels.
    const Eigen::Vector3d margin = Eigen::Vector3d::Constant(0.1 * extent + 5 * statistics.voxelSize);
    boundsMin -= margin;
    boundsMax += margin;
    // The object stands on the support plane z = 0 of its frame: nothing of it is below.
    boundsMin.z() = std::max(boundsMin.z(), -2 * statistics.voxelSize);
    // With no mask to separate object and table, the box starts 1.5 voxels above the support plane
    // to keep the table out.
    if (!anyMasked)
        boundsMin.z() = std::max(boundsMin.z(), 1.5 * statistics.voxelSize);
    // Without masks the table and the background would steer the registration.
    return registerAndFuse(anyMasked);
}

bool ReconstructionEngine::Impl::registerAndFuse(bool registering)
{
    volume = std::make_unique<DepthFusion>(boundsMin, boundsMax, statistics.voxelSize);
    // The first tenth of the stage went to measuring the extent.
    auto reportFused = [this](double fraction) { progress(ProcessingStage::ImageAlignment, 0.1 + 0.9 * fraction); };
    if (!registering) {
        for (size_t i = 0; i < shots.size(); ++i) {
            if (cancelled())
                return false;
            volume->integrate(shots[i].depth, shots[i].checkpoint.depthIntrinsics, shots[i].cameraToObject);
            reportFused(double(i + 1) / double(shots.size()));
        }
        return true;
    }
    std::vector<PoseRefinement::Shot> measured(shots.size());
    // The depth maps are passed by pointer, so `shots` must stay in place during the refinement.
    // The corrected poses come back in `measured`.
    for (size_t i = 0; i < shots.size(); ++i)
        measured[i] = {&shots[i].depth, shots[i].checkpoint.depthIntrinsics, shots[i].cameraToObject};
    // Integrates each shot into `volume` itself, right after correcting it, because the next shot
    // is registered against what is fused so far. Fusing again here would count every shot twice.
    const auto summary = PoseRefinement(*volume).refine(measured, cancelled, reportFused);
    // A cancelled refinement stops partway, so this leaves before a mix of corrected and
    // uncorrected poses is copied back.
    if (cancelled())
        return false;
    for (size_t i = 0; i < shots.size(); ++i) {
        shots[i].cameraToObject = measured[i].cameraToObject;
        shots[i].objectToCamera = measured[i].cameraToObject.inverse();
    }
    statistics.registeredShots = summary.registered;
    statistics.largestPoseCorrection = summary.largestCorrection;
    return true;
}

// --- pointCloudGeneration: the fused surface -----------------------------------------------

bool ReconstructionEngine::Impl::extractSurface(QString *error)
{
    progress(ProcessingStage::PointCloudGeneration, 0);
    fused = volume->extractMesh();
    // The mesh is all that later stages read, so the volume's memory is released before texturing.
    volume.reset();
    if (!fused || fused->triangles_.empty()) {
        *error = QStringLiteral("Nothing to reconstruct: the depth data gives no surface.");
        fused.reset();
        return false;
    }
    progress(ProcessingStage::PointCloudGeneration, 1);
    return true;
}

// --- meshGeneration: keep the object -----------------------------------------------------

bool ReconstructionEngine::Impl::extract(QString *error)
{
    progress(ProcessingStage::MeshGeneration, 0);
    // Clustering goes by shared vertex indices, so copies of the same point would break one
    // surface into many pieces. Merging can collapse thin triangles, hence the next call.
    fused->RemoveDuplicatedVertices();
    fused->RemoveDegenerateTriangles();
    {
        std::vector<bool> outside(fused->triangles_.size(), false);
        for (size_t t = 0; t < fused->triangles_.size(); ++t) {
            const auto &tri = fused->triangles_[t];
            // One corner within the bounds is enough to keep a triangle, so those crossing the
            // border of the box stay whole.
            bool in = false;
            for (int k = 0; k < 3; ++k) {
                const Eigen::Vector3d &p = fused->vertices_[size_t(tri[k])];
                in = in || ((p.array() >= boundsMin.array()).all() && (p.array() <= boundsMax.array()).all());
            }
            outside[t] = !in;
        }
        fused->RemoveTrianglesByMask(outside);
    }
    if (cancelled())
        return false;
    progress(ProcessingStage::MeshGeneration, 0.6);
    // The object is the largest connected piece and whatever is of a size with it: a part
    // seen only from one side, like the inside of a cup seen through its opening, can be
    // cut off from the rest by what no shot saw. Small pieces are floaters.
    const auto [clusters, counts, areas] = fused->ClusterConnectedTriangles();
    if (counts.empty()) {
        *error = QStringLiteral("Nothing to reconstruct: no surface of the object remains.");
        fused.reset();
        return false;
    }
    // Compares area, not triangle count: if the largest piece has 0.05 square metres, pieces under
    // 0.001 go.
    const double largestArea = *std::max_element(areas.begin(), areas.end());
    std::vector<bool> floater(clusters.size());
    for (size_t t = 0; t < clusters.size(); ++t)
        floater[t] = areas[size_t(clusters[t])] < 0.02 * largestArea;
    fused->RemoveTrianglesByMask(floater);
    fused->RemoveUnreferencedVertices();
    if (fused->triangles_.size() < 20) {
        *error = QStringLiteral("Nothing to reconstruct: the object's surface is too small.");
        fused.reset();
        return false;
    }
    statistics.fusedTriangles = int(fused->triangles_.size());
    progress(ProcessingStage::MeshGeneration, 1);
    return true;
}

// --- optimization: the detail's triangle budget -------------------------------------------

std::shared_ptr<open3d::geometry::TriangleMesh> ReconstructionEngine::Impl::reduce(Detail detail)
{
    const int budget = triangleBudget(detail);
    std::shared_ptr<open3d::geometry::TriangleMesh> mesh;
    if (int(fused->triangles_.size()) > budget) {
        // With no limit on the error, only the triangle budget ends the decimation.
        mesh = fused->SimplifyQuadricDecimation(budget, std::numeric_limits<double>::infinity(), 1.0);
        mesh->RemoveDegenerateTriangles();
        mesh->RemoveUnreferencedVertices();
        // Decimation may stop a few triangles above the target.
        if (int(mesh->triangles_.size()) > budget)
            mesh->triangles_.resize(size_t(budget));
        // Cutting triangles off the end of the list can leave vertices nobody uses, so they are
        // cleared once more.
        mesh->RemoveUnreferencedVertices();
    } else {
        // A copy, because the normals computed below would otherwise be written into `fused`.
        mesh = std::make_shared<open3d::geometry::TriangleMesh>(*fused);
    }
    // The vertex normals go into the model; the triangle normals decide which shot faces a
    // triangle.
    mesh->ComputeVertexNormals();
    mesh->ComputeTriangleNormals();
    return mesh;
}

// --- textureMapping: an atlas from the best-facing shot per triangle ----------------------

bool ReconstructionEngine::Impl::bake(const open3d::geometry::TriangleMesh &mesh, Detail detail, Usdz::Model *model)
{
    const int triangles = int(mesh.triangles_.size());
    const int maxSide = detail == Detail::Preview || detail == Detail::Reduced ? 2048 : 4096;
    // Two triangles share a square cell, one on each side of its diagonal.
    const int cells = (triangles + 1) / 2;
    // 50000 triangles need 25000 cells, so 159 per row; with a limit of 2048 each cell gets 12
    // pixels and the atlas is 1908 wide.
    const int perRow = std::max(1, int(std::ceil(std::sqrt(double(cells)))));
    // The upper limit keeps the atlas of a small mesh small. The lower one takes precedence over
    // `maxSide`, because the inset triangles below vanish in a cell of 3 pixels.
    const int cell = std::clamp(maxSide / perRow, 4, 32);
    const int side = perRow * cell;
    statistics.textureSize = side;

    // The best-facing shot that sees the triangle: in frame and not hidden in its depth.
    std::vector<int> best(size_t(triangles), -1);
    parallelFor(triangles, [&](int begin, int end) {
        for (int t = begin; t < end; ++t) {
            const auto &tri = mesh.triangles_[size_t(t)];
            const Eigen::Vector3d centre = (mesh.vertices_[size_t(tri[0])] + mesh.vertices_[size_t(tri[1])]
                                            + mesh.vertices_[size_t(tri[2])]) / 3.0;
            const Eigen::Vector3d normal = mesh.triangle_normals_[size_t(t)];
            double bestScore = -1;
            int bestShot = -1;
            for (size_t i = 0; i < shots.size(); ++i) {
                const Shot &s = shots[i];
                const Eigen::Vector3d eye = s.cameraToObject.block<3, 1>(0, 3);
                const Eigen::Vector3d toEye = eye - centre;
                const double distance = toEye.norm();
                // The cosine between the normal and the direction to the camera; the max avoids
                // dividing by zero when the two points coincide.
                const double facing = normal.dot(toEye) / std::max(distance, 1e-9);
                // Drops shots that see the triangle from behind or at more than about 87 degrees
                // from its normal.
                if (facing <= 0.05)
                    continue;
                bool visible = true;
                // All three corners must be in frame. The triangle's projection then lies in frame
                // as a whole, so every texel baked from this shot finds real image content.
                for (int k = 0; k < 3 && visible; ++k) {
                    const Eigen::Vector4d pc = s.objectToCamera * mesh.vertices_[size_t(tri[k])].homogeneous();
                    if (pc.z() <= 1e-3) {
                        visible = false;
                        break;
                    }
                    const double u = s.colorK.fx * pc.x() / pc.z() + s.colorK.cx;
                    const double v = s.colorK.fy * pc.y() / pc.z() + s.colorK.cy;
                    visible = u >= 1 && v >= 1 && u <= s.colorK.width - 1 && v <= s.colorK.height - 1;
                }
                if (!visible)
                    continue;
                // Hiding is tested at the centre only, and with the depth map's own intrinsics, as
                // its resolution differs from the photo's.
                const Eigen::Vector4d pc = s.objectToCamera * centre.homogeneous();
                const CameraIntrinsics &dk = s.checkpoint.depthIntrinsics;
                const int dx = int(dk.fx * pc.x() / pc.z() + dk.cx), dy = int(dk.fy * pc.y() / pc.z() + dk.cy);
                // Where the depth map does not reach or holds no value, nothing speaks against the
                // shot and it stays a candidate.
                if (dx >= 0 && dy >= 0 && dx < s.depth.width && dy < s.depth.height) {
                    const float z = s.depth.at(dx, dy);
                    if (z > 0 && z < pc.z() - std::max(0.006, 4 * statistics.voxelSize))
                        continue; // something nearer hides it
                }
                // Facing matters most; nearer shots see more detail. The light falls
                // differently on a flipped object: its shots colour only what the
                // upright ones see poorly, or the surface turns patchy.
                const double score = facing / (0.5 + distance) * (s.checkpoint.flipped ? 0.5 : 1.0);
                // Any visible shot beats the starting -1, and on a tie the earlier one stays. At
                // 0.5 m an upright shot with a facing of 0.4 scores 0.4 and beats a flipped one
                // with 0.7, which scores 0.35.
                if (score > bestScore) {
                    bestScore = score;
                    bestShot = int(i);
                }
            }
            best[size_t(t)] = bestShot;
        }
    });
    progress(ProcessingStage::TextureMapping, 0.3);
    if (cancelled())
        return false;

    // Corners of the two triangles of a cell, in cell pixels, a gutter apart.
    const double c = cell;
    // For a cell of 12 these are (1,1), (10,1), (1,10) and (11,11), (2,11), (11,2): the second
    // triangle is the first after a half turn, so both have the same winding.
    const Eigen::Vector2d corners[2][3] = {{{1, 1}, {c - 2, 1}, {1, c - 2}}, {{c - 1, c - 1}, {2, c - 1}, {c - 1, 2}}};

    QImage atlas(side, side, QImage::Format_RGB888);
    atlas.fill(Qt::gray);
    // Two triangles of one cell may fall to different threads, but each texel belongs to exactly
    // one triangle, so no two threads write the same bytes.
    parallelFor(triangles, [&](int begin, int end) {
        for (int t = begin; t < end; ++t) {
            const int cellIndex = t / 2, half = t % 2;
            const int x0 = (cellIndex % perRow) * cell, y0 = (cellIndex / perRow) * cell;
            const auto &tri = mesh.triangles_[size_t(t)];
            const Eigen::Vector3d p[3] = {mesh.vertices_[size_t(tri[0])], mesh.vertices_[size_t(tri[1])],
                                          mesh.vertices_[size_t(tri[2])]};
            const Eigen::Vector2d *q = corners[half];
            const Eigen::Vector2d e1 = q[1] - q[0], e2 = q[2] - q[0];
            // Equals (cell - 3) squared for both halves, so it is at least 1 with the minimum cell
            // of 4 and never divides by zero.
            const double det = e1.x() * e2.y() - e1.y() * e2.x();
            const Shot *s = best[size_t(t)] >= 0 ? &shots[size_t(best[size_t(t)])] : nullptr;
            for (int py = 0; py < cell; ++py) {
                uchar *row = atlas.scanLine(y0 + py);
                for (int px = 0; px < cell; ++px) {
                    // Texel centres exactly on the diagonal go to the second triangle, so each
                    // texel is filled once.
                    const bool lower = (px + 0.5) + (py + 0.5) < c;
                    if (lower != (half == 0))
                        continue;
                    const Eigen::Vector2d r = Eigen::Vector2d(px + 0.5, py + 0.5) - q[0];
                    // Solves r = b1 * e1 + b2 * e2 by Cramer's rule, which gives the weights of
                    // the second and third corner.
                    double b1 = (r.x() * e2.y() - r.y() * e2.x()) / det;
                    double b2 = (e1.x() * r.y() - e1.y() * r.x()) / det;
                    // Texels in the gutter lie outside the triangle and are pulled back onto its
                    // edge. They repeat the edge's colours, so texture filtering does not bleed in
                    // a neighbour. In the first half, texel (0,0) gets two small negative weights
                    // and ends up on the first corner.
                    b1 = std::clamp(b1, 0.0, 1.0);
                    b2 = std::clamp(b2, 0.0, 1.0);
                    if (b1 + b2 > 1) {
                        const double sum = b1 + b2;
                        b1 /= sum;
                        b2 /= sum;
                    }
                    const Eigen::Vector3d point = p[0] * (1 - b1 - b2) + p[1] * b1 + p[2] * b2;
                    // Stays grey where no shot sees the triangle.
                    Eigen::Vector3d colour(128, 128, 128);
                    if (s) {
                        // The chosen shot had all three corners in front of the camera, so the
                        // divisor is positive for each point between them.
                        const Eigen::Vector4d pc = s->objectToCamera * point.homogeneous();
                        colour = bilinear(s->color, s->colorK.fx * pc.x() / pc.z() + s->colorK.cx,
                                          s->colorK.fy * pc.y() / pc.z() + s->colorK.cy);
                    }
                    uchar *texel = row + (x0 + px) * 3;
                    for (int k = 0; k < 3; ++k)
                        texel[k] = uchar(std::clamp(std::lround(colour[k]), 0L, 255L));
                }
            }
        }
    });
    progress(ProcessingStage::TextureMapping, 0.6);

    // Our object frame is Z up; USD viewers expect Y up.
    auto toYUp = [](const Eigen::Vector3d &v) { return QVector3D(float(v.x()), float(v.z()), float(-v.y())); };
    // The axis change is a rotation, not a mirror: up (0, 0, 1) becomes (0, 1, 0). Triangle
    // winding therefore stays valid, and normals take the same mapping as points.
    model->points.reserve(mesh.vertices_.size());
    for (const auto &v : mesh.vertices_)
        model->points.push_back(toYUp(v));
    for (const auto &n : mesh.vertex_normals_)
        model->normals.push_back(toYUp(n));
    model->faceVertexCounts.assign(size_t(triangles), 3);
    model->faceVertexIndices.reserve(size_t(triangles) * 3);
    // Texture coordinates are stored per triangle corner, unlike points and normals, because a
    // shared vertex lies at a different place in the atlas for each of its triangles.
    model->st.reserve(size_t(triangles) * 3);
    std::vector<Eigen::Vector3d> colourSum(mesh.vertices_.size(), Eigen::Vector3d::Zero());
    std::vector<int> colourCount(mesh.vertices_.size(), 0);
    for (int t = 0; t < triangles; ++t) {
        const int cellIndex = t / 2, half = t % 2;
        const int x0 = (cellIndex % perRow) * cell, y0 = (cellIndex / perRow) * cell;
        for (int k = 0; k < 3; ++k) {
            const int vertex = mesh.triangles_[size_t(t)][k];
            // Must use the same cell layout and `corners` as the baking loop, or triangles would
            // show the wrong texels.
            const Eigen::Vector2d texel = Eigen::Vector2d(x0, y0) + corners[half][k];
            model->faceVertexIndices.push_back(vertex);
            // Image rows count down from the top while USD texture coordinates count up from the
            // bottom, so v is flipped: y = 1 in an atlas of 1908 becomes about 0.9995.
            model->st.emplace_back(float(texel.x() / side), float(1.0 - texel.y() / side));
            const QRgb rgb = atlas.pixel(std::min(side - 1, int(texel.x())), std::min(side - 1, int(texel.y())));
            colourSum[size_t(vertex)] += Eigen::Vector3d(qRed(rgb), qGreen(rgb), qBlue(rgb));
            ++colourCount[size_t(vertex)];
        }
    }
    model->displayColor.reserve(mesh.vertices_.size());
    for (size_t v = 0; v < mesh.vertices_.size(); ++v) {
        // Averages the atlas colour at the vertex over all triangles that share it; 255 brings it
        // to the range 0 to 1. A vertex without triangles gets mid grey.
        const Eigen::Vector3d mean = colourCount[v] ? Eigen::Vector3d(colourSum[v] / (255.0 * colourCount[v]))
                                                    : Eigen::Vector3d::Constant(0.5);
        model->displayColor.emplace_back(float(mean.x()), float(mean.y()), float(mean.z()));
    }
    // Moved last, because the loop above still reads its pixels.
    model->texture = std::move(atlas);
    model->metersPerUnit = 1.0;
    model->upAxis = QStringLiteral("Y");
    return true;
}
