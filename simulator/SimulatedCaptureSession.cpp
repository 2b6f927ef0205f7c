#include "SimulatedCaptureSession.h"

#include "DepthObjectFinder.h"
#include "HeicImage.h"
#include "PhotoMetadata.h"
#include "TrackedFeatures.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>

#include <algorithm>
#include <cmath>
#include <random>

using namespace ObjectCapture;

namespace {

constexpr int heicQuality = 90;
// addPoints stops adding at this number, which bounds the cloud over a long scan.
constexpr int maxCloudPoints = 200000;

// The Exif block a phone puts in every photo: its make and model, and the lens's focal
// length in 35 mm terms, rounded to a whole millimetre as phones store it.
QByteArray photoExif(const CameraIntrinsics &k)
{
    PhotoMetadata::Exif exif;
    exif.make = QStringLiteral("Elomir");
    exif.model = QStringLiteral("Simulated phone");
    exif.focal35mm = std::round(PhotoMetadata::focal35mm(k.fx, k.width, k.height));
    return PhotoMetadata::tiffBlock(exif);
}

double angleDegrees(const QVector3D &a, const QVector3D &b)
{
    // Rounding can push the dot product of unit vectors just past 1, where acos gives NaN, so it
    // is clamped.
    return std::acos(std::clamp(double(QVector3D::dotProduct(a.normalized(), b.normalized())), -1.0, 1.0)) * 180.0 / M_PI;
}

} // namespace

SimulatedCaptureSession::SimulatedCaptureSession(Scheduler &scheduler, std::shared_ptr<SimulatedWorld> world, QObject *parent)
    : Session(parent), scheduler_(scheduler), world_(std::move(world))
{
    // With two writers a later shot may be finished before an earlier one, so completion is judged
    // by the count of pending writes and not by the last shot.
    writers_.setMaxThreadCount(2);
}

SimulatedCaptureSession::~SimulatedCaptureSession()
{
    // The timers go first so that no tick can start another write while the pool is being waited
    // for.
    ticker_.reset();
    warmUpTimer_.reset();
    // Writers post their results to this object; let them finish before it goes.
    writers_.waitForDone();
    for (auto &s : stateStreams_)
        s.finish();
    for (auto &s : feedbackStreams_)
        s.finish();
}

// Finishing does not count as active: no more shots are taken then, but the outcome is still open,
// so callers that care test for it separately.
bool SimulatedCaptureSession::isActive() const
{
    return state_.kind == Kind::initializing || state_.kind == Kind::ready || state_.kind == Kind::detecting
           || state_.kind == Kind::capturing;
}

void SimulatedCaptureSession::start(const QString &imagesDirectory, const Configuration &configuration)
{
    if (started_)
        return;
    started_ = true;
    imagesDirectory_ = imagesDirectory;
    configuration_ = configuration;
    if (!world_->profile().cameraAccessGranted) {
        fail(Error::Code::sessionFailed, QStringLiteral("camera access denied"));
        return;
    }
    if (imagesDirectory.isEmpty() || !QFileInfo(imagesDirectory).isDir()) {
        fail(Error::Code::invalidImagesDirectory, imagesDirectory);
        return;
    }
    if (!configuration.checkpointDirectory.isEmpty() && !QDir().mkpath(configuration.checkpointDirectory)) {
        fail(Error::Code::invalidCheckpointDirectory, configuration.checkpointDirectory);
        return;
    }
    // A new scan starts with the object standing as it first stood; detection places the
    // first tracking frame.
    world_->scene().setFlips(0);
    objectFromFrame_.clear();
    trueCameraToObject_.clear();
    objectFound_ = false;
    centreDepth_.reset();
    recentFeatures_.clear();
    SimulatedPhone &phone = world_->phone();
    phone.setTarget(world_->scene().objectCentreWorld());
    phone.beginPass(0);
    lastTick_ = startedAt_ = scheduler_.now();
    ticker_ = scheduler_.repeating(tickInterval, [this] { tick(); });
    warmUpTimer_ = scheduler_.singleShot(warmUp, [this] {
        if (state_.kind == Kind::initializing)
            setState({Kind::ready, {}});
    });
}

AsyncStream<CaptureState> SimulatedCaptureSession::stateUpdates()
{
    AsyncStream<CaptureState> stream;
    // After the end nothing more is pushed, so a late caller gets a stream already finished
    // instead of waiting for ever. While finishing, a last state is still to come. A new stream
    // starts with the next change, not with the current state.
    if (started_ && !isActive() && state_.kind != Kind::finishing)
        stream.finish();
    else
        stateStreams_.push_back(stream);
    return stream;
}

