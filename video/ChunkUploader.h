#pragma once

#include "Console.h"
#include "Scheduler.h"
#include "UuidSource.h"

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class MappedTake;
class QNetworkReply;

// Where chunked takes go and with which account key.
struct VideoUploadAccount {
    QUrl serviceBaseURL;                 // ends with "/"
    QString defaultServiceAPIKey;        // the application's own key
    std::function<QString()> storedAPIKey; // the user's key, empty when none
};

// Sends one take to the service in chunks: a few requests at once, each chunk tried a few
// times, and after a failure only the chunks the service has not acknowledged. An upload
// ends in exactly one `finished` outcome.
class ChunkUploader : public QObject {
    Q_OBJECT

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
        VideoUploadAccount account;
        // The chunk requests' HTTP session; the uploader makes its own when none is given.
        QNetworkAccessManager *network = nullptr;
    };

    enum class Outcome {
        completed, // every chunk acknowledged
        refused,   // the service will not build this take
        failed,    // the take could not be read, or a chunk failed `maxAttemptsPerChunk` times
    };
    Q_ENUM(Outcome)

    explicit ChunkUploader(Services services, QObject *parent = nullptr);
    ~ChunkUploader() override;

    // Forgets any earlier upload and sends `fileURL` afresh. An unreadable or empty take
    // fails at once.
    void start(const QUrl &fileURL);
    // After a failure: sends the same take again, only the chunks the service has not
    // acknowledged, each with its attempts anew. An unreadable take is read again.
    void resume();
    // Ends the upload: its requests are aborted, their replies dropped, and it is forgotten.
    void reset();

    QUrl fileURL() const { return upload_.fileURL; }
    int activeUploads() const { return activeUploads_; }
    int nextChunkIndex() const { return nextChunkIndex_; }
    int totalChunks() const { return totalChunks_; }
    const QHash<int, int> &chunkRetryCount() const { return chunkRetryCount_; }
    const QList<qint64> &chunkProgress() const { return chunkProgress_; }
    QNetworkAccessManager &network() { return *network_; }

    // The "fileName" form value: letters and digits kept, every other UTF-8 byte as %XX.
    static QString percentEncodedFileName(const QString &fileName);
    // Whether a reply's text is an address on the service itself: same scheme, host and
    // port as the base address, below its path, with no user part.
    static bool isServiceAddress(const QUrl &serviceBaseURL, const QString &text);

signals:
    // A chunk request was handed to the HTTP session.
    void chunkRequestSent(int index);
    // The service's reply text, without the account key.
    void responseReceived(const QString &text);
    // A reply named the code image's address.
    void imageAddressReceived(const QUrl &address);
    // The share of the take the service has acknowledged, from 0 to 1.
    void acknowledged(double fraction);
    void finished(ChunkUploader::Outcome outcome);

private:
    struct Upload {
        QUrl fileURL;
        std::shared_ptr<const MappedTake> take; // none when the file could not be read
        QString fileName;
        qint64 videoId = 0;
        QString accountKey;
    };
    enum class ChunkOutcome { delivered, refused, failed };
    struct ChunkAttempt;

    void sendNextChunks();
    void sendChunk(int index);
    void handleChunkReply(const ChunkAttempt &attempt, QNetworkReply *reply);
    ChunkOutcome judgeChunkReply(const ChunkAttempt &attempt, QNetworkReply *reply, QString &failure);
    // False when the chunk is abandoned, which fails the upload.
    bool chunkFailed(int index, const QString &failure);
    // Stops the running upload: its requests are aborted and their replies dropped.
    void stop();
    void finish(Outcome outcome);
    QString withoutAccountKey(QString text) const;

    Services services_;
    std::unique_ptr<QNetworkAccessManager> ownNetwork_;
    QNetworkAccessManager *network_;
    Upload upload_;
    int activeUploads_ = 0;
    int nextChunkIndex_ = 0;
    int totalChunks_ = 0;
    QHash<int, int> chunkRetryCount_;
    QList<int> retryQueue_; // failed chunks waiting for a free slot, sent before new ones
    QList<qint64> chunkProgress_;
    // Every reply carries the generation of its upload; replies of a stopped upload are dropped.
    quint64 generation_ = 0;
    QSet<QNetworkReply *> inFlight_;
};
