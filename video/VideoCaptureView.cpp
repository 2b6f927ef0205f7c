#include "VideoCaptureView.h"

#include "Device.h"
#include "PublishingServiceClient.h"
#include "UploadingVideoView.h"

#include <algorithm>

VideoCaptureView::VideoCaptureView(VideoScreenEnvironment environment, QObject *parent)
    : QObject(parent),
      environment_(std::move(environment)),
      cameraManager_(environment_.makeCameraManager()),
      motionTracker_(environment_.makeMotionTracker()),
      enteredAPIKey_(environment_.client.storedAPIKey())
{
    connect(motionTracker_.get(), &MotionTracker::visitedSegmentsChanged, this, &VideoCaptureView::segmentsChanged);
    connect(cameraManager_.get(), &CameraManager::recordingFailureChanged, this, &VideoCaptureView::recordingFailureChanged);
}

VideoCaptureView::~VideoCaptureView()
{
    delete uploadingView_;
}

// Derived values --------------------------------------------------------------------

QList<int> VideoCaptureView::animatedSegmentList() const
{
    QList<int> list(animatedSegments_.cbegin(), animatedSegments_.cend());
    std::sort(list.begin(), list.end());
    return list;
}

bool VideoCaptureView::isCoverageComplete() const
{
    return motionTracker_->visitedSegments().size() == MotionTracker::segmentCount;
}

double VideoCaptureView::arcFraction() const
{
    return std::min(double(recordingTime_) / double(maxDuration), 1.0);
}

QString VideoCaptureView::elapsedTimeText() const
{
    return QString::asprintf("%01d:%02d", recordingTime_ / 60, recordingTime_ % 60);
}

QString VideoCaptureView::apiKeySaveTitle() const
{
    return environment_.client.storedAPIKey().isEmpty() ? QStringLiteral("Save") : QStringLiteral("Update");
}

// Screen events ---------------------------------------------------------------------

void VideoCaptureView::appear()
{
    environment_.device.requestAppRating();
    if (!isCameraReady_) {
        isCameraReady_ = true;
        emit isCameraReadyChanged();
    }
    QPointer<VideoCaptureView> self(this);
    cameraManager_->requestCameraAccess([self](bool granted) {
        if (self && !granted)
            self->setShowPermissionAlert(true);
    });
}

void VideoCaptureView::disappear()
{
    if (!cameraManager_->isRecording())
        return;
    cameraManager_->stopSession();
    timer_.reset();
}

// Takes -----------------------------------------------------------------------------

void VideoCaptureView::resetTakeState()
{
    setRecordingTime(0);
    motionTracker_->resetTracking();
    setAnimatedSegments({});
}

void VideoCaptureView::startTake()
{
    cameraManager_->toggleRecording();
    setRecordingTime(0);
    motionTracker_->startTracking();
    // A new timer replaces (and so stops) any earlier one.
    timer_ = environment_.scheduler.repeating(std::chrono::seconds(1), [this] {
        setRecordingTime(recordingTime_ + 1);
        if (recordingTime_ >= maxDuration)
            finishTake(false);
    });
}

void VideoCaptureView::finishTake(bool cancelled)
{
    if (timer_)
        timer_->cancel();
    timer_.reset();
    motionTracker_->stopTracking();

    if (cancelled) {
        setRecordingTime(0);
        cameraManager_->discardRecording();
        cameraManager_->toggleRecording();
        return;
    }

    const int covered = int(motionTracker_->visitedSegments().size());
    const bool recorded = cameraManager_->isRecording();
    setRecordingTime(0);
    if (covered > 71 && !recorded) {
        // Without a camera the take made no file: there is nothing to generate from.
        motionTracker_->resetTracking();
        setAnimatedSegments({});
        //: Why a take made no file: the camera was not available (access refused, or none)
        //% "The camera was not available, so nothing was recorded. Please enable camera access in Settings and try again."
        setRecordingFailedAlertMessage(qtTrId("The camera was not available, so nothing was recorded. Please enable camera access in Settings and try again. (Video capture)"));
    } else if (covered > 71) {
        cameraManager_->toggleRecording();
        motionTracker_->resetTracking();
        setAnimatedSegments({});
        cameraManager_->setShowPostRecordingAlert(true);
    } else {
        cameraManager_->discardRecording();
        cameraManager_->toggleRecording();
        setShowIncompleteCoverageAlert(true);
        motionTracker_->resetTracking();
        setAnimatedSegments({});
    }
}

