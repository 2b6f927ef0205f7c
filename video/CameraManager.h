#pragma once

#include "CameraSession.h"
#include "Console.h"
#include "ModelingStep.h"
#include "Scheduler.h"
#include "SerialQueue.h"
#include "UuidSource.h"

#include <QHash>
#include <QSet>
#include <QList>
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
    Q_PROPERTY(bool isFinishingTake READ isFinishingTake NOTIFY isFinishingTakeChanged)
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
    static constexpr int maxConcurrentUploads = 10;
    static constexpr qint64 chunkSize = 5242880; // 5 MiB
    static constexpr int maxAttemptsPerChunk = 3;
    // A chunk reply is a short status or the code image address; anything longer is not the service.
    static constexpr qint64 maxChunkReplyBytes = 8 * 1024;

    struct Services {
        Scheduler &scheduler;
        Console &console;
        UuidSource &uuids;
        QString temporaryDirectory;
        VideoUploadAccount account;
        // The chunk requests' HTTP session; the recorder makes its own when none is given.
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

    int activeUploads() const { return activeUploads_; }
    int nextChunkIndex() const { return nextChunkIndex_; }
    int totalChunks() const { return totalChunks_; }
    const QHash<int, int> &chunkRetryCount() const { return chunkRetryCount_; }
    const QList<qint64> &chunkProgress() const { return chunkProgress_; }
    QNetworkAccessManager &uploadSession() { return *uploadSession_; }

    // The "fileName" form value: letters and digits kept, every other UTF-8 byte as %XX.
    static QString percentEncodedFileName(const QString &fileName);
    // Whether a reply's text is an address on the service itself: same scheme, host and
    // port as the base address, below its path, with no user part.
    static bool isServiceAddress(const QUrl &serviceBaseURL, const QString &text);

signals:
    void isRecordingChanged();
    void showPostRecordingAlertChanged();
    void recordedVideoURLChanged();
    void isFinishingTakeChanged();
    void uploadProgressChanged();
    void uploadCompletedChanged();
    void uploadResponseTextChanged();
    void imageURLChanged();
    void isModelingInProgressChanged();
    void showNoSlotAvailableAlertChanged();
    void showUploadFailedAlertChanged();
    void currentModelingStepChanged();
    void estimatedTimeRemainingTextChanged();
    // A chunk request was handed to the HTTP session.
    void chunkRequestSent(int index);

private:
    struct Upload {
        QUrl fileURL;
        std::shared_ptr<const MappedTake> take; // none when the file could not be read
        QString fileName;
        qint64 videoId = 0;
        QString accountKey;
    };

    void didFinishRecording(const QString &filePath, const std::optional<QString> &error);
    enum class ChunkOutcome { delivered, refused, failed };
    struct ChunkAttempt;

    void uploadNextChunk();
    void sendChunk(int index);
    void handleChunkReply(const ChunkAttempt &attempt, QNetworkReply *reply);
    ChunkOutcome judgeChunkReply(const ChunkAttempt &attempt, QNetworkReply *reply, QString &failure);
    // False when the chunk is abandoned, which fails the upload.
    bool chunkFailed(int index, const QString &failure);
    // Ends the running upload: its requests are aborted and their replies dropped.
    void endUpload();
    void failUpload();
    void startModelingProgress();
    QString withoutAccountKey(QString text) const;

    void setIsRecording(bool value);
    void setRecordedVideoURL(const QUrl &url);
    void setIsFinishingTake(bool value);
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
    int activeUploads_ = 0;
    int nextChunkIndex_ = 0;
    QHash<int, int> chunkRetryCount_;
    QList<int> retryQueue_; // failed chunks waiting for a free slot, sent before new ones
    int totalChunks_ = 0;
    QList<qint64> chunkProgress_;
    TimerHandle modelingTimer_;
    std::unique_ptr<QNetworkAccessManager> ownUploadSession_;
    QNetworkAccessManager *uploadSession_;
    Upload upload_;
    // Every reply carries the generation of its upload; replies of an ended upload are dropped.
    quint64 uploadGeneration_ = 0;
    QSet<QNetworkReply *> inFlight_;

    // Last, so it is stopped (and its work done) before the session goes away.
    SerialQueue sessionQueue_{QStringLiteral("camera.session.queue")};
};
