#include "ReconstructionEngine.h"

#include "CameraExport.h"
#include "ClosedSurface.h"
#include "Decimation.h"
#include "DetailBudget.h"
#include "Conversions.h"
#include "DepthFusion.h"
#include "DepthIsolation.h"
#include "DepthScale.h"
#include "FreeSpace.h"
#include "Glb.h"
#include "MaskFiles.h"
#include "Backdrop.h"
#include "BackdropFootprint.h"
#include "ObjectMasks.h"
#include "Parallel.h"
#include "PhotoAlignment.h"
#include "PhotoMetadata.h"
#include "MeshTopology.h"
#include "PassAlignment.h"
#include "PoseRefinement.h"
#include "Shot.h"
#include "ShotReader.h"
#include "ShotCheckpoint.h"
#include "TextureBaker.h"
#include "Usdz.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/utility/Logging.h>

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <limits>
#include <map>

using Photogrammetry::Detail;
using Photogrammetry::greyOf;
using Photogrammetry::ProcessingStage;
using ShotReader::readPhoto;
using ShotReader::readShot;
using ShotReader::sharpness;

namespace {
// Around the object as its sparse points outline it, a share of its size where stereo
// still looks.
constexpr double kStereoBand = 0.1;
// A depth is the object's where at most a quarter of the photos with it in frame leave it
// out of their masks by more than a percent of the photo's side.
constexpr ObjectMasks::Agreement kDepthAgreement{0.25, 0.01};
// Near a plane of the room, in the planes' tolerances: what is not flat on it but close,
// and, along it, how far past the object's footprint the object may still reach (a
// plaque past the head it carries).
constexpr double kNearBackdrop = 3.0;
constexpr double kFootprintMargin = 4.0;
} // namespace

struct ReconstructionEngine::Impl {
    QString imagesFolder;
    QString checkpointFolder;
    Progress progress;
    Cancelled cancelled;
    Statistics statistics;
    std::vector<Shot> shots;
    Eigen::Vector3d boundsMin, boundsMax;
    std::unique_ptr<DepthFusion> volume;
    std::shared_ptr<open3d::geometry::TriangleMesh> fused;
    Options options;
    // What the shots carry; decided by the shot that carries least.
    enum class Input { PoseAndDepth, Pose, PhotosOnly } input = Input::PoseAndDepth;
    std::vector<PhotoAlignment::Photo> photos; // per shot, where poses or depth come from the photos
    // An object is closed all round; a scene (no object the cameras go round) keeps the
    // borders where the views stopped.
    bool scene = false;
    // The support the object stands on: the object frame's z = 0, when there is one.
    bool onSupport = true;
    // Walls the object hangs on or stands against (normal . x + w = 0, the normal towards
    // the cameras), and how near one depth was taken for the wall's.
    std::vector<Eigen::Vector4d> walls;
    double wallClearance = 0;

    void log(const QString &line) const
    {
        if (options.log)
            options.log(line);
    }
    void drop(std::vector<bool> &dropped, size_t shot, const QString &reason);
    void keepUndropped(const std::vector<bool> &dropped);
    bool readCapture(QString *error);
    bool readPhotos(const QStringList &names, QString *error);
    std::optional<double> measureDepthScale(bool correcting);
    bool correctDepthScale();
    bool isolateUnmasked();
    void cutFromWalls();
    void keepObjectAlone(const PhotoAlignment::Poses &poses, std::vector<std::optional<PhotoAlignment::Depth>> &depth);
    bool placeTrackingFrames();
    bool align(QString *error);
    bool alignPhotos(QString *error);
    void logIntrinsics(const PhotoAlignment::Poses &poses);
    bool exportCameras(const PhotoAlignment::Poses &poses, const std::vector<int> &shotOfPhoto, QString *error);
    std::vector<bool> readColours(const PhotoAlignment::Poses &poses);
    void setBounds(Eigen::Vector3d low, Eigen::Vector3d high, bool masked);
    bool registerAndFuse(bool registering, const std::function<void(double)> &reportFused);
    bool fuseAgainstFirstSurface(const std::function<void(double)> &reportFused);
    bool fuseShots(DepthFusion &into, const DepthFusion *shape, const std::function<void(double)> &report);
    bool extractSurface(QString *error);
    bool extract(QString *error);
    bool camerasGoAround() const;
    void closeSurface();
    std::shared_ptr<open3d::geometry::TriangleMesh> reduce(Detail detail);
    QImage fullSizePhoto(const Shot &shot, CameraIntrinsics *k) const;
    void setShotPoses(const PhotoAlignment::Poses &poses, const std::vector<size_t> &photoOfShot);
    // The room behind and under the object: its planes, and what lies near them away from
    // the object.
    struct Room {
        Backdrop planes;
        BackdropFootprint footprint;
        bool holds(const Eigen::Vector3d &p) const { return planes.holds(p) || footprint.isRoom(p); }
    };
    Room room(const PhotoAlignment::Poses &poses, const std::vector<Eigen::Vector3d> &depthPoints,
              std::vector<Eigen::Vector3d> *objectPoints) const;
    std::vector<ObjectMasks::View> maskViews(const PhotoAlignment::Poses &poses, const std::vector<size_t> &photoOfShot,
                                             const std::function<bool(const Eigen::Vector3d &)> &ofObject) const;
    void maskForStereo(const PhotoAlignment::Poses &poses, const std::vector<size_t> &photoOfShot);
    void maskObject(const PhotoAlignment::Poses &poses, const std::vector<size_t> &photoOfShot);
    QImage userMask(const Shot &shot) const;
    void keepDepthTheMasksAgreeOn(const std::vector<ObjectMasks::View> &views, const Room &room);
    bool writeMasks(QString *error);
    void maskFromSurface();
};

ReconstructionEngine::ReconstructionEngine(const QString &imagesFolder, const QString &checkpointFolder,
                                           Progress progress, Cancelled cancelled, Options options)
    : d(std::make_unique<Impl>())
{
    d->options = std::move(options);
    d->imagesFolder = imagesFolder;
    d->checkpointFolder = checkpointFolder;
    d->progress = std::move(progress);
    d->cancelled = std::move(cancelled);
    // Failures come back as errors; Open3D's own console chatter is not for the user.
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    // The engine shares its work over the cores itself: OpenCV's own threads inside each
    // piece of it would only contend with ours.
    cv::setNumThreads(1);
}

ReconstructionEngine::~ReconstructionEngine() = default;

const ReconstructionEngine::Statistics &ReconstructionEngine::statistics() const
{
    return d->statistics;
}

int ReconstructionEngine::triangleBudget(Detail detail)
{
    return DetailBudget::of(detail).triangles;
}

bool ReconstructionEngine::prepare(QString *error)
{
    error->clear();
    if (!(d->readCapture(error) && d->correctDepthScale() && d->isolateUnmasked()))
        return false;
    d->cutFromWalls();
    if (!(d->placeTrackingFrames() && d->align(error) && d->extractSurface(error) && d->extract(error)))
        return false;
    d->maskFromSurface();
    return d->options.masksFolder.isEmpty() || d->input != Impl::Input::PoseAndDepth || d->writeMasks(error);
}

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
    TextureBaker baker(d->shots, [this](double fraction) { d->progress(ProcessingStage::TextureMapping, fraction); }, d->cancelled,
                       [this](int shot, CameraIntrinsics *k) { return d->fullSizePhoto(d->shots[size_t(shot)], k); });
    if (!baker.bake(*mesh, detail, &model))
        return false;
    d->statistics.textureSize = baker.textureSize();
    // Built standing on the support at z = 0; written in the capture's frame, where the
    // support stands as high as detection misread it (USD's y is the frame's z).
    for (QVector3D &p : model.points)
        p.setY(p.y() + float(d->statistics.supportAboveFrame));
    d->progress(ProcessingStage::TextureMapping, 0.8);
    if (d->cancelled())
        return false;
    // The same model as glTF beside it, for the viewers that read no USD.
    const QFileInfo usdz(path);
    const qint64 maxBytes = qint64(DetailBudget::of(detail).fileMB * 1e6);
    if (!Usdz::write(path, model, error, maxBytes)
        || !Glb::write(usdz.dir().filePath(usdz.completeBaseName() + QStringLiteral(".glb")), model, error))
        return false;
    d->statistics.triangles = int(mesh->triangles_.size());
    d->statistics.boundaryEdges = MeshTopology::of(*mesh).boundaryEdges;
    d->progress(ProcessingStage::TextureMapping, 1);
    return true;
}

