/*
 * Hands modeling jobs to a pool of workers through Redis, with a stream entry for each job sent
 * and a hash for each code's state. A job enters by add, is taken by next, which passes the entry
 * to start to count the attempt and mark the state, is held by renew, and ends by acknowledge or
 * fail. An entry stays pending in the consumer group until then, so a job whose worker falls
 * silent can be claimed by another. The hash, not the entry, decides whether a claimed job still
 * needs a run. Failed exchanges are reported through return values.
 */
#include "ModelingStream.h"

#include <QDateTime>
#include <QJsonObject>

namespace {
// Renews the lease only while the entry is still pending with this worker, so a worker
// that was too slow never takes its job back from the one that took it over.
const QByteArray kRenewScript = QByteArrayLiteral(
    "local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[3], ARGV[3], 1, ARGV[2])\n"
    "if #p == 0 then return 0 end\n"
    "redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[3], 'JUSTID')\n"
    "return 1\n");

// Queues a job once: a job sent again (its first sending timed out on our side but reached
// Redis) finds its own state, take and queue time, and neither runs twice nor starts over.
// KEYS: the job's state, the stream; ARGV: the take, the queue time, the number of state
// arguments, the state's fields and values, the entry's fields and values.
const QByteArray kAddScript = QByteArrayLiteral(
    "local state = redis.call('HMGET', KEYS[1], 'take', 'queuedAt')\n"
    "if state[1] == ARGV[1] and state[2] == ARGV[2] then return 0 end\n"
    "local n = tonumber(ARGV[3])\n"
    "redis.call('DEL', KEYS[1])\n"
    "redis.call('HSET', KEYS[1], unpack(ARGV, 4, 3 + n))\n"
    "redis.call('XADD', KEYS[2], '*', unpack(ARGV, 4 + n))\n"
    "return 1\n");

// Redis returns hash values as text, so these fields are turned back into JSON numbers. A numeric
// field of toJson missing from this list would arrive as a string, and fromJson would read it as
// 0.
const char *const kNumbers[] = {"fraction", "attempts", "frames", "triangles", "bytes", "peakMemoryBytes", "seconds"};

QList<QByteArray> hashFields(const ModelingStatus &status)
{
    // A flat list of name, value, name, value, as HSET takes it. Seventeen significant digits
    // bring a double back unchanged, and a JSON null becomes an empty value.
    QList<QByteArray> fields;
    const QJsonObject object = status.toJson();
    for (auto it = object.begin(); it != object.end(); ++it) {
        fields << it.key().toUtf8();
        const QJsonValue value = it.value();
        fields << (value.isDouble() ? QByteArray::number(value.toDouble(), 'g', 17)
                   : value.isNull() ? QByteArray()
                                    : value.toString().toUtf8());
    }
    return fields;
}

// The hash also holds fields that are no part of the status, such as "trouble" and "startedAt";
// they go into the object as strings and fromJson ignores them.
std::optional<ModelingStatus> fromHash(const RedisReply &reply)
{
    QJsonObject object;
    for (qsizetype i = 0; i + 1 < reply.elements.size(); i += 2) {
        const QString key = QString::fromUtf8(reply.elements[i].string);
        const QByteArray value = reply.elements[i + 1].string;
        bool number = false;
        for (const char *name : kNumbers)
            number = number || key == QLatin1String(name);
        object.insert(key, number ? QJsonValue(value.toDouble()) : QJsonValue(QString::fromUtf8(value)));
    }
    return ModelingStatus::fromJson(object);
}

// The field `name` of a stream entry's [name, value, ...] list.
QByteArray entryField(const RedisReply &fields, const char *name)
{
    for (qsizetype i = 0; i + 1 < fields.elements.size(); i += 2)
        if (fields.elements[i].string == name)
            return fields.elements[i + 1].string;
    // An absent field and an empty one look alike to the caller.
    return {};
}
} // namespace

ModelingStream::ModelingStream(RedisConnection &redis) : redis_(redis) {}

QByteArray ModelingStream::streamKey() { return QByteArrayLiteral("elomir:modeling:jobs"); }
QByteArray ModelingStream::groupName() { return QByteArrayLiteral("workers"); }
QByteArray ModelingStream::jobKey(const QString &codeId) { return "elomir:modeling:job:" + codeId.toUtf8(); }

bool ModelingStream::ensureGroup()
{
    // From the stream's start: jobs added before the first worker came are not missed.
    const auto reply = redis_.command({"XGROUP", "CREATE", streamKey(), groupName(), "0", "MKSTREAM"});
    // BUSYGROUP means the group already exists, which is as good as creating it, so this can be
    // called before every add.
    return reply && (!reply->isError() || reply->string.startsWith("BUSYGROUP"));
}

