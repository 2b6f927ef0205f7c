/*
 * Runs modeling jobs one at a time on a Qt event loop: poll takes a job, begin prepares its folder
 * and lease, fetchTake downloads the input, model runs the engine, and returnModel uploads the
 * result. The steps chain through signals and timers and share the current job in job_, which must
 * be set from begin until end. Paths that finish or give up a job go through end, which clears the
 * shared state and queues the next poll. Only the lease is renewed on another thread, over a Redis
 * connection of its own.
 */
#include "PoolWorker.h"

#include "CodeStore.h"

#include "ModelingJob.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>

#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace {
// Exchanges with Redis on the worker's own thread; XREADGROUP waits longer on purpose.
constexpr std::chrono::milliseconds kRedisTimeout(2000);
// An idle worker asks for a job this often; a worker that lost Redis, this often again.
constexpr std::chrono::milliseconds kPollWait(1000);
// Pause between two tries at the service. With the default wait of 60000 ms, tries that fail at
// once number about 120 before the job is left.
constexpr int kServiceRetryMs = 500;
} // namespace

bool PoolWorkerSettings::isPoolCommandLine(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--queue"));
}

// Reads strict option and value pairs, so the arguments must not include the program name. On
// failure the reason goes through error, which must not be null. A repeated option keeps its last
// value.
std::optional<PoolWorkerSettings> PoolWorkerSettings::parse(const QStringList &arguments, QString *error)
{
    auto fail = [error](const QString &message) {
        *error = message;
        return std::nullopt;
    };
    PoolWorkerSettings settings;
    // Host name and process id keep the default names of several workers apart, and the process id
    // does the same for their work folders on one machine.
    settings.name = QStringLiteral("%1-%2").arg(QHostInfo::localHostName()).arg(getpid());
    settings.workFolder = QDir::temp().filePath(QStringLiteral("elomir-worker-%1").arg(getpid()));
    bool haveQueue = false;
    for (int i = 0; i < arguments.size(); i += 2) {
        const QString &name = arguments[i];
        if (i + 1 >= arguments.size())
            return fail(QStringLiteral("option %1 needs a value").arg(name));
        const QString &value = arguments[i + 1];
        bool ok = true;
        if (name == QLatin1String("--queue")) {
            const auto address = RedisAddress::parse(value, error);
            if (!address)
                return std::nullopt;
            settings.queue = *address;
            haveQueue = true;
        } else if (name == QLatin1String("--service")) {
            settings.service = QUrl(value.endsWith('/') ? value : value + '/', QUrl::StrictMode);
            if (!settings.service.isValid() || !settings.service.scheme().startsWith(QLatin1String("http")))
                return fail(QStringLiteral("\"%1\" is not the service's http(s) address").arg(value));
        } else if (name == QLatin1String("--worker-token-file")) {
            QFile file(value);
            if (!file.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("cannot read the worker token file %1").arg(value));
            settings.token = file.readAll().trimmed();
        } else if (name == QLatin1String("--name")) {
            static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
            if (!allowed.match(value).hasMatch())
                return fail(QStringLiteral("invalid worker name \"%1\" (letters, digits, . _ -)").arg(value));
            settings.name = value;
        } else if (name == QLatin1String("--work")) {
            settings.workFolder = value;
        } else if (name == QLatin1String("--lease-ms")) {
            // The lease is renewed every third of its length, so the smallest one allowed, 300 ms,
            // means a renewal every 100 ms.
            settings.lease = std::chrono::milliseconds(value.toInt(&ok));
            if (!ok || settings.lease.count() < 300)
                return fail(QStringLiteral("invalid lease \"%1\" (at least 300 ms)").arg(value));
        } else if (name == QLatin1String("--service-wait-ms")) {
            settings.serviceWait = std::chrono::milliseconds(value.toInt(&ok));
            if (!ok || settings.serviceWait.count() < 0)
                return fail(QStringLiteral("invalid service wait \"%1\"").arg(value));
        } else {
            return fail(QStringLiteral("unknown option %1").arg(name));
        }
    }
    // A token file holding only whitespace also ends here, since the token was trimmed to nothing.
    if (!haveQueue || settings.service.isEmpty() || settings.token.isEmpty())
        return fail(QStringLiteral("usage: elomir-modeling-worker --queue redis://HOST:PORT --service URL "
                                   "--worker-token-file FILE [--name NAME] [--work DIR] [--lease-ms N] "
                                   "[--service-wait-ms N]"));
    return settings;
}