AsyncStream<FeedbackSet> SimulatedCaptureSession::feedbackUpdates()
{
    AsyncStream<FeedbackSet> stream;
    if (started_ && !isActive() && state_.kind != Kind::finishing)
        stream.finish();
    else
        feedbackStreams_.push_back(stream);
    return stream;
}

// The single way to change state. Streams get the final state before they are finished, and
// listeners of the signal come after the streams. An equal state is dropped, so the closing steps
// are not repeated for it.
void SimulatedCaptureSession::setState(CaptureState state)
{
    if (state == state_)
        return;
    state_ = std::move(state);
    for (auto &s : stateStreams_)
        s.push(state_);
    const bool ended = state_.kind == Kind::completed || state_.kind == Kind::failed;
    if (ended) {
        // Ending destroys the ticker, so code running inside a tick must post a failure instead of
        // calling fail directly.
        ticker_.reset();
        warmUpTimer_.reset();
        for (auto &s : stateStreams_)
            s.finish();
        for (auto &s : feedbackStreams_)
            s.finish();
        stateStreams_.clear();
        feedbackStreams_.clear();
    }
    emit stateChanged();
    updateCanRequest();
}

void SimulatedCaptureSession::fail(Error::Code code, const QString &message)
{
    setState({Kind::failed, Error{code, message}});
}

// Passes on changes only. It does not work out again whether a shot may be taken; tick calls
// updateCanRequest afterwards for that.
void SimulatedCaptureSession::setFeedback(const FeedbackSet &feedback)
{
    if (feedback == feedback_)
        return;
    feedback_ = feedback;
    for (auto &s : feedbackStreams_)
        s.push(feedback_);
    emit feedbackChanged();
}

std::optional<QVector3D> SimulatedCaptureSession::trackedObjectCentre() const
{
    if (!objectFound_)
        return std::nullopt;
    // The box lives in the detected frame, so its centre has to be carried into tracking's world
    // before it can be compared with the tracked camera.
    return worldFromFrame_.map(box_.centre);
}

// Distance to the object and how far it is from the middle of the view. Before detection only the
// depth at the centre is known, and the object is taken to stand in the middle. Gives nothing
// without a reading or when the object is behind the camera, which also avoids dividing by a z
// near zero.
std::optional<SimulatedCaptureSession::Aim> SimulatedCaptureSession::aim() const
{
    const auto centre = trackedObjectCentre();
    if (!centre)
        return centreDepth_ ? std::optional(Aim{*centreDepth_, 0, 0}) : std::nullopt;
    const QMatrix4x4 worldFromCamera = world_->phone().trackedWorldFromCamera();
    const QVector3D c = worldFromCamera.inverted().map(*centre);
    if (c.z() <= 0.01f)
        return std::nullopt;
    const CameraIntrinsics k = SceneRenderer::intrinsics(imageSize);
    const double u = k.fx * c.x() / c.z() + k.cx, v = k.fy * c.y() / c.z() + k.cy;
    // Offsets are fractions of the image size: 0 is the middle, 0.5 the border.
    return Aim{double((worldFromCamera.column(3).toVector3D() - *centre).length()), std::abs(u - k.cx) / k.width,
               std::abs(v - k.cy) / k.height};
}

void SimulatedCaptureSession::readCentreDepth()
{
    std::vector<float> near;
    if (world_->profile().depthSensor) {
        // A few sensor pixels at the middle of the view are all the phone has to go on.
        const CameraIntrinsics k = SceneRenderer::intrinsics(QSize(16, 12));
        DepthMap depth;
        world_->renderer().renderDepth(world_->phone().pose().worldFromCamera(), k,
                                       world_->renderSettings(k, world_->profile().seed * 7919u + 31u * quint32(ticks_)), &depth);
        for (int y = 5; y <= 6; ++y)
            for (int x = 7; x <= 8; ++x)
                if (depth.at(x, y) > 0)
                    near.push_back(depth.at(x, y));
    } else {
        // Without a depth sensor: the tracked features in the middle of the view.
        const CameraIntrinsics k = SceneRenderer::intrinsics(previewSize);
        const QMatrix4x4 tracked = world_->phone().trackedWorldFromCamera();
        const QMatrix4x4 cameraFromWorld = tracked.inverted();
        std::vector<QVector3D> frame;
        for (const DepthObjectFinder::Point &p : trackedFeatures(k, 31u * quint32(ticks_))) {
            frame.push_back(p.position);
            if (std::abs(p.x + 0.5 - k.cx) < 0.15 * k.width && std::abs(p.y + 0.5 - k.cy) < 0.15 * k.height)
                near.push_back(cameraFromWorld.map(p.position).z());
        }
        // Tracking keeps what it followed over the last moments: its map of the scene.
        recentFeatures_.push_back(std::move(frame));
        while (recentFeatures_.size() > featureFramesKept)
            recentFeatures_.pop_front();
    }
    if (near.empty()) {
        centreDepth_.reset();
        return;
    }
    std::sort(near.begin(), near.end());
    centreDepth_ = double(near[near.size() / 2]);
}

