#pragma once

#include "ObjectCaptureSession.h"
#include "DepthObjectFinder.h"
#include "PassCoverage.h"
#include "Scheduler.h"
#include "ShotCheckpoint.h"
#include "SimulatedWorld.h"

#include <QThreadPool>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

// The guided capture session of the simulated phone. It moves the phone on the
// scheduler's clock (30 ticks a second), judges the situation from the phone's pose and
// the scene, and takes shots: colour as HEIC in the images folder, and per shot the
// checkpoint data (intrinsics, tracked camera pose in the pass's frame, depth, object
// mask). Rendering happens only for shots and preview frames; files are written on worker
// threads and reported back with queued calls.
//
// It grants no favours a real device would not: after a flip it looks for the object
// again (back to `ready`) and places the flipped object in a new frame of its own;
// tracking is lost while the lens is covered or after a hard shake and comes back
// through `limited`; the light may change under the user; a profile can make it fail in
// the middle of a capture.
class SimulatedCaptureSession final : public ObjectCapture::Session {
    Q_OBJECT

public:
    static constexpr Scheduler::Duration tickInterval{33};
    static constexpr Scheduler::Duration warmUp{600};
    static inline const QSize imageSize{640, 480};
    static inline const QSize previewSize{320, 240};
    // Situation limits (metres from the object's centre, metres and degrees per second, light).
    static constexpr double tooCloseMetres = 0.25;
    static constexpr double tooFarMetres = 1.0;
    static constexpr double tooFastMetresPerSecond = 0.35;
    static constexpr double tooFastDegreesPerSecond = 50.0;
    static constexpr double trackingLimitedMetresPerSecond = 2.0;
    static constexpr double trackingLimitedDegreesPerSecond = 250.0;
    static constexpr double trackingLostDegreesPerSecond = 1000.0;
    static constexpr int trackingRecoveryMilliseconds = 1000;
    static constexpr double lowLight = 0.3;
    static constexpr double tooDark = 0.1;
    // A new automatic shot once the view direction has turned this much since the last one.
    static constexpr double shotSpacingDegrees = 7.0;

    SimulatedCaptureSession(Scheduler &scheduler, std::shared_ptr<SimulatedWorld> world, QObject *parent = nullptr);
    ~SimulatedCaptureSession() override;

    void start(const QString &imagesDirectory, const ObjectCapture::Configuration &configuration) override;
    ObjectCapture::CaptureState state() const override { return state_; }
    AsyncStream<ObjectCapture::CaptureState> stateUpdates() override;
    ObjectCapture::FeedbackSet feedback() const override { return feedback_; }
    AsyncStream<ObjectCapture::FeedbackSet> feedbackUpdates() override;
    bool startDetecting() override;
    void startCapturing() override;
    bool canRequestImageCapture() const override { return canRequestImageCapture_; }
    void requestImageCapture() override;
    int numberOfShotsTaken() const override { return shotsTaken_; }
    int maximumNumberOfShots() const override;
    bool userCompletedScanPass() const override { return userCompletedScanPass_; }
    void beginNewScanPass() override;
    void beginNewScanPassAfterFlip() override;
    void finish() override;
    void cancel() override;
    void pause() override;
    void resume() override;
    bool isPaused() const override { return isPaused_; }
    ObjectCapture::CameraTracking cameraTracking() const override { return cameraTracking_; }
    QImage cameraFeedFrame() const override;
    ObjectCapture::FeedGeometry cameraFeedGeometry() const override;
    QList<ObjectCapture::CloudPoint> capturedPoints() const override { return points_; }
    // Detection puts a box around what the depth showed of the object; the user drags its
    // handles where it is off. What lies outside it, or on the support, is not the object:
    // it gets no points and stays out of the shots' object masks.
    ObjectCapture::BoundingBox boundingBox() const override { return box_; }
    void setBoundingBox(const ObjectCapture::BoundingBox &box) override;

    // While detecting: the box a user drags the handles to after looking at the screen (the
    // detected box and what stands in and around it), with the errors a person makes; none
    // when the detected one is already what they want. Only the simulated user calls it.
    std::optional<ObjectCapture::BoundingBox> boxTheUserWants() const;

    int currentPass() const { return pass_; }
    int shotsInCurrentPass() const { return passShots_; }
    SimulatedWorld &world() { return *world_; }
    // The truth behind a tracking frame of this scan (object from frame; frames come from
    // detection): what the engine has to find out from the data. For tests and benchmarks only.
    QMatrix4x4 objectFromTrackingFrame(int frame) const { return objectFromFrame_.at(size_t(frame)); }
    int trackingFrameCount() const { return int(objectFromFrame_.size()); }
    // Where each shot's camera truly stood (camera to object), in shot order. For tests and
    // benchmarks only: it says which shots carry which tracking error.
    const std::vector<QMatrix4x4> &trueCameraToObject() const { return trueCameraToObject_; }

private:
    using Kind = ObjectCapture::CaptureState::Kind;