// The thread starts inside the initializer list. thread_ must stay the last member declared, so
// that run finds the mutex, the flag and the strings already constructed.
LeaseKeeper::LeaseKeeper(RedisAddress queue, QString worker, QByteArray entryId, std::chrono::milliseconds period,
                         std::function<void()> lost)
    : queue_(std::move(queue)), worker_(std::move(worker)), entryId_(std::move(entryId)), period_(period),
      lost_(std::move(lost)), thread_([this] { run(); })
{
}

// The flag is set under the mutex so that the thread cannot miss it between testing it and going
// to sleep. The join may have to wait for a renewal under way; once it returns, lost_ can no
// longer be called.
LeaseKeeper::~LeaseKeeper()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LeaseKeeper::run()
{
    // A connection of its own, because a hiredis context must not be used by two threads at once.
    RedisConnection redis(queue_, kRedisTimeout);
    ModelingStream stream(redis);
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
        // The exchange with Redis runs unlocked, so the destructor can set the flag meanwhile; it
        // is tested again below before the loss is reported.
        lock.unlock();
        // Unreachable Redis: nobody can take the job over either; try again next period.
        const std::optional<bool> held = stream.renew(worker_, entryId_);
        lock.lock();
        // An empty optional does not equal false, so only a definite answer counts as a loss.
        // lost_ runs on this thread with the mutex held: it must not destroy the keeper, whose
        // destructor needs both.
        if (held == false && !stopping_) {
            lost_();
            return;
        }
    }
}

PoolWorker::PoolWorker(PoolWorkerSettings settings, Photogrammetry::SessionFactory &engine, QObject *parent)
    : QObject(parent), settings_(std::move(settings)), engine_(engine), redis_(settings_.queue, kRedisTimeout),
      stream_(redis_)
{
}

// A job in progress is not acknowledged here and stays with the queue. The poll that end queues
// never runs, as its timer is bound to this object.
PoolWorker::~PoolWorker()
{
    end();
}

void PoolWorker::log(const QString &line) const
{
    std::printf("%s: %s\n", qPrintable(settings_.name), qPrintable(line));
    std::fflush(stdout);
}

void PoolWorker::start()
{
    log(QStringLiteral("waiting for jobs in %1 for %2").arg(settings_.queue.toString(), settings_.service.toString()));
    QTimer::singleShot(0, this, [this] { poll(); });
}

QString PoolWorker::jobFolder() const
{
    return QDir(settings_.workFolder).filePath(job_->codeId);
}

QNetworkRequest PoolWorker::serviceRequest(const QString &path) const
{
    QNetworkRequest request(settings_.service.resolved(QUrl(path)));
    request.setRawHeader("Authorization", "Bearer " + settings_.token);
    // The timeout is at least 10 s: a service wait of 0 still gives a request 10000 ms, while the
    // default gives 60000.
    request.setTransferTimeout(int(std::max<qint64>(settings_.serviceWait.count(), 10000)));
    return request;
}

// Blocks the event loop for the length of one call to the queue, then returns to it, so that other
// events are handled between two asks.
void PoolWorker::poll()
{
    bool reachable = false;
    const auto job = stream_.next(settings_.name, settings_.lease, kPollWait, &reachable);
    // Only a change is logged, so a long outage gives one line and not one for each poll.
    if (reachable != queueReachable_) {
        log(reachable ? QStringLiteral("the queue answers again")
                      : QStringLiteral("cannot reach the queue (%1); trying again").arg(stream_.errorString()));
        queueReachable_ = reachable;
    }
    if (!job) {
        // With Redis reachable, the call above has already done the waiting; without it the timer
        // paces the retries at one second.
        QTimer::singleShot(reachable ? 0 : int(kPollWait.count()), this, [this] { poll(); });
        return;
    }
    begin(*job);
}