std::vector<DepthObjectFinder::Point> SimulatedCaptureSession::trackedFeatures(const CameraIntrinsics &k, quint32 draw) const
{
    const SimulatedPhone &phone = world_->phone();
    return TrackedFeatures::seenFrom(world_->renderer(), phone.pose().worldFromCamera(), phone.trackedWorldFromCamera(), k,
                                     world_->renderSettings(k, world_->profile().seed + draw), world_->profile().seed * 7919u + draw);
}

// False when there is no aim at all, so an unknown position counts as out of view.
bool SimulatedCaptureSession::objectNearCentre(double fraction) const
{
    const auto a = aim();
    return a && a->offCentreX <= fraction && a->offCentreY <= fraction;
}

// Works the feedback out afresh from the current phone, light and state, keeping nothing from the
// tick before. Too close and too far exclude each other.
FeedbackSet SimulatedCaptureSession::situation() const
{
    FeedbackSet set;
    const SimulatedPhone &phone = world_->phone();
    if (const auto a = aim()) {
        if (a->distance < tooCloseMetres)
            set.insert(Feedback::objectTooClose);
        else if (a->distance > tooFarMetres)
            set.insert(Feedback::objectTooFar);
    }
    if (phone.speed() > tooFastMetresPerSecond || phone.angularSpeed() > tooFastDegreesPerSecond)
        set.insert(Feedback::movingTooFast);
    // Low light is the room's; too dark is what the camera gets from here. In a dim room
    // the side away from the light can be too dark while the lit side is not: both.
    const double room = world_->scene().lightLevel();
    if (seenLight() < tooDark)
        set.insert(Feedback::environmentTooDark);
    // A room that is itself below tooDark is not reported as low light as well.
    if (room < lowLight && room >= tooDark)
        set.insert(Feedback::environmentLowLight);
    // The border is at 0.5, so the object's centre counts as lost when it is in the outer 5
    // percent of the image or beyond.
    if (!objectNearCentre(0.45))
        set.insert(Feedback::outOfFieldOfView);
    // Reaching the budget exactly is not yet too much; the first shot beyond it is.
    if (state_.kind == Kind::capturing && passShots_ > world_->profile().shotsPerPass)
        set.insert(Feedback::overCapturing);
    if (state_.kind == Kind::capturing && !world_->profile().objectFlippable)
        set.insert(Feedback::objectNotFlippable);
    return set;
}

// Uses the true position, as light falls on the real camera and not where tracking believes it to
// be.
double SimulatedCaptureSession::seenLight() const
{
    return world_->phone().isCovered() ? 0.0 : world_->scene().lightSeenFrom(world_->phone().pose().position);
}

// Low light, over-capturing and an object that cannot be flipped are advice only and do not stop
// shots. Tracking that is merely limited does.
bool SimulatedCaptureSession::blocksShots(const FeedbackSet &f) const
{
    return f.contains(Feedback::objectTooClose) || f.contains(Feedback::objectTooFar) || f.contains(Feedback::movingTooFast)
           || f.contains(Feedback::environmentTooDark) || f.contains(Feedback::outOfFieldOfView)
           || cameraTracking_ != CameraTracking::normal;
}

// Derived from state, pause, feedback and tracking together, so it has to be called after a change
// to one of them. The signal is sent only when the answer changes.
void SimulatedCaptureSession::updateCanRequest()
{
    const bool can = state_.kind == Kind::capturing && !isPaused_ && !blocksShots(feedback_);
    if (can == canRequestImageCapture_)
        return;
    canRequestImageCapture_ = can;
    emit canRequestImageCaptureChanged();
}