    void tick();
    void setState(ObjectCapture::CaptureState state);
    void fail(ObjectCapture::Error::Code code, const QString &message);
    void setFeedback(const ObjectCapture::FeedbackSet &feedback);
    ObjectCapture::FeedbackSet situation() const;
    bool blocksShots(const ObjectCapture::FeedbackSet &feedback) const;
    // Where the phone believes the object is, from its tracking and sensors only: the
    // detected box once there is one; before that (and after a flip moved the object) the
    // depth it reads at the middle of the view. None when nothing is there to aim at.
    struct Aim {
        double distance = 0;           // metres from the camera
        double offCentreX = 0, offCentreY = 0; // shares of the frame's width and height
    };
    std::optional<Aim> aim() const;
    std::optional<QVector3D> trackedObjectCentre() const;
    void readCentreDepth();
    // What tracking follows in the view now (a phone without a depth sensor has these):
    // feature points in the tracked world, found at pixels of `k`.
    std::vector<DepthObjectFinder::Point> trackedFeatures(const CameraIntrinsics &k, quint32 draw) const;
    bool objectNearCentre(double fraction) const;
    void updateCanRequest();
    void takeShot();
    void addPoints(const RenderedView &view, const DepthMap &depth, const QImage &mask, const QMatrix4x4 &cameraToObject);
    void addFeaturePoints(const QImage &colour, const QMatrix4x4 &worldFromCamera, const QMatrix4x4 &cameraToObject, quint32 draw);
    void refreshFeed() const;
    void shotWritten(const QString &error);
    void beginPass(bool afterFlip);
    bool isActive() const;
    void updateTracking(const QDateTime &now);
    void applyLightChanges(const QDateTime &now);
    double seenLight() const;

    Scheduler &scheduler_;
    std::shared_ptr<SimulatedWorld> world_;
    QThreadPool writers_;
    TimerHandle ticker_;
    TimerHandle warmUpTimer_;
    QDateTime lastTick_;
    QDateTime startedAt_;
    QDateTime trackingLostUntil_;
    QDateTime trackingLimitedUntil_;
    size_t lightChangesApplied_ = 0;
    bool started_ = false;

    ObjectCapture::CaptureState state_;
    ObjectCapture::FeedbackSet feedback_;
    std::vector<AsyncStream<ObjectCapture::CaptureState>> stateStreams_;
    std::vector<AsyncStream<ObjectCapture::FeedbackSet>> feedbackStreams_;
    QString imagesDirectory_;
    ObjectCapture::Configuration configuration_;

    bool canRequestImageCapture_ = false;
    bool userCompletedScanPass_ = false;
    bool isPaused_ = false;
    ObjectCapture::CameraTracking cameraTracking_ = ObjectCapture::CameraTracking::normal;
    int shotsTaken_ = 0;
    int pass_ = 0;
    int passShots_ = 0;
    PassCoverage passCoverage_;
    int flipsAtPassStart_ = 0;
    // The tracking frame shots are written in (world from frame), and the truth of every
    // frame so far (object from frame).
    QMatrix4x4 worldFromFrame_;
    std::vector<QMatrix4x4> objectFromFrame_;
    std::vector<QMatrix4x4> trueCameraToObject_;
    bool objectFound_ = false; // the box stands where the object now is
    std::optional<double> centreDepth_;
    // Without a depth sensor: the features tracking followed while looking for the object.
    static constexpr size_t featureFramesKept = 8;
    std::deque<std::vector<QVector3D>> recentFeatures_;
    bool hasLastShot_ = false;
    QVector3D lastShotDirection_;
    double lastShotDistance_ = 0;
    int pendingWrites_ = 0;
    int ticks_ = 0;
    QList<ObjectCapture::CloudPoint> points_;
    ObjectCapture::BoundingBox box_;

    mutable QImage feedFrame_;
    mutable ObjectCapture::FeedGeometry feedGeometry_;
    mutable QDateTime feedFrameTime_;
};

class SimulatedCaptureSessionFactory final : public ObjectCapture::SessionFactory {
public:
    SimulatedCaptureSessionFactory(Scheduler &scheduler, std::shared_ptr<SimulatedWorld> world);
    SimulatedCaptureSessionFactory(Scheduler &scheduler, const DeviceProfile &profile);

    bool isSupported() const override { return world_->profile().isSupported; }
    std::unique_ptr<ObjectCapture::Session> create() override;
    std::shared_ptr<SimulatedWorld> world() const { return world_; }

private:
    Scheduler &scheduler_;
    std::shared_ptr<SimulatedWorld> world_;
};