void PoolWorker::begin(const StreamJob &job)
{
    // Whoever reaches Redis can add a job: its code becomes a folder name only once it is
    // a code id ("../x" would have that folder emptied).
    if (!CodeStore::isCodeId(job.codeId)) {
        log(QStringLiteral("a job for \"%1\", which is not a code, is dropped").arg(job.codeId.left(40)));
        stream_.fail(job, QStringLiteral("not a code"));
        QTimer::singleShot(0, this, [this] { poll(); });
        return;
    }
    // Set before anything else, since jobFolder, leave and the later steps read the job from here.
    job_ = job;
    log(QStringLiteral("modeling %1 (attempt %2)").arg(job.codeId).arg(job.attempt));
    QDir(jobFolder()).removeRecursively();
    if (!QDir().mkpath(jobFolder()))
        return leave(QStringLiteral("cannot create the work folder %1").arg(jobFolder()));
    // Renewing at a third of the lease, every 10 s for 30 s, leaves room for a failed renewal
    // before it runs out. The callback comes on the keeper's thread and is queued to this one: end
    // destroys the keeper, and a thread cannot join itself.
    lease_ = std::make_unique<LeaseKeeper>(settings_.queue, settings_.name, job.entryId, settings_.lease / 3, [this] {
        QMetaObject::invokeMethod(this, [this] {
            if (!job_)
                return;
            log(QStringLiteral("modeling %1: the lease ran out and another worker has the job").arg(job_->codeId));
            end();
        }, Qt::QueuedConnection);
    });
    serviceDeadline_ = QDeadlineTimer(settings_.serviceWait);
    fetchTake();
}

void PoolWorker::fetchTake()
{
    // A retry comes through here again; truncating drops what an earlier try had written.
    file_ = std::make_unique<QFile>(QDir(jobFolder()).filePath(QStringLiteral("take.mov")));
    if (!file_->open(QIODevice::WriteOnly | QIODevice::Truncate))
        return leave(QStringLiteral("cannot write the take into %1").arg(jobFolder()));
    QNetworkReply *reply = network_.get(serviceRequest(QStringLiteral("modeling/%1/take").arg(job_->codeId)));
    reply_ = reply;
    // Written as it arrives: a take is never whole in memory.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        // The body of any other status is left unread, to be quoted in the reason once the reply
        // finishes.
        if (file_ && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            file_->write(reply->readAll());
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        // end clears reply_ before it aborts, so a reply given up there does nothing more.
        if (reply != reply_)
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 200 && reply->error() == QNetworkReply::NoError) {
            // Takes what readyRead has not delivered; the reset then flushes and closes the file
            // before the engine gets its path.
            file_->write(reply->readAll());
            file_.reset();
            return model();
        }
        const QString why = status ? QStringLiteral("the service answered %1: %2").arg(status).arg(QString::fromUtf8(reply->readAll()))
                                   : reply->errorString();
        // Another try would send the same token, so the job is left at once without using up the
        // wait.
        if (status == 403)
            return leave(QStringLiteral("the service refused the worker: ") + why);
        retryOrLeave(QStringLiteral("cannot fetch the take from the service: ") + why, [this] { fetchTake(); });
    });
}

void PoolWorker::model()
{
    ModelingJobSettings settings{QDir(jobFolder()).filePath(QStringLiteral("take.mov")),
                                 QDir(jobFolder()).filePath(QStringLiteral("work")), job_->frames, job_->objectHeightCm};
    modeling_ = std::make_unique<ModelingJob>(settings, engine_);
    connect(modeling_.get(), &ModelingJob::progressed, this, [this](const QString &stage, double fraction) {
        stream_.progress(job_->codeId, stage, fraction);
    });
    connect(modeling_.get(), &ModelingJob::finished, this, [this](QJsonObject result) {
        if (result.contains(QStringLiteral("error"))) {
            // The take itself cannot be modelled: running it again would end the same way.
            const QString reason = result.value(QStringLiteral("error")).toString();
            log(QStringLiteral("modeling %1: failed: %2").arg(job_->codeId, reason));
            stream_.fail(*job_, reason);
            return end();
        }
        stream_.stamp(job_->codeId, "builtAt");
        rusage usage{};
        // On Linux ru_maxrss counts units of 1024 bytes, so 2048 becomes 2097152. It is the peak
        // of the whole process since it started, not of this job alone.
        if (getrusage(RUSAGE_SELF, &usage) == 0)
            result.insert(QStringLiteral("peakMemoryBytes"), qint64(usage.ru_maxrss) * 1024);
        // A fresh wait for the upload: the one set in begin may well have run out while the engine
        // worked.
        serviceDeadline_ = QDeadlineTimer(settings_.serviceWait);
        returnModel(result);
    });
    modeling_->start();
}

