#pragma once

#include "ModelingJobs.h"
#include "ModelingQueue.h"
#include "ModelingStream.h"
#include "RedisConnection.h"
#include "Scheduler.h"

#include <QObject>
#include <QStringList>

class Console;

// The service's side of modeling on a pool of machines: each complete take becomes a
// job in Redis (ModelingStream), the workers fetch the take and return the model over
// the service's HTTP, and the states are read from Redis, so any service instance
// answers the same. While Redis cannot be reached, new takes are still accepted: their
// jobs wait in the code's folder ("modeling.json") and go to Redis once it answers.
class RedisModelingQueue final : public QObject, public ModelingJobs {
    Q_OBJECT
public:
    enum class Stored { stored, alreadyStored, notModelled, invalid, unavailable };

    RedisModelingQueue(QString codesFolder, ModelingSettings settings, Scheduler &scheduler, Console &console,
                       QObject *parent = nullptr);
    ~RedisModelingQueue() override;

    void resume() override;
    bool add(const QString &codeId, const QString &takeFile) override;
    std::optional<ModelingStatus> status(const QString &codeId, bool *unavailable = nullptr) override;
    QString modelPath(const QString &codeId) const override;

    // A worker's model for a code: checked, moved into the code's folder and the job made
    // ready, once: a model that arrives again (a job run twice) is dropped. `figures`
    // are the worker's: frames, triangles, peakMemoryBytes.
    Stored storeModel(const QString &codeId, const QString &modelFile, const QJsonObject &figures, QString *error);

private:
    QString codeFolder(const QString &codeId) const;
    bool send(const QString &codeId, const ModelingStatus &status);
    void sendWaiting();

    QString codesFolder_;
    ModelingSettings settings_;
    Scheduler &scheduler_;
    Console &console_;
    RedisConnection redis_;
    ModelingStream stream_;
    QStringList waiting_; // accepted while Redis was away, oldest first
    bool retryPending_ = false;
};