bool ModelingStream::add(const QString &codeId, const ModelingStatus &status, int frames,
                         std::optional<double> objectHeightCm)
{
    if (!ensureGroup())
        return false;
    QList<QByteArray> entry{"code", codeId.toUtf8(), "take", status.take.toUtf8(), "frames", QByteArray::number(frames)};
    // The field is left out when no height is known, and start takes its absence to mean just
    // that.
    if (objectHeightCm)
        entry << "objectHeightCm" << QByteArray::number(*objectHeightCm, 'g', 17);
    // The script splits its arguments by this list's size, which counts names and values. A newly
    // queued job has 7 fields, so n is 14: ARGV 4 to 17 go to the hash and ARGV 18 onward to the
    // stream entry.
    const QList<QByteArray> state = hashFields(status);
    // The state first: a worker that takes the job at once finds it.
    const auto reply = redis_.command(QList<QByteArray>{"EVAL", kAddScript, "2", jobKey(codeId), streamKey(),
                                                        status.take.toUtf8(),
                                                        status.queuedAt.toString(Qt::ISODateWithMs).toUtf8(),
                                                        QByteArray::number(state.size())}
                                      + state + entry);
    // A repeated job makes the script answer 0, which is no error, so the caller sees success for
    // it as well.
    return reply && !reply->isError();
}

ModelingStream::Lookup ModelingStream::status(const QString &codeId, ModelingStatus *status)
{
    const auto reply = redis_.command({"HGETALL", jobKey(codeId)});
    // Kept apart from unknown, so that a lost connection is not taken for a job that does not
    // exist. The caller's status is filled in only when the answer is found.
    if (!reply || reply->isError())
        return Lookup::unreachable;
    if (reply->elements.isEmpty())
        return Lookup::unknown;
    const auto parsed = fromHash(*reply);
    if (!parsed)
        return Lookup::unknown;
    *status = *parsed;
    return Lookup::found;
}

bool ModelingStream::write(const QString &codeId, const ModelingStatus &status)
{
    // HSET changes just the fields it is given; others in the hash, such as "trouble" from an
    // earlier run, stay.
    const auto reply = redis_.command(QList<QByteArray>{"HSET", jobKey(codeId)} + hashFields(status));
    return reply && !reply->isError();
}

std::optional<StreamJob> ModelingStream::next(const QString &worker, std::chrono::milliseconds lease,
                                              std::chrono::milliseconds wait, bool *reachable)
{
    *reachable = false;
    const QByteArray consumer = worker.toUtf8();
    // Abandoned jobs come before new ones. XAUTOCLAIM gives this worker one entry that has been
    // idle for at least the lease, and thereby restarts its idle time.
    auto claimed = redis_.command({"XAUTOCLAIM", streamKey(), groupName(), consumer, QByteArray::number(qint64(lease.count())),
                                   "0-0", "COUNT", "1"});
    // Without the group no claim is possible, as on a fresh Redis server; it is created and the
    // claim tried once more.
    if (claimed && claimed->isError() && claimed->string.startsWith("NOGROUP") && ensureGroup())
        claimed = redis_.command({"XAUTOCLAIM", streamKey(), groupName(), consumer,
                                  QByteArray::number(qint64(lease.count())), "0-0", "COUNT", "1"});
    if (!claimed || claimed->isError())
        return std::nullopt;
    // [next cursor, [[id, [field, value...]]], deleted ids]: an entry deleted meanwhile
    // comes back as nil and is skipped.
    if (claimed->elements.size() >= 2)
        for (const RedisReply &entry : claimed->elements[1].elements)
            if (entry.elements.size() == 2 && !entry.elements[1].isNil()) {
                *reachable = true;
                return start(worker, entry);
            }
    // The blocking read can stay silent for the whole wait, so the connection gets that much extra
    // time, taken back before any return. Redis reads BLOCK 0 as no time limit, so the wait should
    // be above zero.
    redis_.setExtraWait(wait);
    const auto read = redis_.command({"XREADGROUP", "GROUP", groupName(), consumer, "COUNT", "1", "BLOCK",
                                      QByteArray::number(qint64(wait.count())), "STREAMS", streamKey(), ">"});
    redis_.setExtraWait(std::chrono::milliseconds(0));
    if (!read || read->isError())
        return std::nullopt;
    *reachable = true;
    // [[stream, [[id, [field, value...]]]]] or nil after the wait.
    if (read->elements.isEmpty() || read->elements[0].elements.size() < 2 || read->elements[0].elements[1].elements.isEmpty())
        return std::nullopt;
    return start(worker, read->elements[0].elements[1].elements[0]);
}

