/*
 * Takes a video from the camera session, hands it to a chunk uploader and turns both into
 * observable state for a screen. Session set-up is queued off the caller's thread, while access
 * answers and finished takes are posted back through the application object before they touch
 * published state. A take starts and stops through the same toggle, and its outcome arrives later
 * in didFinishRecording. Uploading fills the first 30% of one progress value, and a one-second
 * timer fills the rest once the upload completes. A newly accepted take and a new upload both pass
 * through resetUpload, so neither inherits an earlier result.
 */
#include "CameraManager.h"


#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>

#include <cmath>

// The uploader is built from the services_ member, not from the parameter, which has been moved
// from by then. Members initialise in declaration order, so services_ must stay declared before
// uploader_.
CameraManager::CameraManager(std::unique_ptr<CameraSession> session, Services services, QObject *parent)
    : QObject(parent), services_(std::move(services)), session_(std::move(session)),
      uploader_(ChunkUploader::Services{services_.scheduler, services_.console, services_.uuids, services_.account,
                                        services_.network})
{
    connect(&uploader_, &ChunkUploader::responseReceived, this, &CameraManager::setUploadResponseText);
    connect(&uploader_, &ChunkUploader::imageAddressReceived, this, &CameraManager::setImageURL);
    // A fully acknowledged upload maps to 0.3, and a half acknowledged one to 0.15.
    connect(&uploader_, &ChunkUploader::acknowledged, this, [this](double fraction) { setUploadProgress(fraction * 0.3); });
    connect(&uploader_, &ChunkUploader::finished, this, &CameraManager::uploadFinished);
}

CameraManager::~CameraManager() = default;

// Recording ------------------------------------------------------------------------

void CameraManager::requestCameraAccess(std::function<void(bool granted)> completion)
{
    QPointer<CameraManager> self(this);
    sessionQueue_.async([this, self, completion = std::move(completion)] {
        session_->requestAccess([this, self, completion](bool granted) {
            // The platform's answer thread: the session is set up right here.
            if (granted) {
                configureSession();
                session_->startRunning();
            }
            // Queued to the application object, so the completion runs on its thread and is
            // dropped if the manager has gone by then. On a grant the session has been configured
            // and told to start before the completion is posted.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, completion, granted] {
                    if (self && completion)
                        completion(granted);
                },
                Qt::QueuedConnection);
        });
    });
}

void CameraManager::configureSession()
{
    // The checks run in order and stop at the first failure, so the input and output are added
    // only when both fit. Starting from an emptied session lets this run again after an earlier
    // set-up.
    CameraSession &session = *session_;
    session.beginConfiguration();
    session.removeAllInputsAndOutputs();
    videoOutput_ = false;
    if (session.hasBackWideAngleCamera() && session.createDeviceInput() && session.canAddInput()
        && session.canAddMovieOutput()) {
        session.addInputAndMovieOutput();
        videoOutput_ = true;
        session.setMovieOrientationPortrait();
    }
    // Committed on every path; a failed set-up is a session without output.
    session.commitConfiguration();
}

void CameraManager::toggleRecording()
{
    if (!videoOutput_)
        return;
    // One call starts a take and the next stops it. The flag flips here straight away, while the
    // file is reported later through the callback.
    if (isRecording_) {
        // Raised before the stop request, so that the cleared value from didFinishRecording always
        // comes after it.
        setIsFinishingTake(true);
        session_->stopRecording();
    } else {
        // A fresh identifier per take keeps a new recording from writing over the earlier one,
        // whose file stays in place until its fate is decided.
        const QString name = QStringLiteral("video_%1.mov").arg(UuidSource::text(services_.uuids.next()));
        outputURL_ = QUrl::fromLocalFile(QDir(services_.temporaryDirectory).filePath(name));
        // Both flags describe the take now starting; left over from the previous one, they would
        // discard this take or suppress its alert.
        wasCancelled_ = false;
        postRecordingAlertAnswered_ = false;
        setRecordingFailure(QString());
        QPointer<CameraManager> self(this);
        // Held separately so the error can be written on the callback's own thread without going
        // through the manager.
        Console *console = &services_.console;
        session_->startRecording(outputURL_.toLocalFile(), [self, console](const QString &path, const std::optional<QString> &error) {
            if (error)
                console->writeLine(QStringLiteral("Recording error: ") + *error);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, path, error] {
                    if (self)
                        self->didFinishRecording(path, error);
                },
                Qt::QueuedConnection);
        });
    }
    setIsRecording(!isRecording_);
}

