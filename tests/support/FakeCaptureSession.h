#pragma once

#include "ObjectCaptureSession.h"
#include "PhotogrammetrySession.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

// A scripted guided capture session: tests set its answers and push its state and
// feedback updates, and read back which operations were called.
class FakeCaptureSession final : public ObjectCapture::Session {
    Q_OBJECT

public:
    using ObjectCapture::Session::Session;

    // Script.
    std::optional<ObjectCapture::CaptureState> stateAfterStart; // default: ready
    int shots = 0;
    bool completedPass = false;
    bool detectingStarts = true;
    // Sets the current feedback without telling the readers (a session's starting set).
    void holdFeedback(const ObjectCapture::FeedbackSet &feedback) { feedback_ = feedback; }

    void pushState(ObjectCapture::CaptureState state);
    void pushFailure(ObjectCapture::Error::Code code, const QString &message = {});
    void pushFeedback(const ObjectCapture::FeedbackSet &feedback);
    void setShots(int count, bool passCompleted);

    // Record.
    QString startedImagesDirectory;
    ObjectCapture::Configuration startedConfiguration;
    int startCount = 0;
    int pauseCount = 0;
    int resumeCount = 0;
    int beginNewScanPassCount = 0;
    int beginNewScanPassAfterFlipCount = 0;
    int finishCount = 0;
    int cancelCount = 0;

    void start(const QString &imagesDirectory, const ObjectCapture::Configuration &configuration) override;
    ObjectCapture::CaptureState state() const override { return state_; }
    AsyncStream<ObjectCapture::CaptureState> stateUpdates() override;
    ObjectCapture::FeedbackSet feedback() const override { return feedback_; }
    AsyncStream<ObjectCapture::FeedbackSet> feedbackUpdates() override;
    bool startDetecting() override;
    void startCapturing() override;
    bool canRequestImageCapture() const override { return state_.kind == ObjectCapture::CaptureState::Kind::capturing; }
    void requestImageCapture() override;
    int numberOfShotsTaken() const override { return shots; }
    int maximumNumberOfShots() const override { return 250; }
    bool userCompletedScanPass() const override { return completedPass; }
    void beginNewScanPass() override;
    void beginNewScanPassAfterFlip() override;
    // Goes through finishing to completed, as the platform's session does.
    void finish() override;
    // Ends in failed(cancelled).
    void cancel() override;
    void pause() override;
    void resume() override;
    bool isPaused() const override { return paused_; }
    ObjectCapture::CameraTracking cameraTracking() const override { return ObjectCapture::CameraTracking::normal; }
    // Script of what the session's views draw.
    QImage feedFrame;
    ObjectCapture::FeedGeometry feedGeometry;
    QList<ObjectCapture::CloudPoint> points;
    ObjectCapture::BoundingBox box;

    QImage cameraFeedFrame() const override { return feedFrame; }
    ObjectCapture::FeedGeometry cameraFeedGeometry() const override { return feedGeometry; }
    QList<ObjectCapture::CloudPoint> capturedPoints() const override { return points; }
    ObjectCapture::BoundingBox boundingBox() const override { return box; }
    // Accepted while detecting, as the platform's session does.
    void setBoundingBox(const ObjectCapture::BoundingBox &value) override;

private:
    ObjectCapture::CaptureState state_;
    ObjectCapture::FeedbackSet feedback_;
    bool paused_ = false;
    QList<AsyncStream<ObjectCapture::CaptureState>> stateStreams_;
    QList<AsyncStream<ObjectCapture::FeedbackSet>> feedbackStreams_;
};

class FakeCaptureSessionFactory final : public ObjectCapture::SessionFactory {
public:
    bool supported = true;
    // Applied to every new session before it is handed out.
    std::optional<ObjectCapture::CaptureState> stateAfterStart;
    ObjectCapture::FeedbackSet feedbackAtCreation; // held, never pushed

    bool isSupported() const override { return supported; }
    std::unique_ptr<ObjectCapture::Session> create() override;

    // The sessions made so far; null once the model has dropped one.
    QList<QPointer<FakeCaptureSession>> sessions;
    FakeCaptureSession *last() const { return sessions.isEmpty() ? nullptr : sessions.last().data(); }
};

// A reconstruction session that only records what it was made from and asked for.
class FakePhotogrammetrySession final : public Photogrammetry::Session {
public:
    Photogrammetry::OutputStream outputs() override { return stream; }
    void process(const std::vector<Photogrammetry::Request> &requests) override { processed = requests; }
    void cancel() override { ++cancelCount; }

    Photogrammetry::OutputStream stream;
    std::vector<Photogrammetry::Request> processed;
    int cancelCount = 0;
};

class FakePhotogrammetrySessionFactory final : public Photogrammetry::SessionFactory {
public:
    // When set, creation throws Photogrammetry::Error with this text.
    std::optional<QString> failure;
    QString imagesFolder;
    Photogrammetry::Configuration configuration;
    int createCount = 0;

    std::unique_ptr<Photogrammetry::Session> create(const QString &images,
                                                    const Photogrammetry::Configuration &config) override;
};