void SimulatedCaptureSession::tick()
{
    const QDateTime now = scheduler_.now();
    // Counts at least 1 ms, even if the clock stood still or went back between ticks.
    const double seconds = std::max<qint64>(lastTick_.msecsTo(now), 1) / 1000.0;
    lastTick_ = now;
    SimulatedPhone &phone = world_->phone();
    phone.advance(seconds);
    ++ticks_;
    applyLightChanges(now);
    updateTracking(now);
    // Rendering costs time, so the centre is read on ticks 1, 7, 13 and so on, and no longer once
    // the object is found.
    if (!objectFound_ && ticks_ % 6 == 1)
        readCentreDepth();

    // While paused the last feedback stays as it was.
    if (!isPaused_ && (state_.kind == Kind::ready || state_.kind == Kind::detecting || state_.kind == Kind::capturing))
        setFeedback(situation());
    updateCanRequest();

    if (state_.kind == Kind::capturing && canRequestImageCapture_ && objectFound_) {
        const QVector3D direction = phone.trackedWorldFromCamera().column(3).toVector3D() - *trackedObjectCentre();
        // The first shot of a pass needs no movement. After that the phone must have gone round
        // far enough or changed its distance by more than 15 percent: after a shot from 0.40 m,
        // nearer than 0.34 m or farther than 0.46 m.
        const bool moved = !hasLastShot_ || angleDegrees(direction, lastShotDirection_) >= shotSpacingDegrees
                           || std::abs(double(direction.length()) - lastShotDistance_) > 0.15 * lastShotDistance_;
        // Without over-capture, automatic shots stop at the pass's budget. Shots the user asks for
        // do not go through this test.
        const bool withinBudget = passShots_ < world_->profile().shotsPerPass || configuration_.isOverCaptureEnabled;
        if (moved && withinBudget)
            takeShot();
    }

    static const QMetaMethod frameSignal = QMetaMethod::fromSignal(&Session::cameraFeedFrameChanged);
    // Announced on every third tick and only to listeners; the frame itself is rendered when one
    // of them reads it.
    if (ticks_ % 3 == 0 && isSignalConnected(frameSignal))
        emit cameraFeedFrameChanged();
}

void SimulatedCaptureSession::updateTracking(const QDateTime &now)
{
    const SimulatedPhone &phone = world_->phone();
    // Covered or shaken hard, tracking is lost; it relocalises (limited) for a while after,
    // as it does after a jerk.
    if (phone.isCovered() || phone.angularSpeed() > trackingLostDegreesPerSecond)
        trackingLostUntil_ = now.addMSecs(trackingRecoveryMilliseconds);
    // Each bad tick moves the deadline on, so tracking stays lost for the recovery time after the
    // last one. The time is invalid until a first loss.
    const bool lost = trackingLostUntil_.isValid() && now < trackingLostUntil_;
    // During a loss the limited phase is counted from the end of that loss. With recovery time R
    // and the last jerk at 0, tracking is lost until R, limited until 2R, then normal.
    if (lost || phone.speed() > trackingLimitedMetresPerSecond || phone.angularSpeed() > trackingLimitedDegreesPerSecond)
        trackingLimitedUntil_ = (lost ? trackingLostUntil_ : now).addMSecs(trackingRecoveryMilliseconds);
    const CameraTracking tracking = lost ? CameraTracking::notAvailable
                                    : trackingLimitedUntil_.isValid() && now < trackingLimitedUntil_ ? CameraTracking::limited
                                                                                                     : CameraTracking::normal;
    if (tracking != cameraTracking_) {
        cameraTracking_ = tracking;
        emit cameraTrackingChanged();
    }
}

void SimulatedCaptureSession::applyLightChanges(const QDateTime &now)
{
    const auto &changes = world_->profile().lightChanges;
    const double elapsed = startedAt_.msecsTo(now) / 1000.0;
    // The index only moves forward, so the changes must be listed by rising time. If several fall
    // due in one tick, they are applied in order and the last one holds.
    while (lightChangesApplied_ < changes.size() && changes[lightChangesApplied_].atSeconds <= elapsed)
        world_->scene().setLightLevel(changes[lightChangesApplied_++].lightLevel);
}