void VideoCaptureView::segmentsChanged()
{
    emit coverageChanged();
    const QSet<int> &visited = motionTracker_->visitedSegments();
    for (const int segment : visited) {
        if (animatedSegments_.contains(segment))
            continue;
        environment_.scheduler.post(std::chrono::milliseconds(100), this, [this, segment] {
            // A take cleared in the meantime must not light stale ticks.
            if (!motionTracker_->visitedSegments().contains(segment))
                return;
            QSet<int> segments = animatedSegments_;
            segments.insert(segment);
            setAnimatedSegments(std::move(segments));
        });
    }
}

// Controls --------------------------------------------------------------------------

void VideoCaptureView::recordTapped()
{
    if (!cameraManager_->isRecording())
        startTake();
    environment_.device.impactHaptic();
}

void VideoCaptureView::cancelTapped()
{
    finishTake(true);
    resetTakeState();
}

void VideoCaptureView::resetTapped()
{
    cameraManager_->discardRecording();
    resetTakeState();
}

void VideoCaptureView::apiKeyTapped()
{
    setApiKeyEntryError(QString());
    setShowAPIKeyEntry(true);
    resetTakeState();
}

void VideoCaptureView::helpTapped()
{
    setShowInfo(true);
}

void VideoCaptureView::generateModelTapped()
{
    cameraManager_->setShowPostRecordingAlert(false);
    resetTakeState();
    if (!uploadingView_) {
        uploadingView_ = new UploadingVideoView(*cameraManager_, environment_, this);
        connect(uploadingView_, &UploadingVideoView::dismissRequested, this, &VideoCaptureView::uploadingSheetDismissed);
    }
    setShowUploadingSheet(true);
    uploadingView_->appear();
}

void VideoCaptureView::postRecordingCancelTapped()
{
    cameraManager_->setShowPostRecordingAlert(false);
    resetTakeState();
}

void VideoCaptureView::permissionAlertOKTapped()
{
    setShowPermissionAlert(false);
}

void VideoCaptureView::incompleteCoverageAlertOKTapped()
{
    setShowIncompleteCoverageAlert(false);
}

void VideoCaptureView::recordingFailedAlertOKTapped()
{
    setRecordingFailedAlertMessage(QString());
}

void VideoCaptureView::recordingFailureChanged()
{
    const QString failure = cameraManager_->recordingFailure();
    // While the result sheet waits for this take, the sheet tells.
    if (failure.isEmpty() || showUploadingSheet_)
        return;
    setRecordingFailedAlertMessage(takeNotWrittenMessage(failure));
}

QString VideoCaptureView::takeNotWrittenMessage(const QString &failure)
{
    //: Why a take made no file: the phone could not write it (the platform's reason follows)
    //% "The video could not be recorded. Please try again."
    return qtTrId("The video could not be recorded. Please try again. (Video capture)") + QStringLiteral("\n\n") + failure;
}

void VideoCaptureView::uploadingSheetDismissed()
{
    if (!showUploadingSheet_)
        return;
    setShowUploadingSheet(false);
    if (uploadingView_) {
        uploadingView_->disappear();
        uploadingView_->deleteLater();
        uploadingView_ = nullptr;
    }
}

// API key sheet ---------------------------------------------------------------------

void VideoCaptureView::saveAPIKeyTapped()
{
    const auto entry = environment_.client.saveEnteredAPIKey(enteredAPIKey_);
    emit storedAPIKeyChanged();
    switch (entry.outcome) {
    case PublishingServiceClient::APIKeyEntry::Stored:
        setApiKeyEntryError(QString());
        setShowAPIKeyEntry(false);
        break;
    case PublishingServiceClient::APIKeyEntry::NotKept:
        // The sheet stays and says so.
        setApiKeyEntryError(entry.error);
        break;
    case PublishingServiceClient::APIKeyEntry::Removed:
        setApiKeyEntryError(QString());
        // Cleared on the next turn, after the field has finished its own edit.
        environment_.scheduler.post(std::chrono::milliseconds(0), this, [this] { setEnteredAPIKey(QString()); });
        break;
    }
}

void VideoCaptureView::obtainAPIKeyTapped()
{
    const QUrl base(environment_.client.serviceBaseURL());
    QUrl origin;
    origin.setScheme(base.scheme());
    origin.setHost(base.host());
    origin.setPort(base.port());
    environment_.device.openUrl(origin);
}

