// Modeling-pool benchmark: the standard simulated take uploaded four times at once to
// elomir-devservice with a Redis queue, modelled by one elomir-modeling-worker and then
// by two (on one machine both share its cores). Prints the takes per hour and per core,
// the queue's own time per job (enqueue to start on an idle worker, model built to
// "ready"), and how long status requests take while the jobs run.
#include "BenchSupport.h"
#include "DevServiceProcess.h"
#include "ModelingStream.h"
#include "RedisConnection.h"
#include "RedisServer.h"
#include "ServiceClient.h"
#include "SimulatedTake.h"
#include "SimulatedWorld.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace BenchService;

namespace {
// Given to the service at its start and sent as accountId with every chunk, so both sides use the
// same key.
const QString appKey = QStringLiteral("BENCHKEY0001");

// One job's course as recorded in Redis, in milliseconds since the epoch so that the stamps can be
// subtracted from each other. Apart from queued, a stamp whose field is absent reads as 0.
struct JobTimes {
    QString worker;
    qint64 queued = 0, started = 0, built = 0, ready = 0, ended = 0;
};

// Reads the hash of one job; empty only when the command brings no reply.
std::optional<JobTimes> readTimes(RedisConnection &redis, const QString &code)
{
    const auto reply = redis.command({"HGETALL", ModelingStream::jobKey(code)});
    if (!reply)
        return std::nullopt;
    // HGETALL answers with a flat list of name, value, name, value, so the elements are taken in
    // pairs.
    std::map<QByteArray, QByteArray> fields;
    for (qsizetype i = 0; i + 1 < reply->elements.size(); i += 2)
        fields[reply->elements[i].string] = reply->elements[i + 1].string;
    JobTimes t;
    t.worker = QString::fromUtf8(fields["worker"]);
    // This stamp is ISO text while the others are already millisecond numbers; it is converted so
    // that all share one scale.
    t.queued = QDateTime::fromString(QString::fromUtf8(fields["queuedAt"]), Qt::ISODateWithMs).toMSecsSinceEpoch();
    t.started = fields["startedAt"].toLongLong();
    t.built = fields["builtAt"].toLongLong();
    t.ready = fields["readyAt"].toLongLong();
    t.ended = fields["endedAt"].toLongLong();
    return t;
}

// One run: `workerCount` workers, `takes` uploads of `video`. False when it failed.
bool run(int workerCount, int takes, const QByteArray &video, const QString &frames, const QString &heightCm)
{
    // Declared before the processes, so it is destroyed after them: the token file and the data
    // folders outlive the service and the workers on every return path. A QProcess still running
    // when it is destroyed is killed, which is what cleans up after an early return.
    QTemporaryDir temp;
    RedisServer redis;
    if (!redis.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(redis.errorString()));
        return false;
    }
    const QString tokenFile = temp.filePath(QStringLiteral("worker-token"));
    {
        // The inner scope closes the file, and so flushes the token to disk, before the service
        // and the workers are given its path.
        QFile token(tokenFile);
        if (!token.open(QIODevice::WriteOnly) || token.write("bench-worker-token-0123456789") < 0)
            return false;
    }
    QProcess service;
    QUrl base;
    // Port 0 leaves the choice of a port to the system; base receives the resulting address, which
    // the workers and the uploads below depend on.
    if (!startDevService(service,
                         {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), temp.filePath(QStringLiteral("service")),
                          QStringLiteral("--app-key"), appKey, QStringLiteral("--modeling-frames"), frames,
                          QStringLiteral("--object-height-cm"), heightCm, QStringLiteral("--modeling-queue"), redis.url(),
                          QStringLiteral("--worker-token-file"), tokenFile},
                         &base)) {
        std::fprintf(stderr, "elomir-devservice did not start\n");
        return false;
    }
    // Reads and drops the service's output so that it does not pile up here. The handler runs only
    // while an event loop does, which in this function is inside request.
    QObject::connect(&service, &QProcess::readyReadStandardOutput, &service, [&service] { service.readAllStandardOutput(); });
    std::vector<std::unique_ptr<QProcess>> workers;
    const QString workerProgram = QFileInfo(QStringLiteral(ELOMIR_DEVSERVICE_PATH)).dir().filePath(QStringLiteral("elomir-modeling-worker"));
    for (int i = 1; i <= workerCount; ++i) {
        auto worker = std::make_unique<QProcess>();
        // Worker errors appear on the benchmark's own stderr, while standard output goes to the
        // null device and needs no draining.
        worker->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        worker->setStandardOutputFile(QProcess::nullDevice());
        // The number makes both the worker's name and its work folder distinct, w1 and w2, so two
        // workers do not share files.
        worker->start(workerProgram, {QStringLiteral("--queue"), redis.url(), QStringLiteral("--service"), base.toString(),
                                      QStringLiteral("--worker-token-file"), tokenFile, QStringLiteral("--name"),
                                      QStringLiteral("w%1").arg(i), QStringLiteral("--work"), temp.filePath(QStringLiteral("w%1").arg(i))});
        if (!worker->waitForStarted(10000))
            return false;
        workers.push_back(std::move(worker));
    }

    QNetworkAccessManager network;
    QStringList codes;
    for (int i = 0; i < takes; ++i) {
        // The takes carry the same bytes and differ only in their video id. They are sent one
        // after another, so an early job may already be running while later takes are still
        // uploading.
        const QByteArray address = uploadTake(network, base, appKey, QByteArray::number(1700000000 + i), video);
        // A successful upload ends with an address; anything else is shown as the service's
        // message and ends the run.
        if (!address.startsWith("http")) {
            std::fprintf(stderr, "take %d was answered with \"%s\"\n", i, address.constData());
            return false;
        }
        codes << codeOf(address);
    }

    // Follow every job as a tool would, timing each status request.
    std::vector<double> waits;
    const QDeadlineTimer deadline(std::chrono::minutes(60));
    // Each round asks about every job, finished ones included, and goes on while at least one is
    // not ready. An answer that is not JSON has no state and so counts as still running. The pause
    // comes once per round, not per request.
    for (bool running = true; running && !deadline.hasExpired();) {
        running = false;
        for (const QString &code : codes) {
            const Answer answer = request(network, QUrl(code + QStringLiteral("/status")));
            waits.push_back(answer.milliseconds);
            const QJsonObject status = QJsonDocument::fromJson(answer.body).object();
            if (status.value(QStringLiteral("state")) == QLatin1String("failed")) {
                std::fprintf(stderr, "modeling failed: %s\n", qPrintable(status.value(QStringLiteral("error")).toString()));
                return false;
            }
            running = running || status.value(QStringLiteral("state")) != QLatin1String("ready");
        }
        QThread::msleep(100);
    }

    // The stamps are read straight from Redis after the polling, so the 100 ms polling step does
    // not blur the figures.
    RedisConnection connection(RedisAddress{QStringLiteral("127.0.0.1"), redis.port()}, std::chrono::milliseconds(2000));
    std::vector<JobTimes> jobs;
    for (const QString &code : codes)
        if (const auto t = readTimes(connection, code.section('/', -1)))
            jobs.push_back(*t);
    // A job without times would skew the throughput, so the run fails rather than report on part
    // of the takes.
    if (jobs.size() != size_t(takes))
        return false;
    // The earliest arrival starts from a real stamp, because a 0 would win every std::min.
    qint64 first = jobs[0].queued, last = 0;
    std::vector<double> dispatch, toReady, modeling;
    std::map<QString, int> perWorker;
    for (const JobTimes &job : jobs) {
        first = std::min(first, job.queued);
        last = std::max(last, job.ready);
        // The worker was free from the later of the job's arrival and its previous job's end.
        qint64 freeSince = job.queued;
        // Without this, waiting behind another job would count as queue overhead. Example: a job
        // queued at 1000 whose worker ended its previous job at 61000 and started this one at
        // 61040 is charged 40 ms, not 60040. An end stamp of 0 changes nothing, since the larger
        // value is kept.
        for (const JobTimes &other : jobs)
            if (other.worker == job.worker && other.ended <= job.started)
                freeSince = std::max(freeSince, other.ended);
        dispatch.push_back(double(job.started - freeSince));
        toReady.push_back(double(job.ready - job.built));
        // Modeling is kept in seconds, the two overheads above in milliseconds, matching the units
        // printed below.
        modeling.push_back(double(job.built - job.started) / 1000.0);
        ++perWorker[job.worker];
    }
    // 3.6e6 ms make an hour: 4 takes in 480000 ms are 30 takes per hour, or 3.75 per core on 8
    // cores.
    const double hours = double(last - first) / 3.6e6;
    const int cores = QThread::idealThreadCount();
    QStringList split;
    for (const auto &[name, count] : perWorker)
        split << QStringLiteral("%1: %2").arg(name).arg(count);
    std::printf("\n%d worker%s, %d takes (%s)\n", workerCount, workerCount > 1 ? "s" : "", takes, qPrintable(split.join(", ")));
    std::printf("  first queued to last ready: %.1f s; %.1f takes per hour, %.1f per hour per core (%d cores)\n",
                double(last - first) / 1000.0, takes / hours, takes / hours / cores, cores);
    std::printf("  one job, start to model built: %.1f s median, %.1f s at most\n", percentile(modeling, 0.5),
                percentile(modeling, 1.0));
    std::printf("  queue overhead per job: enqueue (or worker free) to start %.0f ms median, %.0f ms at most; "
                "model built to ready %.0f ms median, %.0f ms at most\n",
                percentile(dispatch, 0.5), percentile(dispatch, 1.0), percentile(toReady, 0.5), percentile(toReady, 1.0));
    std::printf("  status requests while jobs ran: %d, %.1f ms median, %.1f ms at the 95th percentile, %.1f ms at most\n",
                int(waits.size()), percentile(waits, 0.5), percentile(waits, 0.95), percentile(waits, 1.0));
    std::fflush(stdout);
    // Workers stop before the service they talk to. Each process is asked to end and given up to 5
    // seconds.
    for (auto &worker : workers) {
        worker->terminate();
        worker->waitForFinished(5000);
    }
    service.terminate();
    service.waitForFinished(5000);
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    // Must precede the QGuiApplication, whose constructor picks the platform plugin; offscreen
    // lets it run without a display, and a value already set is respected.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    QTemporaryDir temp;
    // --take FILE keeps the simulated take in FILE and reuses it when it is there.
    const QString takePath = argumentAfter(arguments, QStringLiteral("--take"), temp.filePath(QStringLiteral("take.mov")));
    const QString frames = argumentAfter(arguments, QStringLiteral("--frames"), QStringLiteral("80"));
    const int takes = argumentAfter(arguments, QStringLiteral("--takes"), QStringLiteral("4")).toInt();
    auto world = std::make_shared<SimulatedWorld>();
    const auto take = standardTake(takePath, world);
    if (!take)
        return 1;
    const QByteArray &video = *take;
    std::printf("take: %.1f MB, %s frames modelled per take, %d takes queued at once\n", video.size() / 1e6,
                qPrintable(frames), takes);
    // Metres to centimetres, the unit of the service's option: 0.095 becomes 9.5.
    const QString heightCm = QString::number(world->scene().objectHeight() * 100.0);
    // Each run brings up its own Redis, service and folders, so the second starts with an empty
    // queue. A failure in the first skips the second.
    for (int workers : {1, 2})
        if (!run(workers, takes, video, frames, heightCm))
            return 1;
    return 0;
}
