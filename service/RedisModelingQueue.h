#pragma once

#include "ModelingJobs.h"
#include "ModelingQueue.h"
#include "ModelingStream.h"
#include "RedisConnection.h"
#include "Scheduler.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QThreadPool>

class Console;

// The service's side of modeling on a pool of machines: each complete take becomes a
// job in Redis (ModelingStream), the workers fetch the take and return the model over
// the service's HTTP, and the states are read from Redis, so any service instance
// answers the same. Every exchange with Redis runs on a thread of its own, so a slow or
// stalled Redis holds up only the requests that need it. A new take's job waits in the
// code's folder ("modeling.json") until Redis has it, so takes are still accepted while
// Redis cannot be reached.
class RedisModelingQueue final : public QObject, public ModelingJobs {
    Q_OBJECT
public:
    enum class Stored { stored, alreadyStored, notModelled, invalid, unavailable };

    RedisModelingQueue(QString codesFolder, ModelingSettings settings, Scheduler &scheduler, Console &console,
                       QObject *parent = nullptr);
    ~RedisModelingQueue() override;

    void resume() override;
    bool add(const QString &codeId, const QString &takeFile) override;
    void lookUp(const QString &codeId, std::function<void(const ModelingLookup &)> done) override;
    QString modelPath(const QString &codeId) const override;

    // A worker's model for a code: checked, moved into the code's folder and the job made
    // ready, once: a model that arrives again (a job run twice) is dropped. `figures`
    // are the worker's: frames, triangles, peakMemoryBytes. `done` gets the outcome and
    // the reason for any but `stored` and `alreadyStored`.
    void storeModel(const QString &codeId, const QString &modelFile, const QJsonObject &figures,
                    std::function<void(Stored, const QString &error)> done);

private:
    QString codeFolder(const QString &codeId) const;
    void sendWaiting();
    // Runs `exchange` on the Redis thread, then `done` with its result here.
    template <typename Result>
    void exchange(std::function<Result(ModelingStream &)> exchange, std::function<void(Result)> done);

    QString codesFolder_;
    ModelingSettings settings_;
    Scheduler &scheduler_;
    Console &console_;
    QStringList waiting_; // jobs Redis does not have yet, oldest first
    QSet<QString> reportedWaiting_; // said once that they wait
    bool sending_ = false;
    bool retryPending_ = false;
    // Used on the Redis thread only; the pool goes first and waits for its exchange.
    RedisConnection redis_;
    ModelingStream stream_;
    QThreadPool redisThread_;
};
