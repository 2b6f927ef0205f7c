#pragma once

#include "CameraSession.h"
#include "Console.h"
#include "ModelingStep.h"
#include "Scheduler.h"
#include "SerialQueue.h"
#include "UuidSource.h"

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class MappedTake;
class QNetworkReply;

// Where chunked takes go and with which account key.
struct VideoUploadAccount {
    QUrl serviceBaseURL;                 // ends with "/"
    QString defaultServiceAPIKey;        // the application's own key
    std::function<QString()> storedAPIKey; // the user's key, empty when none
};

// The video mode's recorder and uploader: camera access and session, takes written to
// the temporary folder, the chunked upload of an accepted take and the fixed modeling
// display that follows it. One per video capture screen.
class CameraManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The video capture screen owns its recorder.")
    Q_PROPERTY(CameraSession *session READ session CONSTANT)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool showPostRecordingAlert READ showPostRecordingAlert WRITE setShowPostRecordingAlert NOTIFY showPostRecordingAlertChanged)
    Q_PROPERTY(QUrl recordedVideoURL READ recordedVideoURL NOTIFY recordedVideoURLChanged)
    Q_PROPERTY(double uploadProgress READ uploadProgress NOTIFY uploadProgressChanged)
    Q_PROPERTY(bool uploadCompleted READ uploadCompleted NOTIFY uploadCompletedChanged)
    Q_PROPERTY(QString uploadResponseText READ uploadResponseTextOrEmpty NOTIFY uploadResponseTextChanged)
    Q_PROPERTY(QUrl imageURL READ imageURL NOTIFY imageURLChanged)
    Q_PROPERTY(bool isModelingInProgress READ isModelingInProgress NOTIFY isModelingInProgressChanged)
    Q_PROPERTY(bool showNoSlotAvailableAlert READ showNoSlotAvailableAlert NOTIFY showNoSlotAvailableAlertChanged)
    Q_PROPERTY(Modeling::ModelingStep currentModelingStep READ currentModelingStep NOTIFY currentModelingStepChanged)
    Q_PROPERTY(QString modelingStepText READ modelingStepText NOTIFY currentModelingStepChanged)
    Q_PROPERTY(QString estimatedTimeRemainingText READ estimatedTimeRemainingTextOrEmpty NOTIFY estimatedTimeRemainingTextChanged)

public:
    static constexpr int maxConcurrentUploads = 10;
    static constexpr qint64 chunkSize = 5242880; // 5 MiB

    struct Services {
        Scheduler &scheduler;
        Console &console;
        UuidSource &uuids;
        QString temporaryDirectory;
        VideoUploadAccount account;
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
    QUrl outputURL() const { return outputURL_; }
    bool wasCancelled() const { return wasCancelled_; }
    bool hasVideoOutput() const { return videoOutput_; }

    // Upload and modeling display.
    void startUpload(const QUrl &fileURL);

    double uploadProgress() const { return uploadProgress_; }
    bool uploadCompleted() const { return uploadCompleted_; }
    std::optional<QString> uploadResponseText() const { return uploadResponseText_; }
    QString uploadResponseTextOrEmpty() const { return uploadResponseText_.value_or(QString()); }
    QUrl imageURL() const { return imageURL_; }
    bool isModelingInProgress() const { return isModelingInProgress_; }
    bool showNoSlotAvailableAlert() const { return showNoSlotAvailableAlert_; }
    ModelingStep currentModelingStep() const { return currentModelingStep_; }
    QString modelingStepText() const { return Modeling::rawValue(currentModelingStep_); }
    std::optional<QString> estimatedTimeRemainingText() const { return estimatedTimeRemainingText_; }
    QString estimatedTimeRemainingTextOrEmpty() const { return estimatedTimeRemainingText_.value_or(QString()); }

    int activeUploads() const { return activeUploads_; }
    int nextChunkIndex() const { return nextChunkIndex_; }
    int totalChunks() const { return totalChunks_; }
    const QHash<int, int> &chunkRetryCount() const { return chunkRetryCount_; }
    const QList<qint64> &chunkProgress() const { return chunkProgress_; }
    QNetworkAccessManager &uploadSession() { return uploadSession_; }

    // The "fileName" form value: letters and digits kept, every other UTF-8 byte as %XX.
    static QString percentEncodedFileName(const QString &fileName);
    // A reply that never arrived whole (network, proxy, protocol); HTTP error statuses are replies.
    static bool isTransportError(const QNetworkReply *reply);

signals:
    void isRecordingChanged();
    void showPostRecordingAlertChanged();
    void recordedVideoURLChanged();
    void uploadProgressChanged();
    void uploadCompletedChanged();
    void uploadResponseTextChanged();
    void imageURLChanged();
    void isModelingInProgressChanged();
    void showNoSlotAvailableAlertChanged();
    void currentModelingStepChanged();
    void estimatedTimeRemainingTextChanged();
    // A chunk request was handed to the HTTP session (index, attempt's body size).
    void chunkRequestSent(int index);

private:
    struct Upload {
        std::shared_ptr<const MappedTake> take;
        QString fileName;
        qint64 videoId = 0;
        QString accountKey;
    };

    void didFinishRecording(const QString &filePath, const std::optional<QString> &error);
    void uploadNextChunk(qint64 chunkSize);
    void handleChunkReply(int index, qint64 start, qint64 end, QNetworkReply *reply);
    void startModelingProgress();

    void setIsRecording(bool value);
    void setRecordedVideoURL(const QUrl &url);
    void setUploadProgress(double value);
    void setUploadCompleted(bool value);
    void setUploadResponseText(const QString &text);
    void setImageURL(const QUrl &url);
    void setIsModelingInProgress(bool value);
    void setShowNoSlotAvailableAlert(bool value);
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
    bool wasCancelled_ = false;

    // Upload.
    double uploadProgress_ = 0.0;
    bool uploadCompleted_ = false;
    std::optional<QString> uploadResponseText_;
    QUrl imageURL_;
    bool isModelingInProgress_ = false;
    bool showNoSlotAvailableAlert_ = false;
    ModelingStep currentModelingStep_ = ModelingStep::preProcessing;
    std::optional<QString> estimatedTimeRemainingText_ = QStringLiteral("03:00");
    int activeUploads_ = 0;
    int nextChunkIndex_ = 0;
    QHash<int, int> chunkRetryCount_;
    int totalChunks_ = 0;
    QList<qint64> chunkProgress_;
    TimerHandle modelingTimer_;
    QNetworkAccessManager uploadSession_;
    Upload upload_;

    // Last, so it is stopped (and its work done) before the session goes away.
    SerialQueue sessionQueue_{QStringLiteral("camera.session.queue")};
};