bool SimulatedCaptureSession::startDetecting()
{
    if (state_.kind != Kind::ready)
        return false;
    const SimulatedPhone &phone = world_->phone();
    if (seenLight() < tooDark || cameraTracking_ == CameraTracking::notAvailable)
        return false;
    // The phone finds the object in its depth, as it stands now (again after a flip):
    // a frame on the support below it, turned to face the user, and a box around it.
    // Tracking knows nothing of how a new frame relates to the frames before.
    // Without a depth sensor, from the features tracking follows and the plane they fit.
    const QMatrix4x4 tracked = phone.trackedWorldFromCamera();
    const QVector3D forward = tracked.column(2).toVector3D();
    const double yaw = std::atan2(forward.y(), forward.x()) * 180.0 / M_PI;
    const quint32 draw = 977u * quint32(objectFromFrame_.size() + 1);
    CameraIntrinsics k;
    std::optional<DepthObjectFinder::Detection> detection;
    if (world_->profile().depthSensor) {
        k = SceneRenderer::intrinsics(SceneRenderer::depthSize);
        DepthMap depth;
        world_->renderer().renderDepth(phone.pose().worldFromCamera(), k,
                                       world_->renderSettings(k, world_->profile().seed * 7919u + draw), &depth);
        detection = DepthObjectFinder::detect(depth, k, tracked, yaw);
    } else {
        k = SceneRenderer::intrinsics(imageSize);
        std::vector<DepthObjectFinder::Point> features = trackedFeatures(k, draw);
        // With what tracking kept of the moments before, placed where this view sees it.
        const QMatrix4x4 cameraFromWorld = tracked.inverted();
        for (const std::vector<QVector3D> &frame : recentFeatures_)
            for (const QVector3D &p : frame) {
                const QVector3D c = cameraFromWorld.map(p);
                if (c.z() > 0.01f)
                    features.push_back({p, int(std::floor(k.fx * c.x() / c.z() + k.cx)), int(std::floor(k.fy * c.y() / c.z() + k.cy))});
            }
        detection = DepthObjectFinder::detectFromFeatures(features, k, tracked, yaw);
    }
    if (!detection)
        return false;
    // Only what stands near the middle of the view, at a distance to capture from.
    const QVector3D centre = detection->worldFromFrame.map(detection->box.centre);
    const QVector3D inCamera = tracked.inverted().map(centre);
    const double distance = double((tracked.column(3).toVector3D() - centre).length());
    if (inCamera.z() <= 0.01f || distance < 0.15 || distance > 1.5
        || std::abs(k.fx * inCamera.x() / inCamera.z()) > 0.2 * k.width
        || std::abs(k.fy * inCamera.y() / inCamera.z()) > 0.2 * k.height)
        return false;
    worldFromFrame_ = detection->worldFromFrame;
    objectFound_ = true;
    // The truth of the new frame, for measuring: tracking's drift so far included, not the
    // jitter of this one moment (the detection's own error, which the frame keeps).
    objectFromFrame_.push_back(world_->scene().worldFromObject().inverted() * phone.pose().worldFromCamera()
                               * phone.driftedWorldFromCamera().inverted() * worldFromFrame_);
    // The point cloud starts afresh in each frame.
    points_.clear();
    box_ = detection->box;
    emit boundingBoxChanged();
    setState({Kind::detecting, {}});
    return true;
}

void SimulatedCaptureSession::setBoundingBox(const BoundingBox &box)
{
    // The box can be changed only while detecting, so the masks and coverage of the shots that
    // follow rest on one fixed box.
    if (state_.kind != Kind::detecting || box.isEmpty() || box == box_)
        return;
    box_ = box;
    emit boundingBoxChanged();
}

void SimulatedCaptureSession::startCapturing()
{
    if (state_.kind != Kind::detecting)
        return;
    setState({Kind::capturing, {}});
}

void SimulatedCaptureSession::requestImageCapture()
{
    // Skips the spacing and budget tests of tick, so the user can go beyond the pass's budget.
    if (canRequestImageCapture_)
        takeShot();
}

int SimulatedCaptureSession::maximumNumberOfShots() const
{
    return 3 * world_->profile().shotsPerPass;
}