void VideoCaptureView::apiKeySheetCancelTapped()
{
    setShowAPIKeyEntry(false);
    resetTakeState();
}

// Texts -----------------------------------------------------------------------------

QString VideoCaptureView::permissionAlertTitle()
{
    //: Title of the alert shown when camera access was refused
    //% "Permissions Required"
    return qtTrId("Permissions Required");
}

QString VideoCaptureView::permissionAlertMessage()
{
    //: Message of the alert shown when camera access was refused
    //% "Please enable camera access in Settings."
    return qtTrId("Please enable camera access in Settings.");
}

QString VideoCaptureView::incompleteCoverageAlertTitle()
{
    //: Title of the alert shown when a take did not cover every direction around the object
    //% "Incomplete Coverage"
    return qtTrId("Incomplete Coverage");
}

QString VideoCaptureView::incompleteCoverageAlertMessage()
{
    //: Message of the alert shown when a take did not cover every direction around the object
    //% "Not all angles of the object were captured. Please try again to ensure full coverage."
    return qtTrId("Not all angles of the object were captured. Please try again to ensure full coverage.");
}

QString VideoCaptureView::postRecordingAlertTitle()
{
    //: Title of the alert shown when a fully covered take has been recorded
    //% "Video Recording Complete"
    return qtTrId("Video Recording Complete");
}

QString VideoCaptureView::postRecordingAlertMessage()
{
    //: Message of the alert shown when a fully covered take has been recorded
    //% "Please ensure the object was well captured from all angles before proceeding to generate the 3D model along with its corresponding Elomir."
    return qtTrId("Please ensure the object was well captured from all angles before proceeding to generate the 3D model along with its corresponding Elomir.");
}

QString VideoCaptureView::generateModelButtonTitle()
{
    //: Button of the recording-complete alert that uploads the take
    //% "Generate the 3D Model"
    return qtTrId("Generate the 3D Model");
}

QString VideoCaptureView::recordingFailedAlertTitle()
{
    //: Title of the alert shown when a take ended without a file
    //% "Recording Failed"
    return qtTrId("Recording Failed (Video capture)");
}

// Published fields ------------------------------------------------------------------

#define ELOMIR_SETTER(name, type, member, signal) \
    void VideoCaptureView::name(type value)          \
    {                                                \
        if (member == value)                         \
            return;                                  \
        member = value;                              \
        emit signal();                               \
    }

ELOMIR_SETTER(setShowPermissionAlert, bool, showPermissionAlert_, showPermissionAlertChanged)
ELOMIR_SETTER(setShowIncompleteCoverageAlert, bool, showIncompleteCoverageAlert_, showIncompleteCoverageAlertChanged)
ELOMIR_SETTER(setRecordingTime, int, recordingTime_, recordingTimeChanged)
ELOMIR_SETTER(setRecordingFailedAlertMessage, const QString &, recordingFailedAlertMessage_, recordingFailedAlertChanged)
ELOMIR_SETTER(setShowUploadingSheet, bool, showUploadingSheet_, showUploadingSheetChanged)
ELOMIR_SETTER(setShowAPIKeyEntry, bool, showAPIKeyEntry_, showAPIKeyEntryChanged)
ELOMIR_SETTER(setEnteredAPIKey, const QString &, enteredAPIKey_, enteredAPIKeyChanged)
ELOMIR_SETTER(setApiKeyEntryError, const QString &, apiKeyEntryError_, apiKeyEntryErrorChanged)

#undef ELOMIR_SETTER

void VideoCaptureView::setShowInfo(bool value)
{
    if (showInfo_ == value)
        return;
    showInfo_ = value;
    HelpPageView *old = helpPageView_;
    helpPageView_ = value && environment_.makeHelpPage
        ? environment_.makeHelpPage(BoolBinding{[this] { return showInfo_; }, [this](bool shown) { setShowInfo(shown); }}, this)
        : nullptr;
    emit showInfoChanged();
    // The sheet's drawing may still hold the old pages until it has closed.
    if (old)
        old->deleteLater();
}

void VideoCaptureView::setAnimatedSegments(QSet<int> segments)
{
    if (animatedSegments_ == segments)
        return;
    animatedSegments_ = std::move(segments);
    emit animatedSegmentsChanged();
}
