/*
 * Runs model requests on one background thread and reports back through an output stream.
 * process() checks the requests and starts the thread; run() drives the engine there, turning its
 * stage callbacks into progress and a time estimate. The two sides meet only in Shared, whose
 * send() closes the stream after the first terminal output. Destroying a session raises the cancel
 * flag and does not block on a busy thread: ReconstructionWorkers, when given, takes the thread
 * over and waits for it.
 */
#include "ReconstructionSession.h"

#include "ReconstructionEngine.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <exception>

using namespace Photogrammetry;

namespace {

// Where each stage sits in a request's progress: the shared stages first, then the
// request's own. Weights follow measured runs of the standard capture.
struct StageSpan {
    ProcessingStage stage;
    double begin, end;
};
// Each span begins where the one before it ends, so progress neither jumps nor falls back when the
// stage changes.
constexpr StageSpan kSpans[] = {
    {ProcessingStage::PreProcessing, 0.00, 0.15},        {ProcessingStage::ImageAlignment, 0.15, 0.18},
    {ProcessingStage::PointCloudGeneration, 0.18, 0.50}, {ProcessingStage::MeshGeneration, 0.50, 0.60},
    {ProcessingStage::Optimization, 0.60, 0.70},          {ProcessingStage::TextureMapping, 0.70, 1.00},
};
// Must equal the end of the MeshGeneration span: the work up to there is done once, however many
// requests there are.
constexpr double kSharedPart = 0.60;

// Maps a stage's own fraction into its span: ImageAlignment half done gives 0.15 + 0.03 * 0.5 =
// 0.165. Out-of-range fractions are clamped, and a stage without a span gives 0.
double requestFraction(ProcessingStage stage, double fraction)
{
    for (const auto &span : kSpans)
        if (span.stage == stage)
            return span.begin + (span.end - span.begin) * std::clamp(fraction, 0.0, 1.0);
    return 0;
}

} // namespace

// Held by shared_ptr from both the session and the worker's lambda, so a worker still winding down
// can use it after the session is gone.
struct ReconstructionSession::Shared {
    QMutex mutex;
    OutputStream stream;
    bool terminal = false; // processingComplete or processingCancelled sent
    // Set once by process() and not cleared, so a session takes a single batch of requests.
    bool processing = false;
    // Atomic because the worker polls it without taking the mutex.
    std::atomic<bool> cancelled{false};

    // The terminal check and the push share one lock, so when cancel() races the worker's
    // completion only the first terminal output gets through, and nothing follows it.
    void send(Output output)
    {
        QMutexLocker lock(&mutex);
        if (terminal)
            return;
        const bool last = output.kind == Output::Kind::ProcessingComplete || output.kind == Output::Kind::ProcessingCancelled;
        stream.push(std::move(output));
        if (last) {
            terminal = true;
            stream.finish();
        }
    }
};

// Blocks until each adopted thread has ended, since destroying a running QThread aborts the
// program. The session raised its cancel flag before handing the thread over, which keeps the wait
// short.
ReconstructionWorkers::~ReconstructionWorkers()
{
    QMutexLocker lock(&mutex_);
    for (QThread *worker : workers_) {
        worker->wait();
        delete worker;
    }
}

void ReconstructionWorkers::adopt(QThread *worker)
{
    {
        QMutexLocker lock(&mutex_);
        workers_.push_back(worker);
    }
    // Queued to this object's thread: the worker is deleted there once it has stopped.
    connect(worker, &QThread::finished, this, [this, worker] { release(worker); }, Qt::QueuedConnection);
    // It may have stopped before the connection was made.
    if (worker->isFinished())
        QMetaObject::invokeMethod(this, [this, worker] { release(worker); }, Qt::QueuedConnection);
}

void ReconstructionWorkers::release(QThread *worker)
{
    {
        QMutexLocker lock(&mutex_);
        const auto found = std::find(workers_.begin(), workers_.end(), worker);
        // A worker that finishes during adopt() can have two releases queued; the second finds it
        // gone from the list and must not touch the deleted pointer.
        if (found == workers_.end())
            return;
        workers_.erase(found);
    }
    // Done outside the lock, so adopt() and running() are not held up while the thread winds down.
    worker->wait();
    delete worker;
}

int ReconstructionWorkers::running() const
{
    QMutexLocker lock(&mutex_);
    return int(workers_.size());
}

