// Runs the chunk uploader against an in-process peer on the manual clock under seeded
// fault schedules and checks what must hold whatever the network does:
//   at most ten requests in flight; no chunk sent more than three times; exactly one
//   outcome; a take reported complete with nothing abandoned is byte-identical at the
//   peer; no crash.
// Usage: fault-schedules [--count N] [--first-seed S] | --replay SEED [--verbose]
#include "CameraManager.h"
#include "ClockPump.h"
#include "Console.h"
#include "FaultSchedule.h"
#include "Multipart.h"
#include "Scheduler.h"
#include "ScriptedPeer.h"
#include "UploadOutcomes.h"
#include "SimulatedCamera.h"
#include "TestServices.h"

#include <QCommandLineParser>
#include <QNetworkReply>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
const QString appKey = QStringLiteral("APPKEY000001");

// The seed being run, for the crash report: formatted before the run, written by the
// signal handler with async-signal-safe calls only.
char crashLine[96] = "fault schedules: crashed\n";

void reportCrash(int signal)
{
    [[maybe_unused]] const auto written = write(STDERR_FILENO, crashLine, strlen(crashLine));
    // With the default action back in place, raising the signal again ends the process by that
    // same signal, so whoever started it sees a crash and not a normal exit.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// What a sound service does with chunks: keeps each one (a resent chunk must carry the
// same bytes) and answers with the code image address once all are in.
class ChunkStore {
public:
    explicit ChunkStore(QUrl base) : base_(std::move(base)) {}

    struct Received {
        int index = -1;
        PeerAnswer normal;
    };

    // Stores the chunk and works out the reply for a run without faults; the caller then decides
    // whether the client gets that reply. A body that does not parse stores nothing and keeps
    // index -1, so all such requests share one attempt count in run().
    Received receive(const HttpRequest &request)
    {
        QList<MultipartPart> parts;
        QString error;
        Received received;
        if (!parseMultipart(request.body, multipartBoundary(request.header("content-type")), parts, error)) {
            problems << QStringLiteral("malformed chunk request: ") + error;
            received.normal = PeerAnswer::text(400, "Error: malformed chunk");
            return received;
        }
        // The values are views that own no bytes; toByteArray() below makes the copies that
        // outlive this call.
        QHash<QByteArray, QByteArrayView> fields;
        for (const MultipartPart &part : parts)
            fields.insert(part.name, part.data);
        const int index = fields.value("chunkIndex").toByteArray().toInt();
        total_ = fields.value("totalChunks").toByteArray().toInt();
        const QByteArray data = fields.value("chunk").toByteArray();
        if (chunks_.contains(index) && chunks_.value(index) != data)
            problems << QStringLiteral("chunk %1 was sent again with other bytes").arg(index);
        // A resend replaces its own entry, so size() counts distinct chunks: with a total of 3,
        // indexes 0, 2, 2 give 2 and the take is still incomplete.
        chunks_.insert(index, data);
        received.index = index;
        // Once all chunks are in, a resend of any of them gets the address again, so a client that
        // lost the final reply can still obtain it.
        received.normal = chunks_.size() == total_
                              ? PeerAnswer::text(200, base_.toString().toUtf8() + "abcdefghij/ar?default=1&size=1000")
                              : PeerAnswer::text(200, QStringLiteral("Chunk %1 of %2 received").arg(index).arg(total_).toUtf8());
        return received;
    }

    // Joins the chunks in index order, whatever order they came in. A missing chunk adds nothing,
    // so a gap shows only as a shorter result; complete() tells the two cases apart.
    QByteArray reassembled() const
    {
        QByteArray all;
        for (int i = 0; i < total_; ++i)
            all += chunks_.value(i);
        return all;
    }
    // Before the first chunk both numbers are 0, and the first test keeps that from counting as
    // complete.
    bool complete() const { return total_ > 0 && chunks_.size() == total_; }

    QStringList problems;

private:
    QUrl base_;
    int total_ = 0;
    QHash<int, QByteArray> chunks_;
};

// An empty broken list means that the schedule held; main() counts by that alone.
struct Verdict {
    QStringList broken; // the invariants that did not hold
    QString summary;
};

// Plays one schedule through a real CameraManager and judges it from three sides: the requests the
// client sent, the outcomes it published, and the bytes the peer kept. The clock, peer, store and
// manager are new for each call, so only the folder is shared between seeds.
Verdict run(const FaultSchedule &schedule, const QString &folder, bool verbose)
{
    ManualScheduler clock;
    CapturingConsole console(verbose ? std::make_shared<StdoutConsole>() : nullptr);
    SequenceUuidSource uuids;

    // The store needs the peer's address, which is read only after listen() succeeds. The request
    // handler therefore captures this empty pointer by reference, and it must be filled before the
    // upload starts.
    std::unique_ptr<ChunkStore> store;
    QHash<int, int> arrivalsOf;
    ScriptedPeer peer(
        clock,
        [&](const HttpRequest &request) {
            // The chunk is stored before its fault is looked up, so a chunk whose reply is then
            // dropped or replaced by an error is still kept, and its resend must carry the same
            // bytes.
            ChunkStore::Received received = store->receive(request);
            // Counts only requests that got as far as this handler. If chunk 4 is dropped on
            // arrival once and then resent, the resend is attempt 1 here while sends[4] is already
            // 2.
            const int attempt = ++arrivalsOf[received.index];
            const auto fault = schedule.faultFor(received.index, attempt);
            if (verbose && fault != FaultSchedule::Fault::none)
                std::printf("peer: chunk %d attempt %d: %s\n", received.index, attempt, qPrintable(FaultSchedule::name(fault)));
            return schedule.answer(fault, received.normal, received.index, attempt);
        },
        [&](const HttpRequest &, int arrival) {
            const bool drop = schedule.dropOnArrival(arrival);
            if (verbose && drop)
                std::printf("peer: arrival %d dropped before its body\n", arrival);
            return drop;
        });
    // A failed setup is returned as a broken invariant, so the seed counts as failed and is not
    // passed over.
    if (!peer.listen())
        return {{QStringLiteral("the peer cannot listen")}, {}};
    store = std::make_unique<ChunkStore>(peer.baseUrl());

    const QByteArray take = schedule.takeBytes();
    const QString takePath = QDir(folder).filePath(QStringLiteral("video_%1.mov").arg(schedule.seed()));
    {
        // The inner scope closes the file, and so flushes it, before the uploader opens it.
        QFile file(takePath);
        if (!file.open(QIODevice::WriteOnly) || file.write(take) != take.size())
            return {{QStringLiteral("cannot write the take")}, {}};
    }

    auto camera = std::make_unique<SimulatedCamera>(
        clock, [](QSize size) { return SimulatedCamera::standInFrame(size, 0); }, SimulatedCamera::Profile{});
    CameraManager manager(std::move(camera),
                          CameraManager::Services{clock, console, uuids, folder,
                                                  VideoUploadAccount{peer.baseUrl(), appKey, [] { return QString(); }}});

    QHash<int, int> sends;
    int sent = 0, finished = 0, maxInFlight = 0;
    // The watcher and both counters are connected before startUpload(), so the first request and
    // an early outcome are not missed.
    UploadOutcomes watched(&manager);
    const QStringList &outcomes = watched.outcomes();
    QObject::connect(&manager.uploader(), &ChunkUploader::chunkRequestSent, &manager, [&](int index) {
        ++sends[index];
        ++sent;
        // The number in flight can rise only on a send, so the peak is taken here: 12 sent and 3
        // finished make 9. Failed replies also emit finished and so leave the count.
        maxInFlight = std::max(maxInFlight, sent - finished);
    });
    QObject::connect(&manager.uploader().network(), &QNetworkAccessManager::finished, &manager, [&] { ++finished; });

    manager.startUpload(QUrl::fromLocalFile(takePath));

    // The run goes on until nothing is in flight after the first outcome (and a little
    // longer), so a second outcome shows.
    using namespace std::chrono;
    milliseconds outcomeAt{-1};
    // The second lambda folds bytes, requests and progress into one number that moves as the
    // upload does. Progress is scaled before the cast because a fraction would be cut to 0: 0.25
    // becomes 250000000.
    const milliseconds elapsed = pumpUntil(
        clock,
        [&](milliseconds now) {
            // Stamped once, at the first outcome; later ones do not extend the wait.
            if (!outcomes.isEmpty() && outcomeAt.count() < 0)
                outcomeAt = now;
            // An outcome at 42 s ends the run at 52 s at the earliest, and later if a request is
            // still open then.
            return outcomeAt.count() >= 0 && now - outcomeAt >= seconds(10) && sent == finished;
        },
        [&] { return peer.bytesMoved() + sent * 7 + finished * 13 + qint64(manager.uploadProgress() * 1e9); },
        hours(3));
    QFile::remove(takePath);

    Verdict verdict;
    if (maxInFlight > ChunkUploader::maxConcurrentUploads)
        verdict.broken << QStringLiteral("%1 requests in flight").arg(maxInFlight);
    // This counts sends as the client made them, including those the peer dropped unread.
    for (auto it = sends.cbegin(); it != sends.cend(); ++it)
        if (it.value() > 3)
            verdict.broken << QStringLiteral("chunk %1 sent %2 times").arg(it.key()).arg(it.value());
    if (outcomes.size() != 1)
        verdict.broken << (outcomes.isEmpty() ? QStringLiteral("no outcome after %1 s").arg(duration_cast<seconds>(elapsed).count())
                                              : QStringLiteral("%1 outcomes (%2)").arg(outcomes.size()).arg(outcomes.join(QLatin1String(", "))));
    const QStringList lines = console.lines();
    // Abandonment is recognised only by this piece of console text. It must stay in step with the
    // message printed, or abandoned stays false and the checks below judge the upload as if no
    // chunk had been given up.
    const bool abandoned = !lines.filter(QStringLiteral(" failed after 3 attempts.")).isEmpty();
    if (abandoned && outcomes.contains(QLatin1String("complete")))
        verdict.broken << QStringLiteral("a chunk was abandoned and the upload still reported complete");
    // value(0) is an empty string when there was no outcome, so that case skips the comparison and
    // is reported only once, above.
    if (outcomes.value(0) == QLatin1String("complete") && !abandoned && store->reassembled() != take)
        verdict.broken << (store->complete() ? QStringLiteral("the reassembled take differs")
                                             : QStringLiteral("reported complete while chunks are missing at the peer"));
    verdict.broken << store->problems;
    verdict.summary = QStringLiteral("%1 requests, max %2 in flight, outcome %3, %4 s on the clock")
                          .arg(sent)
                          .arg(maxInFlight)
                          .arg(outcomes.isEmpty() ? QStringLiteral("none") : outcomes.join(QLatin1Char('+')))
                          .arg(duration_cast<seconds>(elapsed).count());
    return verdict;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Seeded fault schedules against the chunk uploader."));
    parser.addHelpOption();
    const QCommandLineOption count(QStringLiteral("count"), QStringLiteral("Schedules to run."), QStringLiteral("N"), QStringLiteral("1000"));
    const QCommandLineOption first(QStringLiteral("first-seed"), QStringLiteral("Seed of the first schedule."), QStringLiteral("S"), QStringLiteral("1"));
    const QCommandLineOption replay(QStringLiteral("replay"), QStringLiteral("Run the schedule of one seed, telling what happens."), QStringLiteral("SEED"));
    const QCommandLineOption verbose(QStringLiteral("verbose"), QStringLiteral("Print every console line and fault."));
    parser.addOptions({count, first, replay, verbose});
    parser.process(app);

    QList<quint64> seeds;
    // A replayed seed takes precedence over the count and first seed. Otherwise the seeds are
    // consecutive: first seed 5 with count 3 runs 5, 6 and 7.
    if (parser.isSet(replay)) {
        seeds << parser.value(replay).toULongLong();
    } else {
        const quint64 from = parser.value(first).toULongLong();
        for (quint64 i = 0; i < parser.value(count).toULongLong(); ++i)
            seeds << from + i;
    }
    const bool tell = parser.isSet(verbose) || parser.isSet(replay);

    for (const int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
        std::signal(signal, reportCrash);

    QTemporaryDir folder;
    QStringList failures;
    int held = 0;
    for (const quint64 seed : seeds) {
        // Filled in before the schedule is built, so a crash in fromSeed() also names its seed.
        // The longest seed has 20 digits, which makes 70 characters and fits the buffer.
        std::snprintf(crashLine, sizeof crashLine, "fault schedules: crashed in the schedule of seed %llu\n",
                      static_cast<unsigned long long>(seed));
        const FaultSchedule schedule = FaultSchedule::fromSeed(seed);
        if (tell)
            std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), qPrintable(schedule.describe()));
        const Verdict verdict = run(schedule, folder.path(), tell);
        if (tell)
            std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), qPrintable(verdict.summary));
        if (verdict.broken.isEmpty()) {
            ++held;
        } else {
            failures << QString::number(seed);
            std::printf("fault schedules: seed %llu broke: %s [%s; %s]\n", static_cast<unsigned long long>(seed),
                        qPrintable(verdict.broken.join(QLatin1String("; "))), qPrintable(schedule.describe()),
                        qPrintable(verdict.summary));
        }
        // A process ended by a signal loses what stdio still buffers, so each seed's lines are
        // pushed out before the next one starts.
        std::fflush(stdout);
    }
    std::printf("fault schedules: %lld cases run, %d held all invariants, %lld failed%s%s\n", static_cast<long long>(seeds.size()), held,
                static_cast<long long>(failures.size()), failures.isEmpty() ? "" : "; seeds: ",
                qPrintable(failures.join(QLatin1Char(' '))));
    // One broken schedule is enough for a failing exit code; the seeds printed above can be given
    // to --replay one at a time.
    return failures.isEmpty() ? 0 : 1;
}