// A shot's photo read again at its file's own size, as a pinhole camera's: texels come
// from the photo itself, not from its working size.
QImage ReconstructionEngine::Impl::fullSizePhoto(const Shot &shot, CameraIntrinsics *k) const
{
    QString ignored;
    QImage photo = readPhoto(QDir(imagesFolder).filePath(shot.checkpoint.image), &ignored, nullptr, 0);
    if (photo.isNull() || shot.colorK.width <= 0 || std::abs(double(photo.width()) / photo.height()
                                                            - double(shot.colorK.width) / shot.colorK.height) > 0.01)
        return {};
    const double sx = double(photo.width()) / shot.colorK.width, sy = double(photo.height()) / shot.colorK.height;
    *k = {photo.width(), photo.height(), shot.colorK.fx * sx, shot.colorK.fy * sy, shot.colorK.cx * sx, shot.colorK.cy * sy};
    const PhotoAlignment::Radial radial{shot.radialDistortion.x(), shot.radialDistortion.y()};
    if (!radial.none()) {
        const cv::Mat view(photo.height(), photo.width(), CV_8UC3, photo.bits(), size_t(photo.bytesPerLine()));
        PhotoAlignment::undistorted(view, *k, radial).copyTo(view);
    }
    return photo;
}

// --- preProcessing: read and check every shot ------------------------------------------

bool ReconstructionEngine::Impl::readCapture(QString *error)
{
    progress(ProcessingStage::PreProcessing, 0);
    const QDir images(imagesFolder);
    const QStringList photoNames = images.entryList(QDir::Files, QDir::Name).filter(
        QRegularExpression(QStringLiteral("\\.(heic|heif|jpe?g|png)$"), QRegularExpression::CaseInsensitiveOption));
    if (photoNames.isEmpty()) {
        *error = QStringLiteral("No images to reconstruct: the images folder holds no photos (HEIC, JPEG or PNG).");
        return false;
    }
    std::vector<ShotCheckpoint> checkpoints;
    if (!checkpointFolder.isEmpty() && QFileInfo(ShotCheckpoint::shotsFolder(checkpointFolder)).isDir()) {
        QString readError;
        auto read = ShotCheckpoint::readAll(checkpointFolder, &readError);
        if (!read) {
            *error = QStringLiteral("Inconsistent checkpoint data: %1.").arg(readError);
            return false;
        }
        checkpoints = std::move(*read);
    }
    if (checkpoints.empty()) {
        input = Input::PhotosOnly;
        log(QStringLiteral("No checkpoint data: poses and depth come from the %1 photos alone.").arg(photoNames.size()));
        return readPhotos(photoNames, error);
    }

    QHash<QString, bool> listed;
    for (const QString &p : photoNames)
        listed.insert(p, false);
    for (const ShotCheckpoint &cp : checkpoints) {
        if (!listed.contains(cp.image)) {
            *error = QStringLiteral("Inconsistent checkpoint data: the photo %1 is missing.").arg(cp.image);
            return false;
        }
        listed[cp.image] = true;
    }
    statistics.skippedImages = int(std::count(listed.cbegin(), listed.cend(), false));
    const bool allDepth = std::all_of(checkpoints.begin(), checkpoints.end(), [](const ShotCheckpoint &c) { return c.hasDepth(); });
    input = allDepth ? Input::PoseAndDepth : Input::Pose;
    if (!allDepth)
        log(QStringLiteral("Shots without depth: depth comes from the photos, poses from the capture refined by them."));

    // Decoding dominates this stage: a batch at a time on every core, checking for
    // cancellation between batches.
    const int count = int(checkpoints.size());
    const int batch = 8;
    shots.resize(size_t(count));
    std::vector<QString> errors(static_cast<size_t>(count));
    std::vector<char> unreadable(size_t(count), 0);
    for (int first = 0; first < count; first += batch) {
        if (cancelled())
            return false;
        const int last = std::min(count, first + batch);
        parallelFor(last - first, [&](int begin, int end) {
            for (int i = first + begin; i < first + end; ++i) {
                bool bad = false;
                readShot(images, checkpointFolder, checkpoints[size_t(i)], &shots[size_t(i)], &errors[size_t(i)], &bad);
                unreadable[size_t(i)] = bad;
            }
        }, 1);
        for (int i = first; i < last; ++i)
            if (!errors[size_t(i)].isEmpty() && !unreadable[size_t(i)]) {
                *error = errors[size_t(i)];
                shots.clear();
                return false;
            }
        progress(ProcessingStage::PreProcessing, double(last) / double(count));
    }
    std::vector<bool> dropped(size_t(count), false);
    for (int i = 0; i < count; ++i)
        if (unreadable[size_t(i)])
            drop(dropped, size_t(i), QStringLiteral("unreadable"));
    if (input == Input::Pose) {
        // The photos read again through the same path as photos alone: features and stereo
        // need their grey images.
        for (int i = 0; i < count; ++i)
            if (!dropped[size_t(i)]) {
                PhotoAlignment::Photo photo;
                photo.name = shots[size_t(i)].checkpoint.image;
                photo.grey = greyOf(shots[size_t(i)].color);
                photo.intrinsics = shots[size_t(i)].colorK;
                photo.intrinsicsKnown = true;
                photo.priorCameraToObject = shots[size_t(i)].cameraToObject;
                photos.push_back(std::move(photo));
                // Read again once placed: colour and grey are never all in memory at once.
                shots[size_t(i)].color = QImage();
            }
    }
    keepUndropped(dropped);
    statistics.shotCount = int(shots.size());
    const int minimum = input == Input::PoseAndDepth ? 1 : PhotoAlignment::Settings().minimumShots;
    if (int(shots.size()) < minimum) {
        *error = QStringLiteral("Too few usable shots: %1 of %2 could be used; at least %3 are needed.")
                     .arg(shots.size()).arg(count).arg(minimum);
        return false;
    }
    return true;
}

void ReconstructionEngine::Impl::drop(std::vector<bool> &dropped, size_t shot, const QString &reason)
{
    if (dropped[shot])
        return;
    dropped[shot] = true;
    ++statistics.droppedShots;
    log(QStringLiteral("Dropped shot %1: %2.").arg(shots[shot].checkpoint.image, reason));
}

void ReconstructionEngine::Impl::keepUndropped(const std::vector<bool> &dropped)
{
    std::vector<Shot> kept;
    for (size_t i = 0; i < shots.size(); ++i)
        if (!dropped[i])
            kept.push_back(std::move(shots[i]));
    shots = std::move(kept);
}

// Plain photos: read at the working size, intrinsics estimated, sharp enough to use.
bool ReconstructionEngine::Impl::readPhotos(const QStringList &names, QString *error)
{
    const QDir images(imagesFolder);
    const int count = int(names.size());
    shots.assign(size_t(count), {});
    photos.assign(size_t(count), {});
    std::vector<QString> errors(static_cast<size_t>(count));
    std::vector<double> sharp(size_t(count), 0);
    std::vector<QString> cameraKeys(static_cast<size_t>(count));
    std::atomic<int> done{0};
    std::mutex reporting;
    parallelEach(count, [&](int i) {
        Shot &shot = shots[size_t(i)];
        shot.checkpoint.image = names[i];
        QSize fileSize;
        shot.color = readPhoto(images.filePath(names[i]), &errors[size_t(i)], &fileSize);
        if (!shot.color.isNull()) {
            PhotoAlignment::Photo &photo = photos[size_t(i)];
            photo.fileSize = fileSize.isValid() ? fileSize : shot.color.size();
            photo.name = names[i];
            photo.grey = greyOf(shot.color);
            sharp[size_t(i)] = sharpness(photo.grey);
            // The file's focal length where it has one; else a phone's usual main camera
            // (26 mm in 35 mm terms) as a start that the matches correct. Photos of one
            // camera, lens and size share what is refined.
            const PhotoMetadata::Exif exif = PhotoMetadata::read(images.filePath(names[i]));
            const auto given = exif.focalPixels(shot.color.width(), shot.color.height());
            const double focal = given.value_or(PhotoMetadata::focalPixels(26.0, shot.color.width(), shot.color.height()));
            shot.colorK = {shot.color.width(), shot.color.height(), focal, focal, shot.color.width() / 2.0,
                           shot.color.height() / 2.0};
            photo.intrinsics = shot.colorK;
            photo.focalGiven = given.has_value();
            cameraKeys[size_t(i)] = QStringLiteral("%1|%2x%3").arg(exif.cameraKey()).arg(shot.color.width()).arg(shot.color.height());
            // Read again once placed: colour and grey are never all in memory at once.
            shot.color = QImage();
        } else if (errors[size_t(i)].isEmpty()) {
            errors[size_t(i)] = QStringLiteral("not an image");
        }
        const int finished = ++done;
        std::lock_guard lock(reporting);
        progress(ProcessingStage::PreProcessing, double(finished) / double(count));
    }, cancelled);
    if (cancelled())
        return false;

    std::vector<bool> dropped(size_t(count), false);
    std::vector<double> readable;
    for (int i = 0; i < count; ++i) {
        if (photos[size_t(i)].grey.empty())
            drop(dropped, size_t(i), QStringLiteral("unreadable (%1)").arg(errors[size_t(i)]));
        else
            readable.push_back(sharp[size_t(i)]);
    }
    if (!readable.empty()) {
        std::nth_element(readable.begin(), readable.begin() + long(readable.size() / 2), readable.end());
        const double median = readable[readable.size() / 2];
        for (int i = 0; i < count; ++i)
            if (!dropped[size_t(i)] && sharp[size_t(i)] < 0.2 * median)
                drop(dropped, size_t(i), QStringLiteral("too blurry"));
    }
    std::vector<PhotoAlignment::Photo> keptPhotos;
    QHash<QString, int> cameras;
    for (int i = 0; i < count; ++i)
        if (!dropped[size_t(i)]) {
            const int camera = cameras.value(cameraKeys[size_t(i)], int(cameras.size()));
            cameras.insert(cameraKeys[size_t(i)], camera);
            photos[size_t(i)].camera = camera;
            keptPhotos.push_back(std::move(photos[size_t(i)]));
        }
    photos = std::move(keptPhotos);
    keepUndropped(dropped);
    statistics.shotCount = int(shots.size());
    const int minimum = PhotoAlignment::Settings().minimumShots;
    if (int(shots.size()) < minimum) {
        *error = QStringLiteral("Too few usable shots: %1 of %2 could be used; at least %3 are needed.")
                     .arg(shots.size()).arg(count).arg(minimum);
        return false;
    }
    return true;
}