ReconstructionSession::ReconstructionSession(const QString &imagesFolder, const Configuration &configuration,
                                             std::shared_ptr<ReconstructionWorkers> retired, Logger logger)
    : imagesFolder_(imagesFolder), configuration_(configuration), logger_(std::move(logger)),
      shared_(std::make_shared<Shared>()), retired_(std::move(retired))
{
    const QFileInfo info(imagesFolder);
    if (imagesFolder.isEmpty() || !info.exists())
        throw Error("The images folder does not exist.");
    // On Unix a folder needs execute permission before the files in it can be opened, hence the
    // third test.
    if (!info.isDir() || !info.isReadable() || !info.isExecutable())
        throw Error("The images folder cannot be read.");
}

ReconstructionSession::~ReconstructionSession()
{
    shared_->cancelled = true;
    if (!worker_)
        return;
    if (worker_->isFinished()) {
        worker_->wait();
        delete worker_;
    } else if (retired_) {
        retired_->adopt(worker_);
    } else {
        QObject::connect(worker_, &QThread::finished, worker_, &QObject::deleteLater);
    }
}

OutputStream ReconstructionSession::outputs()
{
    return shared_->stream;
}

// Accepts a file: URL or a plain absolute path and returns an empty string for anything else.
// Cleaning the path lets process() spot duplicates by comparing strings: /a/../b/m.usdz and
// /b/m.usdz come out the same.
QString ReconstructionSession::localModelPath(const QString &url)
{
    QString path;
    if (url.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl parsed(url);
        if (!parsed.isValid() || !parsed.isLocalFile())
            return {};
        path = parsed.toLocalFile();
    } else {
        path = url;
    }
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return {};
    return QDir::cleanPath(path);
}

void ReconstructionSession::process(const std::vector<Request> &requests)
{
    if (requests.empty())
        throw Error("No requests to process.");
    QStringList paths;
    // The whole batch is checked before any state changes, so one bad request throws with no
    // thread started and the session still usable.
    for (const Request &request : requests) {
        if (request.kind != Request::Kind::ModelFile)
            throw Error(QStringLiteral("Unsupported request: %1.").arg(request.description()).toStdString());
        const QString path = localModelPath(request.url);
        if (path.isEmpty())
            throw Error("The model file address is not a local file path.");
        const QFileInfo info(path);
        if (info.suffix().compare(QLatin1String("usdz"), Qt::CaseInsensitive) != 0)
            throw Error("The model file must be a .usdz file.");
        if (info.isDir())
            throw Error("The model file address names a folder.");
        const QFileInfo folder(info.absolutePath());
        if (!folder.isDir() || !folder.isWritable())
            throw Error("The model file's folder does not exist or cannot be written.");
        if (info.exists() && !info.isWritable())
            throw Error("The model file cannot be written.");
        if (paths.contains(path))
            throw Error("Two requests for the same model file.");
        paths << path;
    }
    {
        QMutexLocker lock(&shared_->mutex);
        if (shared_->terminal)
            throw Error("The session has ended.");
        if (shared_->processing)
            throw Error("The session is already processing.");
        shared_->processing = true;
    }
    // The lambda captures copies and not `this`, because the thread may outlive the session.
    worker_ = QThread::create(
        [folder = imagesFolder_, configuration = configuration_, shared = shared_, requests, logger = logger_] {
            run(folder, configuration, shared, requests, logger);
        });
    worker_->setObjectName(QStringLiteral("reconstruction"));
    worker_->start(QThread::LowPriority);
}

void ReconstructionSession::cancel()
{
    shared_->cancelled = true;
    // Reported at once: the worker notices the flag at its next step and its later
    // outputs are dropped.
    shared_->send(Output{Output::Kind::ProcessingCancelled, {}, 0, {}, {}});
}