void SimulatedCaptureSession::takeShot()
{
    SimulatedWorld &world = *world_;
    const SimulatedPhone &phone = world.phone();
    if (world.profile().failAtShot == shotsTaken_ + 1) {
        // Not from inside the tick: failing stops the ticker.
        scheduler_.post(Scheduler::Duration(0), this,
                        [this] { fail(Error::Code::sessionFailed, QStringLiteral("the camera stopped while taking a photo")); });
        return;
    }
    const QMatrix4x4 worldFromCamera = phone.pose().worldFromCamera();
    const CameraIntrinsics k = SceneRenderer::intrinsics(imageSize);
    const quint32 draw = world.profile().seed * 7919u + quint32(shotsTaken_) + 1;
    // A phone without a depth sensor takes the photo only.
    RenderedView view;
    if (world.profile().depthSensor) {
        view = world.renderer().render(worldFromCamera, imageSize, world.renderSettings(k, draw));
    } else {
        view.colourIntrinsics = k;
        view.depthIntrinsics = SceneRenderer::intrinsics(SceneRenderer::depthSize);
        view.colour = world.renderer().renderColour(worldFromCamera, k, world.renderSettings(k, draw));
    }
    // The checkpoint holds what the phone's tracking believed, drift and all, in the frame
    // the object was detected in.
    const QMatrix4x4 cameraToObject = worldFromFrame_.inverted() * phone.trackedWorldFromCamera();

    trueCameraToObject_.push_back(world.scene().worldFromObject().inverted() * worldFromCamera);
    ++shotsTaken_;
    ++passShots_;
    const QString stem = QStringLiteral("IMG_%1").arg(shotsTaken_, 4, 10, QLatin1Char('0'));
    ShotCheckpoint checkpoint;
    checkpoint.image = stem + QStringLiteral(".HEIC");
    checkpoint.pass = pass_;
    checkpoint.flipped = world.scene().isFlipped();
    checkpoint.trackingFrame = int(objectFromFrame_.size()) - 1;
    checkpoint.colorIntrinsics = view.colourIntrinsics;
    checkpoint.depthIntrinsics = view.depthIntrinsics;
    checkpoint.cameraToObject = cameraToObject;
    checkpoint.boxCentre = box_.centre;
    checkpoint.boxHalfExtent = box_.halfExtent;
    if (world.profile().depthSensor) {
        checkpoint.depthFile = stem + QStringLiteral(".depth.png");
        if (world.profile().objectMasks)
            checkpoint.maskFile = stem + QStringLiteral(".mask.png");
    }

    const QVector3D direction = phone.trackedWorldFromCamera().column(3).toVector3D() - *trackedObjectCentre();
    hasLastShot_ = true;
    lastShotDirection_ = direction;
    lastShotDistance_ = double(direction.length());
    passCoverage_.addShot(direction);

    // The phone's own object mask: its depth (as stored) in the box, above the support.
    // Without depth, the points shown are the features tracking followed in the box.
    DepthMap depth = view.depth;
    for (float &z : depth.metres)
        z = float(std::round(z / checkpoint.depthUnitMeters) * checkpoint.depthUnitMeters);
    QImage objectMask;
    if (world.profile().depthSensor) {
        objectMask = DepthObjectFinder::mask(depth, view.depthIntrinsics, cameraToObject, box_);
        addPoints(view, depth, objectMask, cameraToObject);
    } else {
        addFeaturePoints(view.colour, worldFromCamera, cameraToObject, draw);
    }

    ++pendingWrites_;
    const QString imagePath = QDir(imagesDirectory_).filePath(checkpoint.image);
    const QByteArray exif = photoExif(view.colourIntrinsics);
    const QString checkpointFolder = configuration_.checkpointDirectory;
    const QImage writtenMask = checkpoint.maskFile.isEmpty() ? QImage() : objectMask;
    writers_.start([this, imagePath, exif, checkpointFolder, checkpoint, colour = view.colour, depth = std::move(depth), mask = writtenMask] {
        QString error;
        bool ok = HeicImage::write(colour, imagePath, heicQuality, &error, exif);
        if (ok && !checkpointFolder.isEmpty())
            ok = checkpoint.write(checkpointFolder, depth, mask, &error);
        QMetaObject::invokeMethod(this, [this, error = ok ? QString() : error] { shotWritten(error); }, Qt::QueuedConnection);
    });

    emit numberOfShotsTakenChanged();
    if (!userCompletedScanPass_ && passCoverage_.isComplete()) {
        userCompletedScanPass_ = true;
        emit userCompletedScanPassChanged();
    }
    if (passShots_ > world.profile().shotsPerPass)
        setFeedback(situation());
}

void SimulatedCaptureSession::addPoints(const RenderedView &view, const DepthMap &depth, const QImage &mask,
                                        const QMatrix4x4 &cameraToObject)
{
    // The depth the mask was made from, so every point shown lies where the mask says.
    const CameraIntrinsics &k = view.depthIntrinsics;
    const double scale = double(view.colour.width()) / k.width;
    // Every third pixel in both directions is enough to show. A 256x192 map offers at most 85 x 64
    // = 5440 points per shot, so the limit is not reached before the 37th.
    for (int y = 1; y < k.height; y += 3)
        for (int x = 1; x < k.width; x += 3) {
            const float z = depth.at(x, y);
            if (z <= 0 || mask.constScanLine(y)[x] != 255 || points_.size() >= maxCloudPoints)
                continue;
            // Undoes the projection: the pixel centre's offset from the principal point, over the
            // focal length, times the depth.
            const QVector3D camera(float((x + 0.5 - k.cx) / k.fx) * z, float((y + 0.5 - k.cy) / k.fy) * z, z);
            const QVector3D point = cameraToObject.map(camera);
            // Takes the colour at the matching place in the larger image; the minimum keeps scaled
            // positions from passing its last column or row.
            const QRgb colour = view.colour.pixel(std::min(int(x * scale), view.colour.width() - 1),
                                                  std::min(int(y * scale), view.colour.height() - 1));
            points_.append({point, colour});
        }
}

void SimulatedCaptureSession::addFeaturePoints(const QImage &colour, const QMatrix4x4 &worldFromCamera, const QMatrix4x4 &cameraToObject,
                                               quint32 draw)
{
    const CameraIntrinsics k = SceneRenderer::intrinsics(colour.size());
    // In the camera's frame first: the tracked pose places them in the detection's frame.
    for (const DepthObjectFinder::Point &p : TrackedFeatures::seenIn(colour, world_->renderer(), worldFromCamera, QMatrix4x4(), k, draw)) {
        const QVector3D point = cameraToObject.map(p.position);
        if (box_.contains(point) && point.z() > DepthObjectFinder::featureClearance && points_.size() < maxCloudPoints)
            points_.append({point, colour.pixel(p.x, p.y)});
    }
}