void CameraManager::didFinishRecording(const QString &filePath, const std::optional<QString> &error)
{
    // Published last, so whoever waits for the take sees its outcome already in place.
    const auto finished = qScopeGuard([this] { setIsFinishingTake(false); });
    // For a cancelled take an error changes nothing but the finishing flag, so the user is not
    // told of a failure in something already thrown away.
    if (error) {
        // The take is lost. Nothing may stand for it: not the alert raised as it stopped,
        // nor the earlier take still named here, which "Generate" would send instead.
        if (!wasCancelled_) {
            setShowPostRecordingAlert(false);
            if (!recordedVideoURL_.isEmpty()) {
                QFile::remove(recordedVideoURL_.toLocalFile());
                setRecordedVideoURL(QUrl());
            }
            setRecordingFailure(*error);
        }
        return;
    }
    if (wasCancelled_) {
        setRecordedVideoURL(QUrl());
        setShowPostRecordingAlert(false);
    } else {
        // A new accepted take: the earlier take's upload and result are not this one's.
        resetUpload();
        // Set after the reset, so anyone reacting to the new address finds the previous take's
        // image and progress already cleared.
        setRecordedVideoURL(QUrl::fromLocalFile(filePath));
        // The screen raises the alert as the take stops; once answered it stays down.
        setShowPostRecordingAlert(!postRecordingAlertAnswered_);
    }
}

void CameraManager::stopSession()
{
    sessionQueue_.async([this] {
        if (session_->isRunning())
            session_->stopRunning();
    });
}

void CameraManager::discardRecording()
{
    // Deletes the accepted take, if there is one. The flag set below also covers a take still
    // being finished: didFinishRecording reads it and publishes neither an address nor an alert.
    // The next start clears it.
    if (!recordedVideoURL_.isEmpty()) {
        QFile::remove(recordedVideoURL_.toLocalFile());
        setRecordedVideoURL(QUrl());
    }
    wasCancelled_ = true;
}

// Upload and modeling display ------------------------------------------------------

void CameraManager::resetUpload()
{
    isUploadStarted_ = false;
    // The uploader and the timer both feed the fields below, so they are reset before those fields
    // go back to their initial values.
    uploader_.reset();
    modelingTimer_.reset();
    setUploadProgress(0.0);
    setUploadCompleted(false);
    // Cleared by hand because the setter takes a string and cannot express that no response has
    // arrived.
    if (uploadResponseText_) {
        uploadResponseText_.reset();
        emit uploadResponseTextChanged();
    }
    setImageURL(QUrl());
    setIsModelingInProgress(false);
    setShowNoSlotAvailableAlert(false);
    setShowUploadFailedAlert(false);
    setCurrentModelingStep(ModelingStep::preProcessing);
    setEstimatedTimeRemainingText(QStringLiteral("03:00"));
}

void CameraManager::startUpload(const QUrl &fileURL)
{
    // Whatever an earlier upload still has in flight, or ended in, belongs to it, not to this one.
    resetUpload();
    isUploadStarted_ = true;
    uploader_.start(fileURL);
}

void CameraManager::retryUpload()
{
    // Works only while the failure alert is up, so a second tap does nothing once the first has
    // lowered it. resetUpload is deliberately not called, which leaves the progress reached so far
    // on display.
    if (!showUploadFailedAlert_ || uploader_.fileURL().isEmpty())
        return;
    // Lowered before resuming, so that a further failure counts as a change and raises the alert
    // again.
    setShowUploadFailedAlert(false);
    uploader_.resume();
}

void CameraManager::uploadFinished(ChunkUploader::Outcome outcome)
{
    // Only a completed upload goes on to modeling; the other two outcomes each raise their own
    // alert and leave the upload marked as not completed.
    switch (outcome) {
    case ChunkUploader::Outcome::completed:
        setUploadCompleted(true);
        startModelingProgress();
        return;
    case ChunkUploader::Outcome::refused:
        setShowNoSlotAvailableAlert(true);
        setIsModelingInProgress(false);
        return;
    case ChunkUploader::Outcome::failed:
        setIsModelingInProgress(false);
        setShowUploadFailedAlert(true);
        return;
    }
}

