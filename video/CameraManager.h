#pragma once

#include "CameraSession.h"
#include "ChunkUploader.h"
#include "Console.h"
#include "ModelingStep.h"
#include "Scheduler.h"
#include "SerialQueue.h"
#include "UuidSource.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The video mode's recorder: camera access and session, takes written to the temporary
// folder, and what the screens show of an accepted take's upload (sent by its
// ChunkUploader) and of the fixed modeling display that follows it. One per video capture
// screen.
class CameraManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The video capture screen owns its recorder.")
    Q_PROPERTY(CameraSession *session READ session CONSTANT)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool showPostRecordingAlert READ showPostRecordingAlert WRITE setShowPostRecordingAlert NOTIFY showPostRecordingAlertChanged)
    Q_PROPERTY(QUrl recordedVideoURL READ recordedVideoURL NOTIFY recordedVideoURLChanged)
    Q_PROPERTY(bool isFinishingTake READ isFinishingTake NOTIFY isFinishingTakeChanged)
    Q_PROPERTY(QString recordingFailure READ recordingFailure NOTIFY recordingFailureChanged)
    Q_PROPERTY(double uploadProgress READ uploadProgress NOTIFY uploadProgressChanged)
    Q_PROPERTY(bool uploadCompleted READ uploadCompleted NOTIFY uploadCompletedChanged)
    Q_PROPERTY(QString uploadResponseText READ uploadResponseTextOrEmpty NOTIFY uploadResponseTextChanged)
    Q_PROPERTY(QUrl imageURL READ imageURL NOTIFY imageURLChanged)
    Q_PROPERTY(bool isModelingInProgress READ isModelingInProgress NOTIFY isModelingInProgressChanged)
    Q_PROPERTY(bool showNoSlotAvailableAlert READ showNoSlotAvailableAlert NOTIFY showNoSlotAvailableAlertChanged)
    Q_PROPERTY(bool showUploadFailedAlert READ showUploadFailedAlert NOTIFY showUploadFailedAlertChanged)
    Q_PROPERTY(Modeling::ModelingStep currentModelingStep READ currentModelingStep NOTIFY currentModelingStepChanged)
    Q_PROPERTY(QString modelingStepText READ modelingStepText NOTIFY currentModelingStepChanged)
    Q_PROPERTY(QString estimatedTimeRemainingText READ estimatedTimeRemainingTextOrEmpty NOTIFY estimatedTimeRemainingTextChanged)

public:
    // Chunks of the take being sent; 0 when none is.
    int totalChunks() const { return uploader_.totalChunks(); }

    struct Services {
        Scheduler &scheduler;
        Console &console;
        UuidSource &uuids;
        QString temporaryDirectory;
        VideoUploadAccount account;
        // The chunk requests' HTTP session; the uploader makes its own when none is given.
        QNetworkAccessManager *network = nullptr;
    };

    CameraManager(std::unique_ptr<CameraSession> session, Services services, QObject *parent = nullptr);
    ~CameraManager() override;

    CameraSession *session() const { return session_.get(); }

    // Recording.
    void requestCameraAccess(std::function<void(bool granted)> completion);
    void configureSession();
    Q_INVOKABLE void toggleRecording();
    Q_INVOKABLE void stopSession();
    Q_INVOKABLE void discardRecording();

    bool isRecording() const { return isRecording_; }
    bool showPostRecordingAlert() const { return showPostRecordingAlert_; }
    void setShowPostRecordingAlert(bool show);
    QUrl recordedVideoURL() const { return recordedVideoURL_; }
    // A take has been stopped and its file is still being written; `recordedVideoURL`
    // may still name the take before it.
    bool isFinishingTake() const { return isFinishingTake_; }
    // Why the last take could not be written; empty when it was (or while it records).
    QString recordingFailure() const { return recordingFailure_; }
    QUrl outputURL() const { return outputURL_; }
    bool wasCancelled() const { return wasCancelled_; }
    bool hasVideoOutput() const { return videoOutput_; }

    // Upload and modeling display. An upload ends in exactly one outcome: completed
    // (`uploadCompleted`), refused by the service (`showNoSlotAvailableAlert`) or failed
    // (`showUploadFailedAlert`: the take could not be read, or a chunk failed three times).
    void startUpload(const QUrl &fileURL);
    // After a failed upload: sends the same take again, only the chunks the service has
    // not acknowledged, each with its attempts anew. An unreadable take is read again.
    void retryUpload();
    // An upload has been started since the last reset (a new take resets it).
    bool isUploadStarted() const { return isUploadStarted_; }
    // Forgets the earlier upload (its requests are aborted, its replies dropped) and its
    // result; a newly accepted take calls it so that the take is uploaded afresh, and
    // every upload starts with it.
    void resetUpload();

    double uploadProgress() const { return uploadProgress_; }
    bool uploadCompleted() const { return uploadCompleted_; }
    std::optional<QString> uploadResponseText() const { return uploadResponseText_; }
    QString uploadResponseTextOrEmpty() const { return uploadResponseText_.value_or(QString()); }
    QUrl imageURL() const { return imageURL_; }
    bool isModelingInProgress() const { return isModelingInProgress_; }
    bool showNoSlotAvailableAlert() const { return showNoSlotAvailableAlert_; }
    bool showUploadFailedAlert() const { return showUploadFailedAlert_; }
    ModelingStep currentModelingStep() const { return currentModelingStep_; }
    QString modelingStepText() const { return Modeling::rawValue(currentModelingStep_); }
    std::optional<QString> estimatedTimeRemainingText() const { return estimatedTimeRemainingText_; }
    QString estimatedTimeRemainingTextOrEmpty() const { return estimatedTimeRemainingText_.value_or(QString()); }

    ChunkUploader &uploader() { return uploader_; }
    const ChunkUploader &uploader() const { return uploader_; }

