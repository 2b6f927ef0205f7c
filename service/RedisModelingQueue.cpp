/*
 * Hands the service's modeling jobs to a Redis stream, answers for their status and stores the
 * finished models. Jobs that cannot be sent wait in waiting_, oldest first, each with a status
 * file in its code's folder, so that they outlast a restart. resume() rebuilds the list from those
 * files, and sendWaiting() empties it in order, trying again on a timer while Redis is away.
 */
#include "RedisModelingQueue.h"

#include "Console.h"
#include "Usdz.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <algorithm>

namespace {
// Requests wait on Redis at most this long; it is on the request thread.
constexpr std::chrono::milliseconds kRedisTimeout(500);
// How often jobs accepted during an outage are offered to Redis again.
constexpr std::chrono::seconds kRetryPeriod(2);
} // namespace

RedisModelingQueue::RedisModelingQueue(QString codesFolder, ModelingSettings settings, Scheduler &scheduler,
                                       Console &console, QObject *parent)
    : QObject(parent), codesFolder_(std::move(codesFolder)), settings_(std::move(settings)), scheduler_(scheduler),
      console_(console), redis_(*settings_.queue, kRedisTimeout), stream_(redis_)
{
}

RedisModelingQueue::~RedisModelingQueue() = default;

QString RedisModelingQueue::codeFolder(const QString &codeId) const
{
    return QDir(codesFolder_).filePath(codeId);
}

QString RedisModelingQueue::modelPath(const QString &codeId) const
{
    return QDir(codeFolder(codeId)).filePath(QStringLiteral("model.usdz"));
}

void RedisModelingQueue::resume()
{
    std::vector<std::pair<QDateTime, QString>> found;
    const QDir codes(codesFolder_);
    for (const QString &id : codes.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (const auto status = ModelingStatus::read(codes.filePath(id)))
            found.emplace_back(status->queuedAt, id);
    // Sorts by queueing time and, where that is equal, by id, which restores the order the list
    // had before the restart.
    std::sort(found.begin(), found.end());
    for (const auto &[queuedAt, id] : found)
        waiting_ << id;
    sendWaiting();
}

// Returns false only when the job could be neither sent nor written to disk.
bool RedisModelingQueue::add(const QString &codeId, const QString &takeFile)
{
    ModelingStatus status;
    status.take = takeFile;
    status.queuedAt = scheduler_.now();
    // While others wait, a new job is not sent directly, or it would overtake them.
    if (waiting_.isEmpty() && send(codeId, status))
        return true;
    // Kept here until Redis answers again; the take is already safe in the code's folder.
    if (!status.write(codeFolder(codeId)))
        return false;
    waiting_ << codeId;
    console_.writeLine(QStringLiteral("modeling %1: the queue cannot be reached (%2); the job waits here")
                           .arg(codeId, redis_.errorString()));
    // Tries the whole list at once, which also sets the retry timer if Redis is still away.
    sendWaiting();
    return true;
}

bool RedisModelingQueue::send(const QString &codeId, const ModelingStatus &status)
{
    if (!stream_.add(codeId, status, settings_.frames, settings_.objectHeightCm))
        return false;
    console_.writeLine(QStringLiteral("modeling %1: queued in %2").arg(codeId, settings_.queue->toString()));
    return true;
}

// Stops at the first job that cannot be sent, which keeps the order. A job whose status file
// cannot be read is dropped from the list.
void RedisModelingQueue::sendWaiting()
{
    while (!waiting_.isEmpty()) {
        const QString id = waiting_.first();
        const auto status = ModelingStatus::read(codeFolder(id));
        if (status && !send(id, *status)) {
            // Several calls can fail while a retry is due; the flag keeps it to one timer.
            if (!retryPending_) {
                retryPending_ = true;
                scheduler_.post(kRetryPeriod, this, [this] {
                    retryPending_ = false;
                    sendWaiting();
                });
            }
            return;
        }
        // Removed only after sending. A stop in between makes resume() send the job again rather
        // than lose it.
        QFile::remove(QDir(codeFolder(id)).filePath(ModelingStatus::fileName()));
        waiting_.removeFirst();
    }
}

std::optional<ModelingStatus> RedisModelingQueue::status(const QString &codeId, bool *unavailable)
{
    // A waiting job has not reached Redis yet, so its file on disk answers for it.
    if (waiting_.contains(codeId))
        return ModelingStatus::read(codeFolder(codeId));
    ModelingStatus status;
    switch (stream_.status(codeId, &status)) {
    case ModelingStream::Lookup::found: return status;
    case ModelingStream::Lookup::unknown: return std::nullopt;
    case ModelingStream::Lookup::unreachable: break;
    }
    // Only ever set to true; the caller has to start it as false.
    if (unavailable)
        *unavailable = true;
    return std::nullopt;
}

RedisModelingQueue::Stored RedisModelingQueue::storeModel(const QString &codeId, const QString &modelFile,
                                                         const QJsonObject &figures, QString *error)
{
    ModelingStatus status;
    switch (stream_.status(codeId, &status)) {
    case ModelingStream::Lookup::found: break;
    case ModelingStream::Lookup::unknown: return Stored::notModelled;
    case ModelingStream::Lookup::unreachable: *error = redis_.errorString(); return Stored::unavailable;
    }
    // Both conditions are needed: if Redis says ready but the file is gone, the model is accepted
    // again.
    if (status.state == ModelingStatus::State::ready && QFileInfo::exists(modelPath(codeId)))
        return Stored::alreadyStored;
    if (status.state == ModelingStatus::State::failed)
        return Stored::notModelled;
    // Read before the old file is touched, so an invalid upload changes nothing in the code's
    // folder.
    const auto model = Usdz::read(modelFile, error);
    if (!model)
        return Stored::invalid;
    const QString target = modelPath(codeId);
    // QFile::rename does not overwrite, so a model left at the target has to go first.
    QFile::remove(target);
    if (!QFile::rename(modelFile, target)) {
        *error = QStringLiteral("the model cannot be stored");
        return Stored::unavailable;
    }
    // The file is already in place when the status turns to ready, so whoever reads "ready" can
    // find the model.
    status.state = ModelingStatus::State::ready;
    status.stage = QStringLiteral("completed");
    status.fraction = 1;
    status.frames = figures.value(QStringLiteral("frames")).toInt();
    status.triangles = model->triangleCount();
    status.bytes = QFileInfo(target).size();
    status.peakMemoryBytes = figures.value(QStringLiteral("peakMemoryBytes")).toInteger();
    // Without a worker in the figures, the name already in the status is kept.
    status.worker = figures.value(QStringLiteral("worker")).toString(status.worker);
    // Counts from queueing to storing, so waiting and earlier attempts are included: 90500 ms
    // gives 90.5.
    status.seconds = double(status.queuedAt.msecsTo(scheduler_.now())) / 1000.0;
    if (!stream_.write(codeId, status)) {
        // Not ready in Redis: the worker does not acknowledge, and the job runs again.
        QFile::remove(target);
        *error = redis_.errorString();
        return Stored::unavailable;
    }
    stream_.stamp(codeId, "readyAt");
    console_.writeLine(QStringLiteral("modeling %1: ready, %2 triangles, %3 bytes, from %4 frames, %5 s after the last "
                                      "chunk, built by %6 (peak memory %7 MB)")
                           .arg(codeId)
                           .arg(status.triangles)
                           .arg(status.bytes)
                           .arg(status.frames)
                           .arg(status.seconds, 0, 'f', 1)
                           .arg(status.worker)
                           .arg(status.peakMemoryBytes / 1000000));
    return Stored::stored;
}