void CameraManager::startModelingProgress()
{
    setIsModelingInProgress(true);
    // Matches the end of the upload's share, so the timer carries on from there without a jump.
    setUploadProgress(0.3);
    setCurrentModelingStep(ModelingStep::preProcessing);

    // Shared between ticks through the callback, and created anew on each start so that the count
    // begins at zero.
    auto elapsed = std::make_shared<int>(0);
    auto lastStep = std::make_shared<int>(0);
    const QList<ModelingStep> steps = Modeling::allCases();

    modelingTimer_.reset();
    modelingTimer_ = services_.scheduler.repeating(std::chrono::seconds(1), [this, elapsed, lastStep, steps] {
        *elapsed += 1;
        // Integer division gives a new step every 20 ticks: 19 gives 0, 20 gives 1, 40 gives 2.
        // Comparing with the last step publishes each change once, and the size check keeps the
        // index inside the list.
        const int step = *elapsed / 20;
        if (step != *lastStep && step < steps.size()) {
            *lastStep = step;
            setCurrentModelingStep(steps.at(step));
            // At tick 40 this leaves 80 seconds, shown as "01:20". The text moves only when the
            // step does, not every second.
            const int remaining = 120 - *elapsed;
            setEstimatedTimeRemainingText(QString::asprintf("%02d:%02d", remaining / 60, remaining % 60));
        }
        // Progress, unlike the text, moves on every tick: at 60 the fraction is 0.5 and the
        // published value 0.65. It is capped at 1, and reaching that after 120 ticks ends the
        // modeling and cancels the timer.
        const double fraction = std::min(*elapsed / 120.0, 1.0);
        setUploadProgress(0.3 + 0.7 * fraction);
        if (fraction >= 1) {
            setIsModelingInProgress(false);
            modelingTimer_->cancel();
        }
    });
}

// Published fields ------------------------------------------------------------------

#define ELOMIR_SETTER(name, type, member, signal) \
    void CameraManager::name(type value)             \
    {                                                \
        if (member == value)                         \
            return;                                  \
        member = value;                              \
        emit signal();                               \
    }

// Each generated setter ignores an equal value and stores a new one before signalling, so handlers
// read the updated field and repeated calls stay silent.
ELOMIR_SETTER(setIsRecording, bool, isRecording_, isRecordingChanged)
ELOMIR_SETTER(setRecordedVideoURL, const QUrl &, recordedVideoURL_, recordedVideoURLChanged)
ELOMIR_SETTER(setIsFinishingTake, bool, isFinishingTake_, isFinishingTakeChanged)
ELOMIR_SETTER(setRecordingFailure, const QString &, recordingFailure_, recordingFailureChanged)
ELOMIR_SETTER(setUploadProgress, double, uploadProgress_, uploadProgressChanged)
ELOMIR_SETTER(setUploadCompleted, bool, uploadCompleted_, uploadCompletedChanged)
ELOMIR_SETTER(setImageURL, const QUrl &, imageURL_, imageURLChanged)
ELOMIR_SETTER(setIsModelingInProgress, bool, isModelingInProgress_, isModelingInProgressChanged)
ELOMIR_SETTER(setShowNoSlotAvailableAlert, bool, showNoSlotAvailableAlert_, showNoSlotAvailableAlertChanged)
ELOMIR_SETTER(setShowUploadFailedAlert, bool, showUploadFailedAlert_, showUploadFailedAlertChanged)
ELOMIR_SETTER(setCurrentModelingStep, ModelingStep, currentModelingStep_, currentModelingStepChanged)

#undef ELOMIR_SETTER

void CameraManager::setShowPostRecordingAlert(bool show)
{
    // An unchanged value returns before the answered flag is touched, so lowering an alert that
    // was never up does not count as an answer.
    if (showPostRecordingAlert_ == show)
        return;
    // Taken down while the take may still be being finished: it has been answered.
    if (!show)
        postRecordingAlertAnswered_ = true;
    showPostRecordingAlert_ = show;
    emit showPostRecordingAlertChanged();
}

void CameraManager::setUploadResponseText(const QString &text)
{
    // The stored text is optional, and an absent one differs from an empty one, so an empty
    // response is still published the first time.
    if (uploadResponseText_ == text)
        return;
    uploadResponseText_ = text;
    emit uploadResponseTextChanged();
}

void CameraManager::setEstimatedTimeRemainingText(const QString &text)
{
    // Most ticks leave the text alone; this check also keeps a reset to the same starting text
    // from signalling.
    if (estimatedTimeRemainingText_ == text)
        return;
    estimatedTimeRemainingText_ = text;
    emit estimatedTimeRemainingTextChanged();
}