std::optional<BoundingBox> SimulatedCaptureSession::boxTheUserWants() const
{
    if (state_.kind != Kind::detecting || objectFromFrame_.empty())
        return std::nullopt;
    // What the screen shows: the detected box drawn over the view of the object. The user
    // sizes the box to the object as they see it, about the box's centre (the handles resize the box about it),
    // and as a person does: usually with a centimetre or so to spare, sometimes a
    // centimetre short on one side, a corner cut through the handle, or a box so large it
    // takes in what stands next to the object.
    const SimulatedPhone &phone = world_->phone();
    const CameraIntrinsics k = SceneRenderer::intrinsics(SceneRenderer::depthSize);
    RenderSettings eye = world_->renderSettings(k, 1);
    eye.depthNoise = eye.depthHoles = false;
    eye.depthScale = 1.0;
    // Before dragging, a person leans to either side to see round the object: three looks.
    // Where the screen draws the box over each: the tracked pose places it.
    std::vector<float> reaches[2];
    const QVector3D centre = world_->scene().objectCentreWorld();
    for (const float lean : {0.f, 60.f, -60.f}) {
        QMatrix4x4 round;
        round.translate(centre);
        round.rotate(lean, 0, 0, 1);
        round.translate(-centre);
        DepthMap depth;
        QImage objectInView;
        world_->renderer().renderDepth(round * phone.pose().worldFromCamera(), k, eye, &depth, &objectInView);
        const QMatrix4x4 frameFromCamera = worldFromFrame_.inverted() * round * phone.trackedWorldFromCamera();
        for (const DepthObjectFinder::Point &p : DepthObjectFinder::pointsOf(depth, k, frameFromCamera)) {
            if (objectInView.constScanLine(p.y)[p.x] != 255)
                continue;
            const QVector3D q = p.position - box_.centre;
            reaches[0].push_back(std::abs(q.x()));
            reaches[1].push_back(std::abs(q.y()));
        }
    }
    if (reaches[0].size() < 50)
        return std::nullopt;
    // The outermost of what the view shows, as far as an eye judges it.
    float reach[2];
    for (int axis = 0; axis < 2; ++axis) {
        std::vector<float> &r = reaches[axis];
        std::nth_element(r.begin(), r.begin() + long(r.size() * 99 / 100), r.end());
        reach[axis] = r[r.size() * 99 / 100];
    }
    std::mt19937 random(world_->profile().seed ^ 0x85EBCA6Bu);
    float wanted[2] = {reach[0] + std::uniform_real_distribution<float>(0.005f, 0.015f)(random),
                       reach[1] + std::uniform_real_distribution<float>(0.005f, 0.015f)(random)};
    const int axis = int(random() % 2);
    switch ((world_->profile().seed * 7 + 3) % 5) { // seed 1 careful, 2 short, 3 generous, 5 a corner cut
    case 2: // a centimetre short on one side
        wanted[axis] = reach[axis] - 0.01f;
        break;
    case 3: // a corner through the handle: the longer side cut short
        wanted[reach[0] > reach[1] ? 0 : 1] = std::min(reach[0], reach[1]) + 0.005f;
        break;
    case 4: // generous: whatever stands close by comes in too
        wanted[0] += 0.04f;
        wanted[1] += 0.04f;
        break;
    default:
        break;
    }
    const float now[2] = {box_.halfExtent.x(), box_.halfExtent.y()};
    // Close enough to what the user wants already: not worth a drag.
    if (std::abs(now[0] - wanted[0]) < 0.004f && std::abs(now[1] - wanted[1]) < 0.004f)
        return std::nullopt;
    BoundingBox box = box_;
    box.halfExtent.setX(wanted[0]);
    box.halfExtent.setY(wanted[1]);
    return box;
}

void SimulatedCaptureSession::shotWritten(const QString &error)
{
    // Counted down before the early return, so the number stays right even for writes that end
    // after a failure or cancellation.
    --pendingWrites_;
    if (state_.kind == Kind::failed || state_.kind == Kind::completed)
        return;
    if (!error.isEmpty()) {
        fail(Error::Code::sessionFailed, error); // a lost shot must not pass for a complete capture
        return;
    }
    // The last write to arrive completes the session; until then it stays in finishing.
    if (state_.kind == Kind::finishing && pendingWrites_ == 0)
        setState({Kind::completed, {}});
}