// The sensor's depth scale measured against the tracked poses: the scale to divide the
// depth by, none where it is not measured well enough or reads true.
std::optional<double> ReconstructionEngine::Impl::measureDepthScale(bool correcting)
{
    std::vector<DepthScale::View> views;
    for (const Shot &s : shots)
        views.push_back({s.color.isNull() ? cv::Mat() : greyOf(s.color), s.colorK, s.depth.metres.empty() ? nullptr : &s.depth,
                         s.checkpoint.depthIntrinsics, s.cameraToObject, s.checkpoint.trackingFrame});
    DepthScale depthScale;
    depthScale.match(views, cancelled);
    if (cancelled())
        return std::nullopt;
    const DepthScale::Fit fit = depthScale.measure(views);
    if (fit.standardError <= 0) {
        log(QStringLiteral("Depth scale: not measured (too few shots share features at a baseline); depth used as read."));
        return std::nullopt;
    }
    const QString measured = QStringLiteral("the sensor reads %1 % %2 (± %3 %, %4 pairs of shots, %5 points)%6")
                                 .arg(std::abs(fit.scale - 1) * 100, 0, 'f', 2)
                                 .arg(fit.scale >= 1 ? QStringLiteral("long") : QStringLiteral("short"))
                                 .arg(fit.standardError * 100, 0, 'f', 2)
                                 .arg(fit.pairs)
                                 .arg(fit.samples)
                                 .arg(fit.clamped ? QStringLiteral(", held at the largest correction") : QString());
    if (!fit.applied) {
        log(QStringLiteral("Depth scale: %1; depth used as read.").arg(measured));
        return std::nullopt;
    }
    if (!correcting) {
        log(QStringLiteral("Depth scale: %1; depth used as read, as the shots have no masks.").arg(measured));
        return std::nullopt;
    }
    log(QStringLiteral("Depth scale: %1; depth corrected by %2 %.").arg(measured).arg((1 / fit.scale - 1) * 100, 0, 'f', 2));
    return fit.scale;
}

// Every shot's depth divided by the sensor's scale, as measured, before anything places
// a shot by its depth: the passes' frames and the registration fit the poses to the depth
// as it is. False when cancelled.
bool ReconstructionEngine::Impl::correctDepthScale()
{
    if (input != Input::PoseAndDepth)
        return true;
    // Depth without masks keeps what stands above a fixed clearance over the support: read
    // true, the table beside the object's foot rises into it as tracking tilts the frame.
    const bool masked = std::any_of(shots.begin(), shots.end(), [](const Shot &s) { return s.masked; });
    const std::optional<double> measured = measureDepthScale(masked);
    if (cancelled())
        return false;
    if (!measured)
        return true;
    const double scale = *measured;
    statistics.depthScale = scale;
    for (Shot &s : shots) {
        for (float &z : s.depth.metres)
            z = float(z / scale);
        s.supportHeightAsRead = s.supportHeight;
        // The support's height came from the depth as read: along each ray from the camera.
        if (s.supportHeight) {
            const double eye = s.cameraToObject(2, 3);
            s.supportHeight = eye + (*s.supportHeight - eye) / scale;
        }
    }
    return true;
}

// --- imageAlignment: passes of other tracking frames placed in the first ------------------

// The box the user left around the object, in its shot's tracking frame, and the
// centimetre a person's drag may cut into the object by (a handle's tip).
static std::optional<Eigen::AlignedBox3d> userBox(const ShotCheckpoint &checkpoint)
{
    if (!checkpoint.hasBox())
        return std::nullopt;
    constexpr double dragError = 0.01;
    const Eigen::Vector3d centre(checkpoint.boxCentre.x(), checkpoint.boxCentre.y(), checkpoint.boxCentre.z());
    const Eigen::Vector3d half = Eigen::Vector3d(checkpoint.boxHalfExtent.x(), checkpoint.boxHalfExtent.y(), checkpoint.boxHalfExtent.z())
        + Eigen::Vector3d::Constant(dragError);
    return Eigen::AlignedBox3d(centre - half, centre + half);
}

// Depth without object masks: the object is what stands on the support at each tracking
// frame's origin, where detection placed it. The phone's masks take in what stands in its
// box, a neighbour too: that is parted from the object the same way.
namespace {

// The share of the measurements in `before` that `views` still hold.
double measuredShare(const std::vector<DepthIsolation::View> &views, const std::vector<std::vector<float>> &before)
{
    size_t now = 0, then = 0;
    for (size_t i = 0; i < views.size(); ++i) {
        now += size_t(std::count_if(views[i].depth->metres.begin(), views[i].depth->metres.end(), [](float z) { return z > 0; }));
        then += size_t(std::count_if(before[i].begin(), before[i].end(), [](float z) { return z > 0; }));
    }
    return then == 0 ? 1.0 : double(now) / double(then);
}

} // namespace

bool ReconstructionEngine::Impl::isolateUnmasked()
{
    if (input != Input::PoseAndDepth)
        return true;
    const bool anyMasked = std::any_of(shots.begin(), shots.end(), [](const Shot &s) { return s.masked; });
    std::map<int, std::vector<DepthIsolation::View>> byFrame;
    for (Shot &s : shots) {
        if (s.masked != anyMasked)
            continue;
        DepthIsolation::View view{&s.depth, s.checkpoint.depthIntrinsics, s.cameraToObject};
        if (const auto box = userBox(s.checkpoint))
            DepthIsolation::keepWithin(view, *box);
        byFrame[s.checkpoint.trackingFrame].push_back(view);
    }
    for (auto &[frame, views] : byFrame) {
        if (anyMasked) {
            // The masks hold the object already, at most with a neighbour that touches it:
            // a separation that leaves less than half of what they held took the wrong piece.
            std::vector<std::vector<float>> masked;
            for (const DepthIsolation::View &v : views)
                masked.push_back(v.depth->metres);
            if (DepthIsolation::keepStandingObject(views, 0) && measuredShare(views, masked) < 0.5) {
                for (size_t i = 0; i < views.size(); ++i)
                    views[i].depth->metres = std::move(masked[i]);
                log(QStringLiteral("Tracking frame %1: what stands beside the object could not be told from it; the masks are kept as they are.").arg(frame));
            }
            continue;
        }
        if (!DepthIsolation::isolate(views)) {
            log(QStringLiteral("No object found standing at the origin of tracking frame %1.").arg(frame));
            continue;
        }
        for (Shot &s : shots)
            s.masked = s.masked || s.checkpoint.trackingFrame == frame;
    }
    return true;
}

