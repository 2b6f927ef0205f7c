#pragma once

#include "ModelingJobs.h"
#include "RedisConnection.h"
#include "Scheduler.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <map>
#include <optional>

class Console;
class QProcess;

struct ModelingSettings {
    bool enabled = true;
    int frames = 80;
    std::optional<double> objectHeightCm;
    int concurrentJobs = 1;
    // The worker program (elomir-modeling-worker) that runs one job.
    QString workerProgram;
    // A job still running after this long is stopped and fails.
    Scheduler::Duration timeLimit = std::chrono::minutes(20);
    // Set: the jobs go to a pool of workers through this Redis server.
    std::optional<RedisAddress> queue;
    // How long one exchange with that Redis may take (on a thread of its own) before the
    // request that needs it is told the queue cannot be reached.
    Scheduler::Duration queueTimeout = std::chrono::seconds(2);
    // What pool workers show to fetch takes and return models.
    QByteArray workerToken;
};

// The service's modeling jobs: codes whose take waits to be modelled, run in worker
// processes, at most `concurrentJobs` at a time. A worker process keeps the engine's
// memory and any crash away from the HTTP server, and hands all its memory back when
// the job ends. Every change of a job's state is written to its code's folder before it
// is shown, so a restarted service takes the queue up where it stopped.
class ModelingQueue final : public QObject, public ModelingJobs {
    Q_OBJECT
public:
    // A job interrupted this often (the service stopped or the worker crashed each
    // time) is not tried again.
    static constexpr int kMaxAttempts = 3;

    ModelingQueue(QString codesFolder, ModelingSettings settings, Scheduler &scheduler, Console &console,
                  QObject *parent = nullptr);
    ~ModelingQueue() override; // stops running workers; their jobs stay queued on disk

    // Reads every code's modeling state; unfinished jobs queue again in the order they
    // first came.
    void resume() override;
    // False when the state cannot be written.
    bool add(const QString &codeId, const QString &takeFile) override;
    std::optional<ModelingStatus> status(const QString &codeId) const;
    void lookUp(const QString &codeId, std::function<void(const ModelingLookup &)> done) override
    {
        done(ModelingLookup{status(codeId)});
    }
    QString modelPath(const QString &codeId) const override;

private:
    struct Worker {
        QProcess *process = nullptr;
        QByteArray pending; // output up to the next line break
        std::optional<QJsonObject> result;
        TimerHandle deadline;
    };

    QString codeFolder(const QString &codeId) const;
    QString workFolder(const QString &codeId) const;
    void startNext();
    void start(const QString &codeId);
    void readWorker(const QString &codeId);
    void workerFinished(const QString &codeId, const QString &crash);
    void finish(const QString &codeId, const QJsonObject &result);
    void fail(const QString &codeId, const QString &reason);
    void update(const QString &codeId, const ModelingStatus &status);

    QString codesFolder_;
    ModelingSettings settings_;
    Scheduler &scheduler_;
    Console &console_;
    QHash<QString, ModelingStatus> statuses_;
    std::deque<QString> queue_;
    std::map<QString, Worker> running_;
};
