#pragma once

#include "ModelingStream.h"
#include "RedisConnection.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class ModelingJob;
class QFile;
class QNetworkReply;
namespace Photogrammetry {
class SessionFactory;
}

// How a pool worker is run: `elomir-modeling-worker --queue redis://HOST:PORT --service URL
// --worker-token-file FILE [--name NAME] [--work DIR] [--lease-ms N] [--service-wait-ms N]`.
struct PoolWorkerSettings {
    RedisAddress queue;
    QUrl service;          // the service's base address, ending in "/"
    QByteArray token;      // the service's worker token
    QString name;          // the worker's name in the queue and the logs
    QString workFolder;    // takes and models while they are worked on
    std::chrono::milliseconds lease{30000};
    // How long a job keeps trying to reach the service before it is left to a later attempt.
    std::chrono::milliseconds serviceWait{60000};

    static bool isPoolCommandLine(const QStringList &arguments);
    static std::optional<PoolWorkerSettings> parse(const QStringList &arguments, QString *error);
};

// Renews a job's lease from a thread of its own, so a long step of the engine on the
// worker's main thread never lets the lease lapse. Reports once when the job is lost.
class LeaseKeeper {
public:
    LeaseKeeper(RedisAddress queue, QString worker, QByteArray entryId, std::chrono::milliseconds period,
                std::function<void()> lost);
    ~LeaseKeeper();

private:
    void run();

    RedisAddress queue_;
    QString worker_;
    QByteArray entryId_;
    std::chrono::milliseconds period_;
    std::function<void()> lost_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// One pool worker: takes a job from the queue, fetches the take from the service, models
// it (ModelingJob), returns the model to the service and acknowledges the job; then the
// next. Progress goes to the job's state in Redis. A job it cannot finish (service away,
// lease lost) is left to the queue, which gives it to the next worker after the lease.
class PoolWorker final : public QObject {
    Q_OBJECT
public:
    PoolWorker(PoolWorkerSettings settings, Photogrammetry::SessionFactory &engine, QObject *parent = nullptr);
    ~PoolWorker() override;

    void start();

private:
    void poll();
    void begin(const StreamJob &job);
    void fetchTake();
    void model();
    void returnModel(const QJsonObject &figures);
    void retryOrLeave(const QString &reason, const std::function<void()> &again);
    void leave(const QString &reason);
    void end();
    void log(const QString &line) const;
    QNetworkRequest serviceRequest(const QString &path) const;
    QString jobFolder() const;

    PoolWorkerSettings settings_;
    Photogrammetry::SessionFactory &engine_;
    RedisConnection redis_;
    ModelingStream stream_;
    QNetworkAccessManager network_;
    bool queueReachable_ = true;

    std::optional<StreamJob> job_;
    std::unique_ptr<LeaseKeeper> lease_;
    std::unique_ptr<ModelingJob> modeling_;
    std::unique_ptr<QFile> file_;
    QPointer<QNetworkReply> reply_;
    QDeadlineTimer serviceDeadline_;
};