// A wall the object hangs on or stands against reaches into its box and its depth (a
// basin on its wall): the large upright planes the cameras all face in a tracking frame
// are the room's, and their depth goes. The object is closed flat where it met them, as
// on its support; the first frame's walls are the model's.
void ReconstructionEngine::Impl::cutFromWalls()
{
    if (input != Input::PoseAndDepth)
        return;
    auto eachPoint = [](Shot &s, int step, const auto &visit) {
        const CameraIntrinsics &k = s.checkpoint.depthIntrinsics;
        for (int y = step / 2; y < s.depth.height; y += step)
            for (int x = step / 2; x < s.depth.width; x += step) {
                float &z = s.depth.metres[size_t(y) * size_t(s.depth.width) + size_t(x)];
                if (z > 0)
                    visit(z, (s.cameraToObject * Eigen::Vector4d((x + 0.5 - k.cx) / k.fx * z, (y + 0.5 - k.cy) / k.fy * z, z, 1))
                                 .head<3>().eval());
            }
    };
    std::map<int, std::vector<Shot *>> byFrame;
    for (Shot &s : shots)
        if (!s.depth.metres.empty())
            byFrame[s.checkpoint.trackingFrame].push_back(&s);
    walls.clear();
    for (auto &[frame, members] : byFrame) {
        std::vector<Eigen::Vector3d> points, cameraCentres;
        std::vector<double> distances;
        for (Shot *s : members) {
            cameraCentres.push_back(s->cameraToObject.block<3, 1>(0, 3));
            eachPoint(*s, std::max(2, s->depth.width / 60), [&](float z, const Eigen::Vector3d &p) {
                points.push_back(p);
                distances.push_back(z);
            });
        }
        if (points.size() < 100)
            continue;
        std::nth_element(distances.begin(), distances.begin() + long(distances.size() / 2), distances.end());
        // The sensor's noise and a wall's relief (tiles, stone) at the distance it was seen from.
        const double clearance = 0.012 * distances[distances.size() / 2];
        std::vector<Eigen::Vector4d> upright;
        // The depth is cut to the object's neighbourhood already: a wall shows no wider
        // than it, so reaching as far as what stands off it is enough.
        const Backdrop backdrop(points, cameraCentres, clearance, 3, 1.0);
        for (const Backdrop::Plane &plane : backdrop.planes())
            if (std::abs(plane.normal.z()) < 0.5) // the support is cut with the object's isolation
                upright.emplace_back(plane.normal.x(), plane.normal.y(), plane.normal.z(), plane.offset);
        if (upright.empty())
            continue;
        // Each shot's wall where its own depth puts it: tracking is centimetres off
        // between shots, more than a wall's depth is thick.
        for (Shot *s : members) {
            std::vector<Eigen::Vector4d> own;
            for (const Eigen::Vector4d &wall : upright) {
                Eigen::Vector4d plane = wall;
                for (const double band : {4 * clearance, 2 * clearance}) {
                    std::vector<Eigen::Vector3d> near;
                    eachPoint(*s, 2, [&](float, const Eigen::Vector3d &p) {
                        if (std::abs(plane.head<3>().dot(p) + plane.w()) < band)
                            near.push_back(p);
                    });
                    if (near.size() < 50)
                        break;
                    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
                    for (const Eigen::Vector3d &p : near)
                        mean += p / double(near.size());
                    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
                    for (const Eigen::Vector3d &p : near)
                        scatter += (p - mean) * (p - mean).transpose();
                    Eigen::Vector3d normal = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(scatter).eigenvectors().col(0);
                    if (normal.dot(wall.head<3>()) < 0)
                        normal = -normal;
                    if (normal.dot(wall.head<3>()) < 0.97) // not the wall: keep the frame's
                        break;
                    plane << normal, -normal.dot(mean);
                }
                own.push_back(plane);
            }
            eachPoint(*s, 1, [&](float &z, const Eigen::Vector3d &p) {
                if (std::any_of(own.begin(), own.end(), [&](const Eigen::Vector4d &w) { return w.head<3>().dot(p) + w.w() < clearance; }))
                    z = 0;
            });
        }
        log(QStringLiteral("Tracking frame %1: the object is cut from %2 wall(s) behind it.").arg(frame).arg(upright.size()));
        if (frame == byFrame.begin()->first) {
            walls = std::move(upright);
            wallClearance = clearance;
        }
    }
}

// Stereo depth inside the object's box still takes in what stands beside the object there.
void ReconstructionEngine::Impl::keepObjectAlone(const PhotoAlignment::Poses &poses, std::vector<std::optional<PhotoAlignment::Depth>> &depth)
{
    // On a turntable what stands beside the object stays still, and stereo left it out.
    if (!poses.region.hasSupport() || poses.staticFeaturesLeftOut)
        return;
    std::vector<DepthIsolation::View> views;
    std::vector<size_t> viewed;
    for (size_t i = 0; i < depth.size(); ++i)
        if (depth[i] && poses.cameraToObject[i]) {
            views.push_back({&depth[i]->map, depth[i]->intrinsics, *poses.cameraToObject[i]});
            viewed.push_back(i);
        }
    if (!DepthIsolation::keepStandingObject(views, 0))
        return;
    for (size_t i : viewed) {
        PhotoAlignment::Depth &d = *depth[i];
        for (int y = 0; y < d.map.height; ++y)
            for (int x = 0; x < d.map.width; ++x)
                if (d.map.at(x, y) <= 0) {
                    d.normals.at<cv::Vec3b>(y, x) = cv::Vec3b(0, 0, 0);
                    d.confidence.at<uchar>(y, x) = 0;
                }
    }
}

