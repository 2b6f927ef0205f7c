#include "RedisModelingQueue.h"

#include "Console.h"
#include "OffThread.h"
#include "Usdz.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <algorithm>

namespace {
// How often jobs accepted during an outage are offered to Redis again.
constexpr std::chrono::seconds kRetryPeriod(2);
} // namespace

RedisModelingQueue::RedisModelingQueue(QString codesFolder, ModelingSettings settings, Scheduler &scheduler,
                                       Console &console, QObject *parent)
    : QObject(parent), codesFolder_(std::move(codesFolder)), settings_(std::move(settings)), scheduler_(scheduler),
      console_(console), redis_(*settings_.queue, settings_.queueTimeout), stream_(redis_)
{
    // One thread: the exchanges share one connection, in the order they were asked for.
    redisThread_.setMaxThreadCount(1);
    redisThread_.setExpiryTimeout(-1);
}

RedisModelingQueue::~RedisModelingQueue()
{
    redisThread_.clear();
    redisThread_.waitForDone();
}

template <typename Result>
void RedisModelingQueue::exchange(std::function<Result(ModelingStream &)> exchange, std::function<void(Result)> done)
{
    runOffThread<Result>(redisThread_, this, [this, exchange] { return exchange(stream_); }, std::move(done));
}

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

bool RedisModelingQueue::add(const QString &codeId, const QString &takeFile)
{
    ModelingStatus status;
    status.take = takeFile;
    status.queuedAt = scheduler_.now();
    // Kept here until Redis has it; the take is already safe in the code's folder.
    if (!status.write(codeFolder(codeId)))
        return false;
    waiting_ << codeId;
    sendWaiting();
    return true;
}

// The oldest waiting job first, one at a time, so they reach Redis in order.
void RedisModelingQueue::sendWaiting()
{
    if (sending_ || waiting_.isEmpty())
        return;
    const QString id = waiting_.first();
    const auto status = ModelingStatus::read(codeFolder(id));
    if (!status) {
        waiting_.removeFirst();
        return sendWaiting();
    }
    sending_ = true;
    const int frames = settings_.frames;
    const std::optional<double> heightCm = settings_.objectHeightCm;
    exchange<QString>(
        [id, status = *status, frames, heightCm](ModelingStream &stream) {
            return stream.add(id, status, frames, heightCm) ? QString() : stream.errorString();
        },
        [this, id](const QString &error) {
            sending_ = false;
            if (!error.isEmpty()) {
                if (!reportedWaiting_.contains(id)) {
                    reportedWaiting_.insert(id);
                    console_.writeLine(QStringLiteral("modeling %1: the queue cannot be reached (%2); the job waits here")
                                           .arg(id, error));
                }
                if (!retryPending_) {
                    retryPending_ = true;
                    scheduler_.post(kRetryPeriod, this, [this] {
                        retryPending_ = false;
                        sendWaiting();
                    });
                }
                return;
            }
            console_.writeLine(QStringLiteral("modeling %1: queued in %2").arg(id, settings_.queue->toString()));
            QFile::remove(QDir(codeFolder(id)).filePath(ModelingStatus::fileName()));
            waiting_.removeAll(id);
            reportedWaiting_.remove(id);
            sendWaiting();
        });
}

void RedisModelingQueue::lookUp(const QString &codeId, std::function<void(const ModelingLookup &)> done)
{
    if (waiting_.contains(codeId))
        return done(ModelingLookup{ModelingStatus::read(codeFolder(codeId))});
    exchange<ModelingLookup>(
        [codeId](ModelingStream &stream) {
            ModelingStatus status;
            switch (stream.status(codeId, &status)) {
            case ModelingStream::Lookup::found: return ModelingLookup{status};
            case ModelingStream::Lookup::unknown: return ModelingLookup{};
            case ModelingStream::Lookup::unreachable: break;
            }
            return ModelingLookup{std::nullopt, true};
        },
        [this, codeId, done = std::move(done)](const ModelingLookup &lookup) {
            // Sent back to waiting meanwhile (it was not in Redis after all): read it here.
            if (!lookup.status && !lookup.unavailable && waiting_.contains(codeId))
                return done(ModelingLookup{ModelingStatus::read(codeFolder(codeId))});
            done(lookup);
        });
}

namespace {
struct StoreOutcome {
    RedisModelingQueue::Stored stored = RedisModelingQueue::Stored::unavailable;
    QString error;
    ModelingStatus status;
};
} // namespace

void RedisModelingQueue::storeModel(const QString &codeId, const QString &modelFile, const QJsonObject &figures,
                                    std::function<void(Stored, const QString &)> done)
{
    const QString target = modelPath(codeId);
    const QDateTime now = scheduler_.now();
    // The model is read through and moved on the Redis thread too: it may be large.
    exchange<StoreOutcome>(
        [codeId, modelFile, figures, target, now](ModelingStream &stream) {
            StoreOutcome outcome;
            ModelingStatus &status = outcome.status;
            switch (stream.status(codeId, &status)) {
            case ModelingStream::Lookup::found: break;
            case ModelingStream::Lookup::unknown: outcome.stored = Stored::notModelled; return outcome;
            case ModelingStream::Lookup::unreachable: outcome.error = stream.errorString(); return outcome;
            }
            if (status.state == ModelingStatus::State::ready && QFileInfo::exists(target)) {
                outcome.stored = Stored::alreadyStored;
                return outcome;
            }
            if (status.state == ModelingStatus::State::failed) {
                outcome.stored = Stored::notModelled;
                return outcome;
            }
            const auto model = Usdz::read(modelFile, &outcome.error);
            if (!model) {
                outcome.stored = Stored::invalid;
                return outcome;
            }
            QFile::remove(target);
            if (!QFile::rename(modelFile, target)) {
                outcome.error = QStringLiteral("the model cannot be stored");
                return outcome;
            }
            status.state = ModelingStatus::State::ready;
            status.stage = QStringLiteral("completed");
            status.fraction = 1;
            status.frames = figures.value(QStringLiteral("frames")).toInt();
            status.triangles = model->triangleCount();
            status.bytes = QFileInfo(target).size();
            status.peakMemoryBytes = figures.value(QStringLiteral("peakMemoryBytes")).toInteger();
            status.worker = figures.value(QStringLiteral("worker")).toString(status.worker);
            status.seconds = double(status.queuedAt.msecsTo(now)) / 1000.0;
            if (!stream.write(codeId, status)) {
                // Not ready in Redis: the worker does not acknowledge, and the job runs again.
                QFile::remove(target);
                outcome.error = stream.errorString();
                return outcome;
            }
            stream.stamp(codeId, "readyAt");
            outcome.stored = Stored::stored;
            return outcome;
        },
        [this, codeId, done = std::move(done)](const StoreOutcome &outcome) {
            if (outcome.stored == Stored::stored) {
                const ModelingStatus &status = outcome.status;
                console_.writeLine(QStringLiteral("modeling %1: ready, %2 triangles, %3 bytes, from %4 frames, %5 s after "
                                                  "the last chunk, built by %6 (peak memory %7 MB)")
                                       .arg(codeId)
                                       .arg(status.triangles)
                                       .arg(status.bytes)
                                       .arg(status.frames)
                                       .arg(status.seconds, 0, 'f', 1)
                                       .arg(status.worker)
                                       .arg(status.peakMemoryBytes / 1000000));
            }
            done(outcome.stored, outcome.error);
        });
}
