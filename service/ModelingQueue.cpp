/*
 * Feeds queued codes to worker processes and turns what they print into stored states. add() and
 * resume() fill queue_, startNext() launches codes through start() while there is room,
 * readWorker() parses the output, and workerFinished() ends a run through finish() or fail() and
 * then calls startNext() again. Changes are made on a copy of a code's entry in statuses_ and
 * count once update() stores it. resume() belongs before the first add(), as it queues every
 * unfinished job it finds on disk, a newly added one too.
 */
#include "ModelingQueue.h"

#include "Console.h"
#include "ModelingJobSettings.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace {
// Workers run at a lower priority than the HTTP server, so requests are answered
// promptly while both cores model.
constexpr int kWorkerNiceness = 10;
} // namespace

ModelingQueue::ModelingQueue(QString codesFolder, ModelingSettings settings, Scheduler &scheduler, Console &console,
                             QObject *parent)
    : QObject(parent), codesFolder_(std::move(codesFolder)), settings_(std::move(settings)), scheduler_(scheduler),
      console_(console)
{
}

ModelingQueue::~ModelingQueue()
{
    // Disconnecting first keeps kill() from reaching workerFinished(), which would fail the job
    // and take entries out of running_ during this loop. The state stays "modeling" on disk, which
    // is what resume() looks for.
    for (auto &[id, worker] : running_) {
        worker.process->disconnect(this);
        worker.process->kill();
        worker.process->waitForFinished(5000);
        // Stopping the service is no fault of the job's: this run does not count.
        ModelingStatus status = statuses_.value(id);
        // start() raised the count before this run, so a second run cut short here is stored as 1
        // and becomes 2 again at the next start.
        status.attempts = std::max(0, status.attempts - 1);
        status.write(codeFolder(id));
    }
}

QString ModelingQueue::codeFolder(const QString &codeId) const
{
    return QDir(codesFolder_).filePath(codeId);
}

QString ModelingQueue::workFolder(const QString &codeId) const
{
    return QDir(codeFolder(codeId)).filePath(QStringLiteral("modeling"));
}

QString ModelingQueue::modelPath(const QString &codeId) const
{
    return QDir(codeFolder(codeId)).filePath(QStringLiteral("model.usdz"));
}

std::optional<ModelingStatus> ModelingQueue::status(const QString &codeId) const
{
    const auto it = statuses_.constFind(codeId);
    return it == statuses_.constEnd() ? std::nullopt : std::optional<ModelingStatus>(*it);
}

void ModelingQueue::resume()
{
    std::vector<std::pair<QDateTime, QString>> unfinished;
    const QDir codes(codesFolder_);
    for (const QString &id : codes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        auto status = ModelingStatus::read(codes.filePath(id));
        if (!status)
            continue;
        // Only the copy in memory goes back to "queued"; the file follows when start() calls
        // update(). The attempts are kept, so runs cut short by a crash of the service add up to
        // the limit.
        if (status->state == ModelingStatus::State::modeling) {
            status->stage = QStringLiteral("queued");
            status->fraction = 0;
            unfinished.emplace_back(status->queuedAt, id);
        }
        statuses_.insert(id, *status);
    }
    std::sort(unfinished.begin(), unfinished.end());
    for (const auto &[queuedAt, id] : unfinished) {
        console_.writeLine(QStringLiteral("modeling %1: queued again after a restart").arg(id));
        queue_.push_back(id);
    }
    startNext();
}

bool ModelingQueue::add(const QString &codeId, const QString &takeFile)
{
    ModelingStatus status;
    status.take = takeFile;
    status.queuedAt = scheduler_.now();
    // Written before statuses_ and queue_ change, so a failed write leaves both as they were.
    if (!status.write(codeFolder(codeId)))
        return false;
    statuses_.insert(codeId, status);
    queue_.push_back(codeId);
    console_.writeLine(QStringLiteral("modeling %1: queued").arg(codeId));
    startNext();
    return true;
}