signals:
    void isRecordingChanged();
    void showPostRecordingAlertChanged();
    void recordedVideoURLChanged();
    void isFinishingTakeChanged();
    void recordingFailureChanged();
    void uploadProgressChanged();
    void uploadCompletedChanged();
    void uploadResponseTextChanged();
    void imageURLChanged();
    void isModelingInProgressChanged();
    void showNoSlotAvailableAlertChanged();
    void showUploadFailedAlertChanged();
    void currentModelingStepChanged();
    void estimatedTimeRemainingTextChanged();

private:
    void didFinishRecording(const QString &filePath, const std::optional<QString> &error);
    void uploadFinished(ChunkUploader::Outcome outcome);
    void startModelingProgress();

    void setIsRecording(bool value);
    void setRecordedVideoURL(const QUrl &url);
    void setIsFinishingTake(bool value);
    void setRecordingFailure(const QString &failure);
    void setUploadProgress(double value);
    void setUploadCompleted(bool value);
    void setUploadResponseText(const QString &text);
    void setImageURL(const QUrl &url);
    void setIsModelingInProgress(bool value);
    void setShowNoSlotAvailableAlert(bool value);
    void setShowUploadFailedAlert(bool value);
    void setCurrentModelingStep(ModelingStep step);
    void setEstimatedTimeRemainingText(const QString &text);

    Services services_;
    std::unique_ptr<CameraSession> session_;

    // Recording.
    std::atomic<bool> videoOutput_{false}; // written on the session queue, read on the main thread
    QUrl outputURL_;
    bool isRecording_ = false;
    bool showPostRecordingAlert_ = false;
    QUrl recordedVideoURL_;
    bool isFinishingTake_ = false;
    QString recordingFailure_;
    bool wasCancelled_ = false;
    bool postRecordingAlertAnswered_ = false; // for the take being finished

    // Upload.
    bool isUploadStarted_ = false;
    double uploadProgress_ = 0.0;
    bool uploadCompleted_ = false;
    std::optional<QString> uploadResponseText_;
    QUrl imageURL_;
    bool isModelingInProgress_ = false;
    bool showNoSlotAvailableAlert_ = false;
    bool showUploadFailedAlert_ = false;
    ModelingStep currentModelingStep_ = ModelingStep::preProcessing;
    std::optional<QString> estimatedTimeRemainingText_ = QStringLiteral("03:00");
    TimerHandle modelingTimer_;
    ChunkUploader uploader_;

    // Last, so it is stopped (and its work done) before the session goes away.
    SerialQueue sessionQueue_{QStringLiteral("camera.session.queue")};
};