void ReconstructionSession::run(const QString &imagesFolder, const Configuration &configuration,
                                const std::shared_ptr<Shared> &shared, std::vector<Request> requests,
                                const Logger &logger)
{
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // In units of one full request: two requests make 0.6 + 0.4 * 2 = 1.4, as the shared stages
    // run once.
    const double totalWork = kSharedPart + (1.0 - kSharedPart) * double(requests.size());
    int current = -1; // the request being written; -1 during the shared stages
    std::vector<double> fractions(requests.size(), 0.0);
    std::optional<ProcessingStage> lastStage;
    auto lastSent = started - std::chrono::seconds(1);

    // Called by the engine on the worker thread. Fractions are updated even when the throttle
    // below suppresses the output.
    auto report = [&](ProcessingStage stage, double fraction) {
        const double value = requestFraction(stage, fraction);
        double done = 0;
        for (size_t i = 0; i < requests.size(); ++i) {
            // During the shared stages all requests advance together; afterwards only the one
            // being written does. The maximum keeps a bar from moving backwards.
            if (current < 0 || int(i) == current)
                fractions[i] = std::max(fractions[i], value);
            // Only the first request counts the shared part. With the first at 1.0 and the second
            // at 0.7, done is 1.0 + 0.1 = 1.1 of 1.4.
            done += i == 0 ? fractions[i] : std::max(0.0, fractions[i] - kSharedPart);
        }
        const auto now = Clock::now();
        const bool stageChanged = stage != lastStage;
        // At most one report per 50 ms, except that a new stage or a finished one is let through.
        if (!stageChanged && fraction < 1.0 && now - lastSent < std::chrono::milliseconds(50))
            return;
        lastStage = stage;
        lastSent = now;
        // Remaining time from the pace so far, once there is enough of it to go by.
        ProgressInfo info{std::nullopt, stage};
        const double elapsed = std::chrono::duration<double>(now - started).count();
        // The threshold also keeps `done` above zero for the division. With 1.1 of 1.4 done after
        // 110 s, the estimate is 110 * 0.3 / 1.1 = 30 s.
        if (done / totalWork >= 0.03 && elapsed > 0.05)
            info.estimatedRemainingTime = elapsed * (totalWork - done) / done;
        for (size_t i = 0; i < requests.size(); ++i) {
            if (current >= 0 && int(i) != current)
                continue;
            shared->send(Output{Output::Kind::RequestProgress, requests[i], fractions[i], {}, {}});
            shared->send(Output{Output::Kind::RequestProgressInfo, requests[i], 0, info, {}});
        }
    };
    auto cancelled = [&shared] { return shared->cancelled.load(); };
    auto fail = [&](const Request &request, const QString &message) {
        shared->send(Output{Output::Kind::RequestError, request, 0, {}, message});
    };

    try {
        ReconstructionEngine::Options options;
        options.objectHeightMetres = configuration.objectHeightMetres;
        options.camerasFolder = configuration.camerasDirectory;
        options.masksFolder = configuration.masksDirectory;
        options.userMasksFolder = configuration.userMasksDirectory;
        options.log = [logger](const QString &line) { logger.notice(QStringLiteral("%{public}s"), {line}); };
        ReconstructionEngine engine(imagesFolder, configuration.checkpointDirectory, report, cancelled, options);
        QString error;
        if (!engine.prepare(&error)) {
            // Cancellation is not an error: cancel() sends the terminal output itself, so the
            // worker leaves quietly.
            if (cancelled())
                return;
            for (const Request &request : requests)
                fail(request, error);
            shared->send(Output{Output::Kind::ProcessingComplete, {}, 0, {}, {}});
            return;
        }
        for (size_t i = 0; i < requests.size(); ++i) {
            current = int(i);
            const bool written = engine.writeModel(localModelPath(requests[i].url), requests[i].detail, &error);
            // Tested before `written`, so a write cut short by cancelling is not reported as a
            // failed request.
            if (cancelled())
                return;
            if (!written) {
                fail(requests[i], error);
                // A failed request does not stop the ones after it; the prepared surface serves
                // them too.
                continue;
            }
            shared->send(Output{Output::Kind::RequestProgress, requests[i], 1.0, {}, {}});
            shared->send(Output{Output::Kind::RequestComplete, requests[i], 0, {}, {}});
        }
    } catch (const std::exception &e) {
        for (const Request &request : requests)
            fail(request, QStringLiteral("Reconstruction failed: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        for (const Request &request : requests)
            fail(request, QStringLiteral("Reconstruction failed."));
    }
    // Also reached after an exception, so readers of the stream still see it end. It must come
    // last, since send() drops whatever follows.
    shared->send(Output{Output::Kind::ProcessingComplete, {}, 0, {}, {}});
}

// Sessions made here share the factory's `retired_`, which collects the threads they leave
// running.
std::unique_ptr<Session> ReconstructionSessionFactory::create(const QString &imagesFolder, const Configuration &configuration)
{
    return std::make_unique<ReconstructionSession>(imagesFolder, configuration, retired_, logger_);
}