void ModelingQueue::startNext()
{
    // A setting of 0 or less still allows one worker, or the queue would never move. start() may
    // fail a job without filling a slot; the loop then goes on to the next code.
    while (running_.size() < std::max(1, settings_.concurrentJobs) && !queue_.empty()) {
        const QString id = queue_.front();
        queue_.pop_front();
        start(id);
    }
}

void ModelingQueue::start(const QString &codeId)
{
    ModelingStatus status = statuses_.value(codeId);
    // Runs 1, 2 and 3 go ahead; a fourth start makes the count 4 and fails the job. The count is
    // stored before the process starts, so it survives a crash of the service, and before fail(),
    // which takes its own copy from statuses_.
    if (++status.attempts > kMaxAttempts) {
        update(codeId, status);
        return fail(codeId, QStringLiteral("modeling was interrupted %1 times").arg(kMaxAttempts));
    }
    QDir(workFolder(codeId)).removeRecursively();
    status.stage = QStringLiteral("pickingFrames");
    status.fraction = 0;
    update(codeId, status);

    ModelingJobSettings job{QDir(codeFolder(codeId)).filePath(status.take), workFolder(codeId), settings_.frames,
                              settings_.objectHeightCm};
    auto *process = new QProcess(this);
    process->setProgram(settings_.workerProgram);
    process->setArguments(job.arguments());
    // The engine's log goes where the service's own does.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
#ifdef Q_OS_LINUX
    // Runs in the child between fork and exec, so it may make only simple system calls: no
    // allocation, no locks.
    process->setChildProcessModifier([] {
        // A worker never outlives the service: a restarted service runs the job again.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpriority(PRIO_PROCESS, 0, kWorkerNiceness);
    });
#endif
    connect(process, &QProcess::readyReadStandardOutput, this, [this, codeId] { readWorker(codeId); });
    connect(process, &QProcess::finished, this, [this, codeId](int exitCode, QProcess::ExitStatus exitStatus) {
        workerFinished(codeId, exitStatus == QProcess::CrashExit ? QStringLiteral("it crashed")
                                                                 : QStringLiteral("exit status %1").arg(exitCode));
    });
    // A process that never started emits no finished signal, so that case is reported here; a
    // crash comes through finished.
    connect(process, &QProcess::errorOccurred, this, [this, codeId, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            workerFinished(codeId, QStringLiteral("it cannot start: ") + process->errorString());
    });
    Worker &worker = running_[codeId];
    worker.process = process;
    worker.deadline = scheduler_.singleShot(settings_.timeLimit, [this, codeId] {
        auto it = running_.find(codeId);
        if (it == running_.end())
            return;
        // Set before the kill, so workerFinished() reports the time limit and not a crash. A
        // "finished" line still unread in the pipe replaces this error there, and the job then
        // ends by that result.
        it->second.result = QJsonObject{{QStringLiteral("error"), QStringLiteral("modeling took longer than %1 minutes")
                                                                       .arg(settings_.timeLimit.count() / 60000)}};
        it->second.process->kill();
    });
    console_.writeLine(QStringLiteral("modeling %1: started").arg(codeId));
    // Comes last because the handlers above ignore a code that is not in running_ yet.
    process->start();
}

void ModelingQueue::readWorker(const QString &codeId)
{
    auto it = running_.find(codeId);
    if (it == running_.end())
        return;
    Worker &worker = it->second;
    worker.pending += worker.process->readAllStandardOutput();
    // Output arrives in pieces of any size. A rest without a line break, such as {"sta, waits in
    // pending for the next read. A line that does not parse gives an empty object and is passed
    // over.
    for (qsizetype end; (end = worker.pending.indexOf('\n')) >= 0;) {
        const QJsonObject line = QJsonDocument::fromJson(worker.pending.left(end)).object();
        worker.pending.remove(0, end + 1);
        if (line.contains(QStringLiteral("finished"))) {
            worker.result = line.value(QStringLiteral("finished")).toObject();
        } else if (line.contains(QStringLiteral("stage"))) {
            ModelingStatus status = statuses_.value(codeId);
            status.stage = line.value(QStringLiteral("stage")).toString();
            status.fraction = std::clamp(line.value(QStringLiteral("fraction")).toDouble(), 0.0, 1.0);
            update(codeId, status);
        }
    }
}