void SimulatedCaptureSession::beginPass(bool afterFlip)
{
    if (state_.kind != Kind::capturing)
        return;
    ++pass_;
    passShots_ = 0;
    passCoverage_.reset();
    hasLastShot_ = false;
    Scene &scene = world_->scene();
    // The user turns the object over when the sheet asks, unless they already did by hand.
    if (afterFlip && scene.flips() == flipsAtPassStart_)
        scene.flip();
    flipsAtPassStart_ = scene.flips();
    SimulatedPhone &phone = world_->phone();
    phone.setTarget(scene.objectCentreWorld());
    phone.beginPass(pass_, scene.flips());
    if (userCompletedScanPass_) {
        userCompletedScanPass_ = false;
        emit userCompletedScanPassChanged();
    }
    if (afterFlip) {
        // The object moved: find it again before capturing on.
        objectFound_ = false;
        centreDepth_.reset();
        recentFeatures_.clear();
        setState({Kind::ready, {}});
    }
    setFeedback(situation());
}

void SimulatedCaptureSession::beginNewScanPass()
{
    beginPass(false);
}

void SimulatedCaptureSession::beginNewScanPassAfterFlip()
{
    beginPass(true);
}

// Stops taking shots and waits for the files. Completion comes from shotWritten or, with nothing
// left to write, from a queued call, so the caller sees finishing first in either case.
void SimulatedCaptureSession::finish()
{
    if (!isActive())
        return;
    ticker_.reset();
    warmUpTimer_.reset();
    setState({Kind::finishing, {}});
    if (pendingWrites_ == 0)
        QMetaObject::invokeMethod(this, [this] {
            // Checked again because the session may have been cancelled before the queued call
            // runs.
            if (state_.kind == Kind::finishing && pendingWrites_ == 0)
                setState({Kind::completed, {}});
        }, Qt::QueuedConnection);
}

// Also possible while files are still being written. Those jobs run on, but shotWritten ignores
// their results. The session ends as failed with the code cancelled.
void SimulatedCaptureSession::cancel()
{
    if (!isActive() && state_.kind != Kind::finishing)
        return;
    fail(Error::Code::cancelled, QString());
}

// The ticker goes on, so phone, light and tracking keep moving; only feedback and shots are held
// back.
void SimulatedCaptureSession::pause()
{
    if (isPaused_)
        return;
    isPaused_ = true;
    emit isPausedChanged();
    updateCanRequest();
}

void SimulatedCaptureSession::resume()
{
    if (!isPaused_)
        return;
    isPaused_ = false;
    emit isPausedChanged();
    updateCanRequest();
}

// Makes the preview on demand and keeps it for 100 ms. Image and geometry are renewed together, so
// overlays fit the picture whichever getter is called first.
void SimulatedCaptureSession::refreshFeed() const
{
    const QDateTime now = scheduler_.now();
    if (world_->phone().isCovered()) {
        if (feedFrame_.isNull() || feedFrame_.pixel(0, 0) != qRgb(0, 0, 0)) {
            feedFrame_ = QImage(previewSize, QImage::Format_RGB32);
            feedFrame_.fill(Qt::black);
        }
        // An invalid time forces a fresh render as soon as the camera is uncovered.
        feedFrameTime_ = QDateTime();
        return;
    }
    // A frame dated after now means the clock was set back; it is replaced at once instead of
    // being kept until the clock catches up.
    if (feedFrame_.isNull() || !feedFrameTime_.isValid() || feedFrameTime_.msecsTo(now) >= 100 || feedFrameTime_ > now) {
        const CameraIntrinsics k = SceneRenderer::intrinsics(previewSize);
        const QMatrix4x4 worldFromCamera = world_->phone().pose().worldFromCamera();
        RenderSettings settings = world_->renderSettings(k, world_->profile().seed + quint32(ticks_));
        feedFrame_ = world_->renderer().renderColour(worldFromCamera, k, settings);
        // The guidance is drawn in the frame detection placed, where tracking puts it.
        feedGeometry_ = FeedGeometry{k, world_->phone().trackedWorldFromCamera().inverted() * worldFromFrame_};
        feedFrameTime_ = now;
    }
}

QImage SimulatedCaptureSession::cameraFeedFrame() const
{
    refreshFeed();
    return feedFrame_;
}

FeedGeometry SimulatedCaptureSession::cameraFeedGeometry() const
{
    refreshFeed();
    return feedGeometry_;
}

SimulatedCaptureSessionFactory::SimulatedCaptureSessionFactory(Scheduler &scheduler, std::shared_ptr<SimulatedWorld> world)
    : scheduler_(scheduler), world_(std::move(world))
{
}

// Builds a world of its own from the profile; the other constructor lets the caller share one.
SimulatedCaptureSessionFactory::SimulatedCaptureSessionFactory(Scheduler &scheduler, const DeviceProfile &profile)
    : SimulatedCaptureSessionFactory(scheduler, std::make_shared<SimulatedWorld>(profile))
{
}

std::unique_ptr<Session> SimulatedCaptureSessionFactory::create()
{
    // Sessions from one factory act in the same world, so the phone and the light carry over from
    // one to the next, while start() puts the flips back to zero.
    return std::make_unique<SimulatedCaptureSession>(scheduler_, world_);
}