// Each try opens the file anew and so sends it from the start. The path comes from modeling_,
// which is therefore kept until end.
void PoolWorker::returnModel(const QJsonObject &figures)
{
    file_ = std::make_unique<QFile>(modeling_->modelPath());
    if (!file_->open(QIODevice::ReadOnly))
        return leave(QStringLiteral("cannot read the model it built"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("frames"), QString::number(figures.value(QStringLiteral("frames")).toInt()));
    query.addQueryItem(QStringLiteral("peakMemoryBytes"),
                       QString::number(figures.value(QStringLiteral("peakMemoryBytes")).toInteger()));
    query.addQueryItem(QStringLiteral("worker"), settings_.name);
    // Both values go into one arg call, which substitutes them in a single pass; chained calls
    // could take percent codes in the query for placeholders.
    QNetworkRequest request = serviceRequest(QStringLiteral("modeling/%1/model?%2").arg(job_->codeId, query.toString(QUrl::FullyEncoded)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("model/vnd.usdz+zip"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, file_->size());
    // Sent from the file as the connection takes it.
    QNetworkReply *reply = network_.put(request, file_.get());
    reply_ = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, figures] {
        reply->deleteLater();
        if (reply != reply_)
            return;
        file_.reset();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString body = QString::fromUtf8(reply->readAll());
        // A model that was already stored counts as success too, so returning the same job twice
        // still acknowledges it.
        if (status == 200) {
            log(QStringLiteral("modeling %1: model %2 by %3").arg(job_->codeId, body == QLatin1String("Stored") ? QStringLiteral("stored") : QStringLiteral("was already stored"), settings_.name));
            stream_.acknowledge(job_->entryId);
            stream_.stamp(job_->codeId, "endedAt");
            return end();
        }
        const QString why = status ? QStringLiteral("the service answered %1: %2").arg(status).arg(body) : reply->errorString();
        if (status == 409) { // the job ended meanwhile
            stream_.acknowledge(job_->entryId);
            return end();
        }
        // The service turned down the model itself, so the job is ended as failed instead of being
        // sent again.
        if (status == 400) {
            stream_.fail(*job_, QStringLiteral("the service refused the model: ") + body);
            return end();
        }
        if (status == 403)
            return leave(QStringLiteral("the service refused the worker: ") + why);
        retryOrLeave(QStringLiteral("cannot return the model to the service: ") + why, [this, figures] { returnModel(figures); });
    });
}

// The deadline is tested before the pause, so a last try may start up to 500 ms after it; with a
// service wait of 0 the first failure already leaves the job.
void PoolWorker::retryOrLeave(const QString &reason, const std::function<void()> &again)
{
    if (serviceDeadline_.hasExpired())
        return leave(reason);
    // end does not cancel this timer. The entry id, copied now, keeps a late retry from acting on
    // a different job that has begun since.
    QTimer::singleShot(kServiceRetryMs, this, [this, again, entry = job_->entryId] {
        if (job_ && job_->entryId == entry)
            again();
    });
}

void PoolWorker::leave(const QString &reason)
{
    log(QStringLiteral("modeling %1: left to the queue: %2").arg(job_->codeId, reason));
    // Not acknowledged: once the lease runs out the job goes to the next worker that asks.
    stream_.setTrouble(job_->codeId, reason);
    end();
}

// Can be called in any state; without a job it queues no poll, so a second call does not start a
// second polling chain.
void PoolWorker::end()
{
    lease_.reset();
    if (reply_) {
        QNetworkReply *reply = reply_;
        // abort emits finished before it returns, so the pointer is cleared first to make that
        // handler ignore the reply. The file goes only afterwards, as an upload may still be
        // reading from it.
        reply_ = nullptr;
        reply->abort();
    }
    file_.reset();
    // end may be running inside a signal of this very object, so its deletion waits for the event
    // loop.
    if (modeling_)
        modeling_.release()->deleteLater();
    // Must come before job_ is reset, because jobFolder reads the code from it.
    if (job_)
        QDir(jobFolder()).removeRecursively();
    const bool hadJob = job_.has_value();
    job_.reset();
    if (hadJob)
        QTimer::singleShot(0, this, [this] { poll(); });
}