void ModelingQueue::workerFinished(const QString &codeId, const QString &crash)
{
    if (!running_.count(codeId))
        return; // FailedToStart and finished may both report
    // The last line may still be unread when the process ends. It has to be read while the entry
    // is in running_, where readWorker() looks for it.
    readWorker(codeId);
    // Taking the entry out frees the slot for startNext() and makes a second report of the same
    // end return above.
    Worker worker = std::move(running_.extract(codeId).mapped());
    worker.process->deleteLater();
    // What the worker printed decides, not how it exited: a result without "error" goes to
    // finish() whatever the exit status.
    if (!worker.result)
        fail(codeId, QStringLiteral("the modeling worker stopped unexpectedly (%1)").arg(crash));
    else if (worker.result->contains(QStringLiteral("error")))
        fail(codeId, worker.result->value(QStringLiteral("error")).toString());
    else
        finish(codeId, *worker.result);
    startNext();
}

void ModelingQueue::finish(const QString &codeId, const QJsonObject &result)
{
    const QString model = modelPath(codeId);
    // QFile::rename does not replace an existing file, so an earlier model has to go first. The
    // state turns ready only after the move, when the model is in place.
    QFile::remove(model);
    if (!QFile::rename(QDir(workFolder(codeId)).filePath(QStringLiteral("model.usdz")), model))
        return fail(codeId, QStringLiteral("the model cannot be stored"));
    QDir(workFolder(codeId)).removeRecursively();
    ModelingStatus status = statuses_.value(codeId);
    status.state = ModelingStatus::State::ready;
    status.stage = QStringLiteral("completed");
    status.fraction = 1;
    status.frames = result.value(QStringLiteral("frames")).toInt();
    status.triangles = result.value(QStringLiteral("triangles")).toInteger();
    status.bytes = result.value(QStringLiteral("bytes")).toInteger();
    status.peakMemoryBytes = result.value(QStringLiteral("peakMemoryBytes")).toInteger();
    // Counted from add(), so waiting and interrupted runs are included: 90500 ms gives 90.5.
    status.seconds = double(status.queuedAt.msecsTo(scheduler_.now())) / 1000.0;
    update(codeId, status);
    console_.writeLine(QStringLiteral("modeling %1: ready, %2 triangles, %3 bytes, from %4 frames, %5 s after the last "
                                      "chunk, worker peak memory %6 MB")
                           .arg(codeId)
                           .arg(status.triangles)
                           .arg(status.bytes)
                           .arg(status.frames)
                           .arg(status.seconds, 0, 'f', 1)
                           .arg(status.peakMemoryBytes / 1000000));
}

void ModelingQueue::fail(const QString &codeId, const QString &reason)
{
    // The stage and fraction are left as they were, so a failed job still shows how far it came.
    QDir(workFolder(codeId)).removeRecursively();
    ModelingStatus status = statuses_.value(codeId);
    status.state = ModelingStatus::State::failed;
    status.error = reason;
    update(codeId, status);
    console_.writeLine(QStringLiteral("modeling %1: failed: %2").arg(codeId, reason));
}

void ModelingQueue::update(const QString &codeId, const ModelingStatus &status)
{
    // When the write fails, lookups still show the new state, but a restart goes by the older
    // file.
    statuses_.insert(codeId, status);
    if (!status.write(codeFolder(codeId)))
        console_.writeLine(QStringLiteral("modeling %1: cannot write its state").arg(codeId));
}
