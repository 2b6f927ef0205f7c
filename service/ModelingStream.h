#pragma once

#include "ModelingStatus.h"
#include "RedisConnection.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

// A job as a worker takes it from the stream.
struct StreamJob {
    QByteArray entryId;
    QString codeId;
    QString take;
    int frames = 80;
    std::optional<double> objectHeightCm;
    int attempt = 0; // 1 for the first run
};

// The modeling jobs of a pool of machines, kept in Redis: a stream with one consumer
// group holds the jobs; each code's state is a hash. The service adds jobs and reads
// states; workers take jobs, renew their lease while they work (the stream's idle time of
// the entry), report progress and acknowledge. A job whose lease ran out is taken over by
// the next worker that asks (XAUTOCLAIM). Every call is one short exchange with Redis.
class ModelingStream {
public:
    // A job run this often without an end (its worker died, or could not reach the
    // service) is parked as failed.
    static constexpr int kMaxAttempts = 3;

    enum class Lookup { found, unknown, unreachable };

    explicit ModelingStream(RedisConnection &redis);

    // The service's side.
    bool add(const QString &codeId, const ModelingStatus &status, int frames, std::optional<double> objectHeightCm);
    Lookup status(const QString &codeId, ModelingStatus *status);
    bool write(const QString &codeId, const ModelingStatus &status);

    // The workers' side. `next` first takes over a job whose lease ran out, else waits up
    // to `wait` for a new one. Nothing when there is none or Redis cannot be reached
    // (then `reachable` is false).
    std::optional<StreamJob> next(const QString &worker, std::chrono::milliseconds lease, std::chrono::milliseconds wait,
                                  bool *reachable);
    // Renews the lease; false when the job is no longer this worker's (nothing when
    // Redis cannot be reached).
    std::optional<bool> renew(const QString &worker, const QByteArray &entryId);
    bool progress(const QString &codeId, const QString &stage, double fraction);
    // Records why this run did not finish; the job stays pending for a later attempt.
    bool setTrouble(const QString &codeId, const QString &reason);
    // Ends the job for good as failed.
    bool fail(const StreamJob &job, const QString &reason);
    bool acknowledge(const QByteArray &entryId);
    // Notes when a step of the job happened (milliseconds since 1970) under `field`:
    // "startedAt", "builtAt", "readyAt", "endedAt". For the pool's benchmark.
    bool stamp(const QString &codeId, const QByteArray &field);

    QString errorString() const { return redis_.errorString(); }

    static QByteArray streamKey();
    static QByteArray groupName();
    static QByteArray jobKey(const QString &codeId);

private:
    bool ensureGroup();
    std::optional<StreamJob> start(const QString &worker, const RedisReply &entry);

    RedisConnection &redis_;
};