bool ReconstructionEngine::Impl::placeTrackingFrames()
{
    if (input == Input::Pose) {
        // Without depth only the photos relate another frame's pass to the first: its
        // poses mean nothing in the first frame's terms, so they are no priors.
        const int first = std::min_element(shots.begin(), shots.end(), [](const Shot &a, const Shot &b) {
                              return a.checkpoint.trackingFrame < b.checkpoint.trackingFrame;
                          })->checkpoint.trackingFrame;
        for (size_t i = 0; i < shots.size() && i < photos.size(); ++i)
            if (shots[i].checkpoint.trackingFrame != first)
                photos[i].priorCameraToObject.reset();
        return true;
    }
    std::vector<PassAlignment::View> views;
    for (const Shot &s : shots)
        if (s.masked)
            views.push_back({s.checkpoint.trackingFrame, &s.depth, s.checkpoint.depthIntrinsics, &s.color, s.colorK,
                             s.cameraToObject});
    const PassAlignment alignment(std::move(views));
    const std::vector<int> frames = alignment.frames();
    if (frames.size() < 2)
        return true;
    progress(ProcessingStage::ImageAlignment, 0);
    const auto placements = alignment.alignToFirstFrame(cancelled);
    if (!placements)
        return false;
    // Shots of a pass that cannot be placed would spoil the model: leave them out.
    std::vector<Shot> placed;
    for (Shot &s : shots) {
        if (s.checkpoint.trackingFrame != frames.front()) {
            const auto it = placements->find(s.checkpoint.trackingFrame);
            if (it == placements->end()) {
                ++statistics.unplacedShots;
                continue;
            }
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
    if (input != Input::PoseAndDepth)
        return alignPhotos(error);
    const bool anyMasked = std::any_of(shots.begin(), shots.end(), [](const Shot &s) { return s.masked; });
    std::vector<double> xs, ys, zs;
    for (size_t i = 0; i < shots.size(); ++i) {
        const Shot &s = shots[i];
        if (anyMasked && !s.masked)
            continue;
        const CameraIntrinsics &k = s.checkpoint.depthIntrinsics;
        for (int y = 0; y < s.depth.height; y += 2)
            for (int x = 0; x < s.depth.width; x += 2) {
                const double z = s.depth.at(x, y);
                if (z <= 0)
                    continue;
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
    if (xs.size() < 50) {
        *error = QStringLiteral("Nothing to reconstruct: the depth data shows no object.");
        return false;
    }
    auto percentile = [](std::vector<double> &v, double q) {
        const size_t n = std::min(v.size() - 1, size_t(q * double(v.size() - 1)));
        std::nth_element(v.begin(), v.begin() + long(n), v.end());
        return v[n];
    };
    setBounds({percentile(xs, 0.005), percentile(ys, 0.005), percentile(zs, 0.005)},
              {percentile(xs, 0.995), percentile(ys, 0.995), percentile(zs, 0.995)}, anyMasked);
    // Without masks the table and the background would steer the registration.
    return registerAndFuse(anyMasked, [this](double fraction) { progress(ProcessingStage::ImageAlignment, 0.1 + 0.9 * fraction); });
}

// The volume's box: the object's extent and a margin, never below its support.
void ReconstructionEngine::Impl::setBounds(Eigen::Vector3d low, Eigen::Vector3d high, bool masked)
{
    const double extent = (high - low).maxCoeff();
    // About 110 voxels across the object whatever its size, which bounds the volume's memory.
    statistics.voxelSize = std::max(extent / 110.0, 0.0012);
    const Eigen::Vector3d margin = Eigen::Vector3d::Constant(0.1 * extent + 5 * statistics.voxelSize);
    boundsMin = low - margin;
    boundsMax = high + margin;
    // The object stands on the support plane z = 0 of its frame: nothing of it is below.
    boundsMin.z() = std::max(boundsMin.z(), -2 * statistics.voxelSize);
    if (!masked)
        boundsMin.z() = std::max(boundsMin.z(), 1.5 * statistics.voxelSize);
}

// Poses from the photos (refining the capture's where it has them), depth by stereo.
bool ReconstructionEngine::Impl::alignPhotos(QString *error)
{
    PhotoAlignment::Settings settings;
    // Poses from the capture are in the first frame's terms, and so is its box.
    if (input == Input::Pose && !shots.empty()) {
        const auto first = std::min_element(shots.begin(), shots.end(), [](const Shot &a, const Shot &b) {
            return a.checkpoint.trackingFrame < b.checkpoint.trackingFrame;
        });
        settings.objectBox = userBox(first->checkpoint);
    }
    const bool scaleGiven = options.objectHeightMetres.has_value();
    if (scaleGiven)
        settings.objectHeightMetres = *options.objectHeightMetres;
    auto poses = PhotoAlignment::solvePoses(photos, settings, progress, cancelled, error);
    if (!poses)
        return false;
    statistics.meanReprojectionError = poses->meanReprojectionError;
    if (poses->staticFeaturesLeftOut)
        log(QStringLiteral("Taken as a turntable: %1 static features left out.").arg(*poses->staticFeaturesLeftOut));
    if (input == Input::PhotosOnly)
        log(scaleGiven ? QStringLiteral("Scale: the object is %1 cm tall, as given.").arg(settings.objectHeightMetres * 100, 0, 'f', 1)
                       : QStringLiteral("Scale: unknown from photos alone; the object is made %1 cm tall.")
                             .arg(settings.objectHeightMetres * 100, 0, 'f', 1));
    if (input == Input::PhotosOnly)
        logIntrinsics(*poses);
    // The colours first: the object is cut from the room before stereo, which then spends
    // its time on the object alone.
    const std::vector<bool> colourless = readColours(*poses);
    if (cancelled())
        return false;
    std::vector<bool> dropped(shots.size(), false);
    std::vector<size_t> photoOfShot;
    for (size_t i = 0; i < shots.size(); ++i) {
        if (!poses->cameraToObject[i]) {
            drop(dropped, i, QStringLiteral("never registered with the other shots"));
            continue;
        }
        if (colourless[i]) {
            drop(dropped, i, QStringLiteral("unreadable when read again for its colour"));
            continue;
        }
        Shot &shot = shots[i];
        const CameraIntrinsics &k = poses->intrinsics[i];
        const double sx = double(shot.color.width()) / k.width, sy = double(shot.color.height()) / k.height;
        shot.colorK = {shot.color.width(), shot.color.height(), k.fx * sx, k.fy * sy, k.cx * sx, k.cy * sy};
        shot.fileSize = photos[i].fileSize;
        shot.radialDistortion = {poses->distortion[i].k1, poses->distortion[i].k2};
        if (!poses->distortion[i].none()) {
            // Texturing takes the photo as a pinhole camera's.
            const cv::Mat view(shot.color.height(), shot.color.width(), CV_8UC3, shot.color.bits(), size_t(shot.color.bytesPerLine()));
            PhotoAlignment::undistorted(view, shot.colorK, poses->distortion[i]).copyTo(view);
        }
        shot.depth = {};
        shot.masked = true;
        photoOfShot.push_back(i);
    }
    keepUndropped(dropped);
    setShotPoses(*poses, photoOfShot);
    maskForStereo(*poses, photoOfShot);
    // Stereo's grey comes from the colour now held (undistorted already), not from a copy.
    std::vector<int> shotOfPhoto(photos.size(), -1);
    for (size_t j = 0; j < photoOfShot.size(); ++j) {
        shotOfPhoto[photoOfShot[j]] = int(j);
        photos[photoOfShot[j]].grey.release();
    }
    const auto straightGrey = [&](size_t photo) {
        return shotOfPhoto[photo] < 0 ? cv::Mat() : greyOf(shots[size_t(shotOfPhoto[photo])].color);
    };
    // The colours took the stage to 0.1, stereo takes it on to 0.7.
    const auto stereoProgress = [this](ProcessingStage stage, double fraction) { progress(stage, 0.1 + fraction); };
    auto depth = PhotoAlignment::depthMaps(photos, *poses, settings, stereoProgress, cancelled, straightGrey);
    if (!depth)
        return false;
    keepObjectAlone(*poses, *depth);
    if (input == Input::PhotosOnly)
        PhotoAlignment::fitHeight(*poses, *depth, settings.objectHeightMetres);
    for (PhotoAlignment::Photo &photo : photos)
        photo.grey.release();
    // The height fitted from the depth scaled the poses.
    setShotPoses(*poses, photoOfShot);
    if (!options.camerasFolder.isEmpty() && !exportCameras(*poses, shotOfPhoto, error))
        return false;
    for (size_t j = 0; j < shots.size(); ++j)
        if (auto &d = (*depth)[photoOfShot[j]]) {
            shots[j].depth = std::move(d->map);
            shots[j].checkpoint.depthIntrinsics = d->intrinsics;
        }
    photos.clear();
    maskObject(*poses, photoOfShot);
    if (!options.masksFolder.isEmpty() && !writeMasks(error))
        return false;
    statistics.shotCount = int(shots.size());
    statistics.registeredShots = poses->registered;
    setBounds(poses->region.boundsMin(), poses->region.boundsMax(), true);
    if (poses->region.hasSupport())
        boundsMin.z() = std::max(boundsMin.z(), poses->region.supportClearance());
    onSupport = poses->region.hasSupport();
    scene = !camerasGoAround();
    // Stereo and the colours took the stage to 0.7.
    return registerAndFuse(false, [this](double fraction) { progress(ProcessingStage::PointCloudGeneration, 0.7 + 0.3 * fraction); });
}

void ReconstructionEngine::Impl::setShotPoses(const PhotoAlignment::Poses &poses, const std::vector<size_t> &photoOfShot)
{
    for (size_t j = 0; j < shots.size(); ++j) {
        shots[j].cameraToObject = *poses.cameraToObject[photoOfShot[j]];
        shots[j].objectToCamera = shots[j].cameraToObject.inverse();
    }
}

// The planes of the room behind or under the object (a wall, the table), found among the
// sparse points several photos confirm, and the object's footprint on them; those of the
// confirmed points and `depthPoints` that are the object's go to `objectPoints`.
ReconstructionEngine::Impl::Room ReconstructionEngine::Impl::room(const PhotoAlignment::Poses &poses,
                                                                  const std::vector<Eigen::Vector3d> &depthPoints,
                                                                  std::vector<Eigen::Vector3d> *objectPoints) const
{
    std::vector<int> seenBy(poses.pointsInObject.size(), 0);
    for (const auto &seen : poses.pointsSeen)
        for (int p : seen)
            ++seenBy[size_t(p)];
    const Eigen::Vector3d centre = (poses.region.boundsMin() + poses.region.boundsMax()) / 2;
    std::vector<Eigen::Vector3d> confirmed, cameraCentres;
    std::vector<double> distances;
    for (const Shot &s : shots) {
        cameraCentres.push_back(s.cameraToObject.block<3, 1>(0, 3));
        distances.push_back((cameraCentres.back() - centre).norm());
    }
    std::nth_element(distances.begin(), distances.begin() + long(distances.size() / 2), distances.end());
    for (size_t p = 0; p < poses.pointsInObject.size(); ++p)
        if (seenBy[p] >= 3)
            confirmed.push_back(poses.pointsInObject[p]);
    const double tolerance = 0.02 * distances[distances.size() / 2];
    Backdrop planes(confirmed, cameraCentres, tolerance);
    std::vector<Eigen::Vector3d> offPlanes;
    const auto keepOff = [&](const std::vector<Eigen::Vector3d> &set) {
        for (const Eigen::Vector3d &p : set)
            if (poses.region.contains(p) && !planes.holds(p))
                offPlanes.push_back(p);
    };
    keepOff(confirmed);
    keepOff(depthPoints);
    BackdropFootprint footprint(planes, offPlanes, {kNearBackdrop * tolerance, tolerance, kFootprintMargin * tolerance});
    for (const Eigen::Vector3d &p : offPlanes)
        if (!footprint.isRoom(p))
            objectPoints->push_back(p);
    return {std::move(planes), std::move(footprint)};
}

// Each shot's photo as the masks see it, with the points it saw that are not the object's.
std::vector<ObjectMasks::View> ReconstructionEngine::Impl::maskViews(const PhotoAlignment::Poses &poses,
                                                                     const std::vector<size_t> &photoOfShot,
                                                                     const std::function<bool(const Eigen::Vector3d &)> &ofObject) const
{
    std::vector<ObjectMasks::View> views(shots.size());
    for (size_t j = 0; j < shots.size(); ++j) {
        const Shot &s = shots[j];
        ObjectMasks::View &v = views[j];
        v.image = cv::Mat(s.color.height(), s.color.width(), CV_8UC3, const_cast<uchar *>(s.color.constBits()),
                          size_t(s.color.bytesPerLine()));
        v.intrinsics = s.colorK;
        v.objectToCamera = s.objectToCamera;
        for (int p : poses.pointsSeen[photoOfShot[j]]) {
            const Eigen::Vector3d &x = poses.pointsInObject[size_t(p)];
            if (ofObject(x))
                continue;
            const Eigen::Vector4d c = s.objectToCamera * x.homogeneous();
            if (c.z() > 0)
                v.background.emplace_back(s.colorK.fx * c.x() / c.z() + s.colorK.cx, s.colorK.fy * c.y() / c.z() + s.colorK.cy);
        }
    }
    return views;
}

// Where stereo looks: the object as the sparse points outline it, with a band around it,
// as those points stop short of the outline where no feature fits. The masks made after
// stereo, from its depth as well, are the ones that cut.
void ReconstructionEngine::Impl::maskForStereo(const PhotoAlignment::Poses &poses, const std::vector<size_t> &photoOfShot)
{
    std::vector<Eigen::Vector3d> objectPoints;
    const Room around = room(poses, {}, &objectPoints);
    const auto ofObject = [&](const Eigen::Vector3d &p) { return poses.region.contains(p) && !around.holds(p); };
    const std::vector<cv::Mat> masks = ObjectMasks::forStereo(maskViews(poses, photoOfShot, ofObject), objectPoints, kStereoBand);
    int masked = 0;
    for (size_t j = 0; j < shots.size(); ++j) {
        const QImage given = userMask(shots[j]);
        cv::Mat &mask = photos[photoOfShot[j]].mask;
        if (!given.isNull())
            mask = cv::Mat(given.height(), given.width(), CV_8U, const_cast<uchar *>(given.constBits()), size_t(given.bytesPerLine())) >= 128;
        else
            mask = masks[j];
        masked += mask.empty() ? 0 : 1;
    }
    log(QStringLiteral("Stereo on the object alone: %1 of %2 photos masked.").arg(masked).arg(shots.size()));
}

// The object cut from the room in every photo: the points several photos confirm inside
// the object's region (sparse, and the stereo depth's), GrabCut against each photo, the
// user's own masks where given. Background pixels then give no depth and no colour.
void ReconstructionEngine::Impl::maskObject(const PhotoAlignment::Poses &poses, const std::vector<size_t> &photoOfShot)
{
    // A wall behind the object or the table under it may reach into its region.
    std::vector<Eigen::Vector3d> objectPoints;
    // The stereo depth's points as well: they cover what lies near the room's planes,
    // which sparse points only dot.
    std::vector<Eigen::Vector3d> depthPoints;
    for (const Shot &s : shots) {
        const CameraIntrinsics &k = s.checkpoint.depthIntrinsics;
        for (int y = 2; y < s.depth.height; y += 6)
            for (int x = 2; x < s.depth.width; x += 6)
                if (const double z = s.depth.at(x, y); z > 0) {
                    const Eigen::Vector4d pc((x + 0.5 - k.cx) / k.fx * z, (y + 0.5 - k.cy) / k.fy * z, z, 1);
                    depthPoints.push_back((s.cameraToObject * pc).head<3>());
                }
    }
    const Room around = room(poses, depthPoints, &objectPoints);
    if (!around.planes.planes().empty())
        log(QStringLiteral("Object masks: %1 plane(s) of the room behind or under the object.").arg(around.planes.planes().size()));
    auto ofObject = [&](const Eigen::Vector3d &p) { return poses.region.contains(p) && !around.holds(p); };
    std::vector<ObjectMasks::View> views = maskViews(poses, photoOfShot, ofObject);
    const std::vector<cv::Mat> masks = ObjectMasks::make(views, objectPoints);
    statistics.maskedShots = 0;
    statistics.userMasks = 0;
    for (size_t j = 0; j < shots.size(); ++j) {
        Shot &s = shots[j];
        QImage mask = userMask(s);
        statistics.userMasks += mask.isNull() ? 0 : 1;
        if (mask.isNull() && !masks[j].empty()) {
            mask = QImage(masks[j].cols, masks[j].rows, QImage::Format_Grayscale8);
            for (int y = 0; y < masks[j].rows; ++y)
                std::copy_n(masks[j].ptr<uchar>(y), masks[j].cols, mask.scanLine(y));
        }
        if (mask.isNull())
            continue;
        s.objectMask = std::move(mask);
        ++statistics.maskedShots;
        if (s.depth.metres.empty())
            continue;
        const double sx = double(s.objectMask.width()) / s.depth.width, sy = double(s.objectMask.height()) / s.depth.height;
        for (int y = 0; y < s.depth.height; ++y)
            for (int x = 0; x < s.depth.width; ++x) {
                const int u = std::min(s.objectMask.width() - 1, int((x + 0.5) * sx));
                const int v = std::min(s.objectMask.height() - 1, int((y + 0.5) * sy));
                if (s.objectMask.constScanLine(v)[u] < 128)
                    s.depth.metres[size_t(y) * size_t(s.depth.width) + size_t(x)] = 0;
            }
    }
    log(QStringLiteral("Object masks: %1 of %2 photos%3.")
            .arg(statistics.maskedShots)
            .arg(shots.size())
            .arg(statistics.userMasks ? QStringLiteral(", %1 of them the user's").arg(statistics.userMasks) : QString()));
    keepDepthTheMasksAgreeOn(views, around);
}

// The user's own mask of the shot's photo, at the photo's size; null where none was given.
QImage ReconstructionEngine::Impl::userMask(const Shot &s) const
{
    if (options.userMasksFolder.isEmpty())
        return {};
    const QDir folder(options.userMasksFolder);
    const MaskFiles::Lens lens{{s.colorK.width, s.colorK.height, s.colorK.fx, s.colorK.fy, s.colorK.cx, s.colorK.cy},
                               s.radialDistortion.x(), s.radialDistortion.y(), s.fileSize};
    for (const QString &name : {MaskFiles::fileName(s.checkpoint.image), s.checkpoint.image})
        if (QFileInfo(folder.filePath(name)).isFile())
            if (QImage mask = MaskFiles::read(folder.filePath(name), lens); !mask.isNull())
                return mask;
    return {};
}

// A depth its own photo's mask kept may still be the room's, a patch of wall that looks
// like the object in that photo: it is kept only where the other photos' masks agree, and
// off the room's planes.
void ReconstructionEngine::Impl::keepDepthTheMasksAgreeOn(const std::vector<ObjectMasks::View> &views, const Room &room)
{
    std::vector<cv::Mat> masks(shots.size());
    for (size_t j = 0; j < shots.size(); ++j) {
        const QImage &m = shots[j].objectMask;
        if (!m.isNull())
            masks[j] = cv::Mat(m.height(), m.width(), CV_8U, const_cast<uchar *>(m.constBits()), size_t(m.bytesPerLine())) >= 128;
    }
    size_t kept = 0, cut = 0;
    for (Shot &s : shots) {
        if (s.depth.metres.empty())
            continue;
        // Decided per block of 2 x 2 depths: the masks hold no finer detail.
        const CameraIntrinsics &k = s.checkpoint.depthIntrinsics;
        std::vector<std::pair<int, int>> blocks;
        std::vector<Eigen::Vector3d> points;
        for (int y = 0; y < s.depth.height; y += 2)
            for (int x = 0; x < s.depth.width; x += 2) {
                double z = 0;
                int at = 0;
                for (int b = 0; b < 4 && z <= 0; ++b) {
                    const int bx = std::min(s.depth.width - 1, x + b % 2), by = std::min(s.depth.height - 1, y + b / 2);
                    z = s.depth.at(bx, by);
                    at = b;
                }
                if (z <= 0)
                    continue;
                const double px = x + at % 2 + 0.5, py = y + at / 2 + 0.5;
                const Eigen::Vector4d pc((px - k.cx) / k.fx * z, (py - k.cy) / k.fy * z, z, 1);
                blocks.emplace_back(x, y);
                points.push_back((s.cameraToObject * pc).head<3>());
            }
        const std::vector<char> agreed = ObjectMasks::agreed(views, masks, points, kDepthAgreement);
        for (size_t i = 0; i < points.size(); ++i) {
            const bool keep = agreed[i] && !room.holds(points[i]);
            const auto [x, y] = blocks[i];
            for (int by = y; by < std::min(s.depth.height, y + 2); ++by)
                for (int bx = x; bx < std::min(s.depth.width, x + 2); ++bx) {
                    float &z = s.depth.metres[size_t(by) * size_t(s.depth.width) + size_t(bx)];
                    if (z <= 0)
                        continue;
                    ++(keep ? kept : cut);
                    if (!keep)
                        z = 0;
                }
        }
    }
    log(QStringLiteral("Object masks: %1 % of the depth left out where the photos' masks disagree or on the room's planes.")
            .arg(100.0 * double(cut) / double(std::max<size_t>(1, kept + cut)), 0, 'f', 1));
}

// Shots that came with depth but no mask of their photo (the capture's masks are of its
// depth) get one from the surface fused from them, cut against the photo as above.
void ReconstructionEngine::Impl::maskFromSurface()
{
    std::vector<size_t> unmasked;
    for (size_t i = 0; i < shots.size(); ++i)
        if (shots[i].objectMask.isNull() && !shots[i].color.isNull())
            unmasked.push_back(i);
    if (unmasked.empty() || !fused)
        return;
    std::vector<Eigen::Vector3d> surface;
    const size_t stride = std::max<size_t>(1, fused->vertices_.size() / 20000);
    for (size_t v = 0; v < fused->vertices_.size(); v += stride)
        surface.push_back(fused->vertices_[v]);
    std::vector<ObjectMasks::View> views;
    for (size_t i : unmasked) {
        Shot &s = shots[i];
        views.push_back({cv::Mat(s.color.height(), s.color.width(), CV_8UC3, s.color.bits(), size_t(s.color.bytesPerLine())),
                         s.colorK, s.objectToCamera, {}});
    }
    // The fused surface outlines the object to a voxel already: the cut only settles its
    // edge against the photo, which it does at half the pixels as well.
    ObjectMasks::Settings settings;
    settings.workingSide = 320;
    const std::vector<cv::Mat> masks = ObjectMasks::make(views, surface, settings);
    int made = 0;
    for (size_t j = 0; j < unmasked.size(); ++j) {
        if (masks[j].empty())
            continue;
        QImage mask(masks[j].cols, masks[j].rows, QImage::Format_Grayscale8);
        for (int y = 0; y < masks[j].rows; ++y)
            std::copy_n(masks[j].ptr<uchar>(y), masks[j].cols, mask.scanLine(y));
        shots[unmasked[j]].objectMask = std::move(mask);
        ++made;
    }
    statistics.maskedShots += made;
    log(QStringLiteral("Object masks from the surface: %1 of %2 photos.").arg(made).arg(unmasked.size()));
}

// Each photo's mask as a PNG of the photo's own pixels.
bool ReconstructionEngine::Impl::writeMasks(QString *error)
{
    const QDir folder(options.masksFolder);
    std::atomic<int> written{0};
    std::vector<QString> errors(shots.size());
    parallelEach(int(shots.size()), [&](int i) {
        const Shot &s = shots[size_t(i)];
        if (s.objectMask.isNull())
            return;
        const MaskFiles::Lens lens{{s.colorK.width, s.colorK.height, s.colorK.fx, s.colorK.fy, s.colorK.cx, s.colorK.cy},
                                   s.radialDistortion.x(), s.radialDistortion.y(), s.fileSize};
        if (MaskFiles::write(folder.filePath(MaskFiles::fileName(s.checkpoint.image)), s.objectMask, lens, &errors[size_t(i)]))
            ++written;
    }, cancelled);
    for (const QString &writeError : errors)
        if (!writeError.isEmpty()) {
            *error = QStringLiteral("The masks cannot be written: %1.").arg(writeError);
            return false;
        }
    log(QStringLiteral("Masks written to %1 (%2 photos).").arg(options.masksFolder).arg(written.load()));
    return true;
}

// The placed shots' colour, read again at the size their grey had. True where a photo
// could not be read again the same.
std::vector<bool> ReconstructionEngine::Impl::readColours(const PhotoAlignment::Poses &poses)
{
    std::vector<bool> failed(shots.size(), false);
    std::atomic<int> done{0};
    std::mutex reporting;
    const QDir images(imagesFolder);
    parallelEach(int(shots.size()), [&](int i) {
        if (!poses.cameraToObject[size_t(i)])
            return;
        Shot &shot = shots[size_t(i)];
        QString ignored;
        shot.color = readPhoto(images.filePath(shot.checkpoint.image), &ignored);
        if (shot.color.width() != shot.colorK.width || shot.color.height() != shot.colorK.height) {
            shot.color = QImage();
            failed[size_t(i)] = true;
        }
        const int finished = ++done;
        std::lock_guard lock(reporting);
        progress(ProcessingStage::PointCloudGeneration, 0.1 * double(finished) / double(shots.size()));
    }, cancelled);
    return failed;
}

// The solved cameras in the files' own pixels, with the sparse points in the object frame.
bool ReconstructionEngine::Impl::exportCameras(const PhotoAlignment::Poses &poses, const std::vector<int> &shotOfPhoto, QString *error)
{
    std::vector<CameraExport::Camera> cameras;
    std::map<int, int> exported; // the photos' camera, its index among the exported
    std::vector<CameraExport::Image> images;
    std::vector<CameraExport::Point> points(poses.pointsInObject.size());
    std::vector<bool> coloured(points.size(), false);
    for (size_t p = 0; p < points.size(); ++p)
        points[p].position = poses.pointsInObject[p];
    for (size_t i = 0; i < photos.size(); ++i) {
        if (!poses.cameraToObject[i])
            continue;
        const CameraIntrinsics &k = poses.intrinsics[i];
        const QSize file = photos[i].fileSize;
        const double sx = double(file.width()) / k.width, sy = double(file.height()) / k.height;
        auto [it, added] = exported.emplace(photos[i].camera, int(cameras.size()));
        if (added)
            cameras.push_back({file.width(), file.height(), k.fx * sx, k.fy * sy, (k.cx + 0.5) * sx, (k.cy + 0.5) * sy,
                               poses.distortion[i].k1, poses.distortion[i].k2});
        CameraExport::Image image{QDir(imagesFolder).filePath(photos[i].name), it->second, *poses.cameraToObject[i], {}};
        // The point's colour where the shot's photo (undistorted by now) shows it.
        const Shot *shot = shotOfPhoto[i] < 0 ? nullptr : &shots[size_t(shotOfPhoto[i])];
        for (size_t o = 0; o < poses.pointsSeen[i].size(); ++o) {
            const int point = poses.pointsSeen[i][o];
            const Eigen::Vector2d &pixel = poses.pixelsSeen[i][o];
            image.observations.emplace_back(point, Eigen::Vector2d((pixel.x() + 0.5) * sx, (pixel.y() + 0.5) * sy));
            if (coloured[size_t(point)] || !shot)
                continue;
            const Eigen::Vector4d c = shot->objectToCamera * poses.pointsInObject[size_t(point)].homogeneous();
            const int u = int(std::floor(shot->colorK.fx * c.x() / c.z() + shot->colorK.cx));
            const int v = int(std::floor(shot->colorK.fy * c.y() / c.z() + shot->colorK.cy));
            if (c.z() > 0 && shot->color.valid(u, v)) {
                const QRgb rgb = shot->color.pixel(u, v);
                points[size_t(point)].colour = {uchar(qRed(rgb)), uchar(qGreen(rgb)), uchar(qBlue(rgb))};
                coloured[size_t(point)] = true;
            }
        }
        images.push_back(std::move(image));
    }
    QString writeError;
    if (!CameraExport::write(options.camerasFolder, cameras, images, points, &writeError)) {
        *error = QStringLiteral("The cameras cannot be written: %1.").arg(writeError);
        return false;
    }
    log(QStringLiteral("Cameras written to %1 (%2 photos, %3 points).").arg(options.camerasFolder).arg(images.size()).arg(points.size()));
    return true;
}

// One line per camera: the intrinsics the photos gave it.
void ReconstructionEngine::Impl::logIntrinsics(const PhotoAlignment::Poses &poses)
{
    std::map<int, std::vector<size_t>> byCamera;
    for (size_t i = 0; i < photos.size(); ++i)
        if (poses.cameraToObject[i])
            byCamera[photos[i].camera].push_back(i);
    for (const auto &[camera, members] : byCamera) {
        const size_t i = members.front();
        const CameraIntrinsics &k = poses.intrinsics[i];
        log(QStringLiteral("Intrinsics of %1 photos at %2 x %3: focal %4 px (%5), principal point (%6, %7), k1 %8, k2 %9.")
                .arg(members.size())
                .arg(k.width)
                .arg(k.height)
                .arg(k.fx, 0, 'f', 1)
                .arg(photos[i].focalGiven ? QStringLiteral("from the file") : QStringLiteral("found from the photos"))
                .arg(k.cx, 0, 'f', 1)
                .arg(k.cy, 0, 'f', 1)
                .arg(poses.distortion[i].k1, 0, 'f', 4)
                .arg(poses.distortion[i].k2, 0, 'f', 4));
    }
}

bool ReconstructionEngine::Impl::registerAndFuse(bool registering, const std::function<void(double)> &reportFused)
{
    volume = std::make_unique<DepthFusion>(boundsMin, boundsMax, statistics.voxelSize);
    // The first fusion, with the registration, takes most of the time.
    auto reportFirst = [&reportFused](double fraction) { reportFused(0.7 * fraction); };
    if (!registering)
        return fuseShots(*volume, nullptr, reportFirst) && fuseAgainstFirstSurface(reportFused);
    std::vector<PoseRefinement::Shot> measured(shots.size());
    for (size_t i = 0; i < shots.size(); ++i)
        measured[i] = {&shots[i].depth, shots[i].checkpoint.depthIntrinsics, shots[i].cameraToObject,
                       shots[i].checkpoint.trackingFrame, shots[i].supportHeight,
                       shots[i].supportHeightAsRead ? shots[i].supportHeightAsRead : shots[i].supportHeight};
    const auto summary = PoseRefinement(*volume).refine(measured, cancelled, reportFirst);
    if (cancelled())
        return false;
    for (size_t i = 0; i < shots.size(); ++i) {
        shots[i].cameraToObject = measured[i].cameraToObject;
        shots[i].objectToCamera = measured[i].cameraToObject.inverse();
    }
    // The volume moved with the frame it was fused in.
    boundsMin = volume->boundsMin();
    boundsMax = volume->boundsMax();
    statistics.registeredShots = summary.registered;
    statistics.largestPoseCorrection = summary.largestCorrection;
    statistics.supportAboveFrame = summary.supportAboveFrame;
    return fuseAgainstFirstSurface(reportFused);
}

// Every shot fused again at its final pose, with the first fusion's surface to say which
// way each wall faces: a reading's band behind its surface then stops at a wall thinner
// than the band (a cup's) instead of pulling the wall's other side into the cavity.
bool ReconstructionEngine::Impl::fuseAgainstFirstSurface(const std::function<void(double)> &reportFused)
{
    const std::unique_ptr<DepthFusion> shape = std::move(volume);
    volume = std::make_unique<DepthFusion>(shape->boundsMin(), shape->boundsMax(), shape->voxel());
    return fuseShots(*volume, shape.get(), [&reportFused](double fraction) { reportFused(0.7 + 0.3 * fraction); });
}

// Every shot with depth fused into `into` at its pose; false when cancelled.
bool ReconstructionEngine::Impl::fuseShots(DepthFusion &into, const DepthFusion *shape, const std::function<void(double)> &report)
{
    for (size_t i = 0; i < shots.size(); ++i) {
        if (cancelled())
            return false;
        if (!shots[i].depth.metres.empty())
            into.integrate(shots[i].depth, shots[i].checkpoint.depthIntrinsics, shots[i].cameraToObject, shape);
        report(double(i + 1) / double(shots.size()));
    }
    return true;
}

// --- pointCloudGeneration: the fused surface -----------------------------------------------

bool ReconstructionEngine::Impl::extractSurface(QString *error)
{
    // No report of the stage's start: photos already went through it, for stereo.
    fused = volume->extractMesh();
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
    fused->RemoveDuplicatedVertices();
    fused->RemoveDegenerateTriangles();
    {
        std::vector<bool> outside(fused->triangles_.size(), false);
        for (size_t t = 0; t < fused->triangles_.size(); ++t) {
            const auto &tri = fused->triangles_[t];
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
    progress(ProcessingStage::MeshGeneration, 0.7);
    if (cancelled())
        return false;
    closeSurface();
    progress(ProcessingStage::MeshGeneration, 1);
    return true;
}

// Whether the cameras go round the object, more than a third of a turn about its middle:
// else they face a scene (a facade) whose far side no view could show.
bool ReconstructionEngine::Impl::camerasGoAround() const
{
    const Eigen::Vector2d middle = 0.5 * (boundsMin + boundsMax).head<2>();
    std::vector<double> azimuths;
    for (const Shot &s : shots) {
        const Eigen::Vector2d d = s.cameraToObject.block<2, 1>(0, 3) - middle;
        azimuths.push_back(std::atan2(d.y(), d.x()));
    }
    if (azimuths.size() < 2)
        return false;
    std::sort(azimuths.begin(), azimuths.end());
    double widestGap = azimuths.front() + 2 * M_PI - azimuths.back();
    for (size_t i = 1; i < azimuths.size(); ++i)
        widestGap = std::max(widestGap, azimuths[i] - azimuths[i - 1]);
    log(QStringLiteral("The cameras span %1 degrees around the object.").arg(360 - widestGap * 180 / M_PI, 0, 'f', 0));
    return widestGap < 2 * M_PI * 2 / 3;
}

// The fused surface made closed: holes where the depth missed a seen surface, and where
// no view looked (the base on its support, a back against a wall), closed by the surface
// the rest suggests; never over space the views saw through.
void ReconstructionEngine::Impl::closeSurface()
{
    std::vector<FreeSpace::View> views;
    for (const Shot &s : shots)
        if (!s.depth.metres.empty())
            views.push_back({&s.depth, s.checkpoint.depthIntrinsics, s.cameraToObject});
    const double voxel = statistics.voxelSize;
    // Below the lowest fused surface no depth was kept (the support's band is cleared with
    // the support, a ball curves out of sight): missing depth there says nothing.
    double lowest = std::numeric_limits<double>::infinity();
    for (const Eigen::Vector3d &p : fused->vertices_)
        lowest = std::min(lowest, p.z());
    if (input == Input::PoseAndDepth)
        lowest = std::max(lowest, DepthIsolation::supportClearance);
    // Stereo misses plain surfaces, but not in eight views or a third of those that had a
    // point in sight: a mug's inside that no depth reached is not closed by a lid.
    FreeSpace freeSpace(std::move(views), 3 * voxel, onSupport ? lowest + 2 * voxel : -std::numeric_limits<double>::infinity());
    freeSpace.setBlindWalls(walls, wallClearance + 2 * voxel);
    ClosedSurface::Settings settings;
    settings.spacing = voxel;
    settings.object = !scene;
    if (onSupport)
        settings.support = 0.0;
    settings.walls = walls;
    settings.wallClearance = wallClearance;
    ClosedSurface::Report report;
    auto closed = ClosedSurface(freeSpace, settings).close(*fused, &report);
    if (!closed || closed->triangles_.size() < 20) {
        log(QStringLiteral("The surface could not be closed: it is kept as fused."));
        return;
    }
    fused = std::move(closed);
    statistics.closedHoles = report.patches;
    statistics.openHoles = report.refusedPatches;
    log(QStringLiteral("Surface closed: %1 holes closed, %2 left open where the views saw through; %3 triangles (%4).")
            .arg(report.patches)
            .arg(report.refusedPatches)
            .arg(fused->triangles_.size())
            .arg(scene ? QStringLiteral("a scene: its outer borders stay open") : QStringLiteral("an object")));
}

// --- optimization: the detail's triangle budget -------------------------------------------

std::shared_ptr<open3d::geometry::TriangleMesh> ReconstructionEngine::Impl::reduce(Detail detail)
{
    const int budget = triangleBudget(detail);
    auto mesh = int(fused->triangles_.size()) > budget ? decimate(*fused, budget)
                                                       : std::make_shared<open3d::geometry::TriangleMesh>(*fused);
    // Collapsing edges can pinch a closed surface open: an object stays closed.
    if (!scene && MeshTopology::of(*fused).closed() && !MeshTopology::of(*mesh).closed())
        mesh = ClosedSurface::mend(*mesh);
    mesh->ComputeVertexNormals();
    mesh->ComputeTriangleNormals();
    return mesh;
}