std::optional<StreamJob> ModelingStream::start(const QString &worker, const RedisReply &entry)
{
    StreamJob job;
    job.entryId = entry.elements[0].string;
    const RedisReply &fields = entry.elements[1];
    job.codeId = QString::fromUtf8(entryField(fields, "code"));
    job.take = QString::fromUtf8(entryField(fields, "take"));
    job.frames = entryField(fields, "frames").toInt();
    if (const QByteArray height = entryField(fields, "objectHeightCm"); !height.isEmpty())
        job.objectHeightCm = height.toDouble();
    ModelingStatus current;
    // When the state cannot be asked for, the entry stays pending and can be claimed again after
    // the lease.
    if (status(job.codeId, &current) == Lookup::unreachable)
        return std::nullopt;
    // A job whose model was stored before its run was acknowledged, or whose state is gone.
    if (job.codeId.isEmpty() || job.frames < 1 || current.state != ModelingStatus::State::modeling) {
        // Left pending, the entry would be claimed again each time its lease ran out.
        acknowledge(job.entryId);
        return std::nullopt;
    }
    // Counted before the work begins, so a run whose worker dies counts too. With a limit of 3, a
    // stored 2 gives attempt 3, which runs; a stored 3 gives attempt 4, which ends the job as
    // failed.
    job.attempt = ++current.attempts;
    if (job.attempt > kMaxAttempts) {
        // The reason the last unfinished run left through setTrouble, if any, is added to the
        // final error.
        const auto trouble = redis_.command({"HGET", jobKey(job.codeId), "trouble"});
        QString reason = QStringLiteral("modeling was interrupted %1 times").arg(kMaxAttempts);
        if (trouble && !trouble->string.isEmpty())
            reason += QStringLiteral(", last: ") + QString::fromUtf8(trouble->string);
        fail(job, reason);
        return std::nullopt;
    }
    current.stage = QStringLiteral("pickingFrames");
    current.fraction = 0;
    current.worker = worker;
    // The job is handed out only once its new attempt count is stored; otherwise the limit could
    // be passed unnoticed.
    if (!write(job.codeId, current))
        return std::nullopt;
    // The result is ignored: a missing time stamp does not hold up the job.
    stamp(job.codeId, "startedAt");
    return job;
}

std::optional<bool> ModelingStream::renew(const QString &worker, const QByteArray &entryId)
{
    // The entry id is both ends of the XPENDING range, so at most one row comes back, and none if
    // another worker holds the entry. XCLAIM with a minimum idle time of 0 then resets the idle
    // time. Being one script, no takeover can slip in between the two.
    const auto reply = redis_.command({"EVAL", kRenewScript, "1", streamKey(), groupName(), worker.toUtf8(), entryId});
    if (!reply || reply->isError())
        return std::nullopt;
    return reply->integer == 1;
}

bool ModelingStream::progress(const QString &codeId, const QString &stage, double fraction)
{
    // Writes these two fields alone, leaving the attempt count and the rest of the state as they
    // are.
    const auto reply = redis_.command({"HSET", jobKey(codeId), "stage", stage.toUtf8(), "fraction",
                                       QByteArray::number(fraction, 'g', 17)});
    return reply && !reply->isError();
}

bool ModelingStream::setTrouble(const QString &codeId, const QString &reason)
{
    const auto reply = redis_.command({"HSET", jobKey(codeId), "trouble", reason.toUtf8()});
    return reply && !reply->isError();
}

bool ModelingStream::fail(const StreamJob &job, const QString &reason)
{
    // The state is set before the entry is removed. Should the removal be lost, the next worker to
    // claim the entry finds a state other than modeling and acknowledges it without a run.
    const auto replies = redis_.pipeline({{"HSET", jobKey(job.codeId), "state", "failed", "error", reason.toUtf8()},
                                          {"XACK", streamKey(), groupName(), job.entryId},
                                          {"XDEL", streamKey(), job.entryId}});
    // Success means the failed state was stored; the replies to the removal are not looked at.
    return replies && !replies->at(0).isError();
}

bool ModelingStream::acknowledge(const QByteArray &entryId)
{
    // XACK takes the entry off the group's pending list, but only XDEL removes it from the stream,
    // which would otherwise keep growing. XACK answers 0 for an entry no longer pending, so
    // acknowledging twice still succeeds.
    const auto replies = redis_.pipeline({{"XACK", streamKey(), groupName(), entryId}, {"XDEL", streamKey(), entryId}});
    return replies && !replies->at(0).isError();
}

bool ModelingStream::stamp(const QString &codeId, const QByteArray &field)
{
    // The time comes from the calling machine's clock, so stamps made on different machines
    // compare only as well as their clocks agree.
    const auto reply = redis_.command({"HSET", jobKey(codeId), field, QByteArray::number(QDateTime::currentMSecsSinceEpoch())});
    return reply && !reply->isError();
}
