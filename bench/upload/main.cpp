// Upload benchmark: a 100 MiB take sent in 5 MiB chunks, ten at a time, by CameraManager
// and by curl with the same requests, to elomir-devservice on loopback.
#include "CameraManager.h"
#include "ChunkUploader.h"
#include "ChunkRequestBody.h"
#include "DevServiceProcess.h"
#include "EventWait.h"
#include "Console.h"
#include "Scheduler.h"
#include "SimulatedCamera.h"
#include "UuidSource.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {
// The service is started with this key, and both the uploader's account and curl's accountId field
// carry it.
const QString appKey = QStringLiteral("BENCHKEY0001");

// Takes the first line of the process status that starts with the field, cuts the field off and
// reads the number before the unit: "VmRSS:   20480 kB" gives 20480. Pass the colon with the name.
// A file that can't be opened or a missing field gives -1.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Read in one go because files under /proc report a size of zero, which makes size-based end
    // checks unreliable.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    return -1;
}

class SilentConsole final : public Console {
public:
    void writeLine(const QString &line) override
    {
        // Server responses are dropped so that they don't flood the report; other lines are
        // indented beneath it.
        if (!line.startsWith(QLatin1String("Server response: ")))
            std::printf("  %s\n", qPrintable(line));
    }
};

// The body of one chunk request, as the uploader frames it (fields in a fixed order here).
QByteArray chunkBody(const QByteArray &boundary, const QString &fileName, const QByteArray &chunk, qint64 videoId, int index,
                     int total)
{
    const QByteArray crlf("\r\n");
    QByteArray body = "--" + boundary + crlf;
    body += "Content-Disposition: form-data; name=\"chunk\"; filename=\"" + fileName.toUtf8() + "\"" + crlf;
    // The empty line ends the part's headers, and the chunk follows as raw bytes. The line break
    // after it belongs to the next delimiter, not to the data.
    body += "Content-Type: video/mp4" + crlf + crlf + chunk + crlf;
    // videoId and videoid are separate fields that differ in case and carry the same number.
    const QList<std::pair<QByteArray, QByteArray>> fields{
        {"videoId", QByteArray::number(videoId)},
        {"chunkIndex", QByteArray::number(index)},
        {"totalChunks", QByteArray::number(total)},
        {"fileName", ChunkUploader::percentEncodedFileName(fileName).toUtf8()},
        {"videoid", QByteArray::number(videoId)},
        {"accountId", appKey.toUtf8()}};
    for (const auto &[name, value] : fields)
        body += "--" + boundary + crlf + "Content-Disposition: form-data; name=\"" + name + "\"" + crlf + crlf + value + crlf;
    // The two trailing dashes mark the end of the whole body; without them the last field would
    // look unfinished to a parser.
    body += "--" + boundary + "--" + crlf;
    return body;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 takeSize = 100ll * 1024 * 1024;
    // Holds the take, the service's data, the curl bodies and the curl configuration, and is
    // deleted with its contents when main returns.
    QTemporaryDir work;
    const QString takePath = QDir(work.path()).filePath(QStringLiteral("video_BENCH-0001.mov"));
    {
        // The inner scope closes the file, so that the whole take is on disk before anything reads
        // it.
        QFile take(takePath);
        take.open(QIODevice::WriteOnly);
        // May start uninitialized because every round overwrites all of it: 1 MiB is 262144 random
        // 32-bit values, and 100 rounds make the take.
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 written = 0; written < takeSize; written += block.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            take.write(block);
        }
    }

    QProcess service;
    // Filled in by startDevService. Port 0 leaves the choice of a free port to the system, so the
    // address isn't known beforehand.
    QUrl baseUrl;
    // Only the upload is measured: no modeling of the (random) take.
    if (!startDevService(service,
                         {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"),
                          QDir(work.path()).filePath(QStringLiteral("service")), QStringLiteral("--app-key"), appKey,
                          QStringLiteral("--slots"), QStringLiteral("8"), QStringLiteral("--modeling"), QStringLiteral("off")},
                         &baseUrl)) {
        std::fprintf(stderr, "upload-benchmark: cannot start elomir-devservice\n");
        return 1;
    }
    // The service's access log: read as it comes (so its pipe never fills), and counted.
    // A chunk the service answered with 200 is one it stored and acknowledged.
    int acknowledgedChunks = 0;
    // Cleared once the uploader is done, so that the 200s answered to curl don't add to the
    // uploader's count.
    bool countingAcknowledgements = true;
    QByteArray logRest;
    QObject::connect(&service, &QProcess::readyReadStandardOutput, &service, [&] {
        logRest += service.readAllStandardOutput();
        // Output arrives in arbitrary pieces, so lines are counted up to the last line break and
        // the rest waits for the next read. "POST a\nPOS" handles "POST a" and keeps "POS".
        const qsizetype end = logRest.lastIndexOf('\n');
        if (end < 0)
            return;
        for (const QByteArray &line : logRest.left(end).split('\n'))
            if (countingAcknowledgements && line.startsWith("POST /up/uploadobjectcaptureapp.php 200 "))
                ++acknowledgedChunks;
        logRest.remove(0, end + 1);
    });
    std::printf("Take: %lld MiB, service at %s\n", takeSize >> 20, qPrintable(baseUrl.toString()));

    // The uploader.
    const qint64 rssBefore = statusKiB("VmRSS:");
    // The scheduler, console and UUID source are declared before the manager that is given them,
    // so they are destroyed after it.
    RealScheduler scheduler;
    SilentConsole console;
    RandomUuidSource uuids;
    auto camera = std::make_unique<SimulatedCamera>(scheduler, [](QSize size) { return SimulatedCamera::standInFrame(size, 0); },
                                                    SimulatedCamera::Profile{});
    CameraManager manager(std::move(camera),
                          CameraManager::Services{scheduler, console, uuids, work.path(),
                                                  VideoUploadAccount{baseUrl, appKey, [] { return QString(); }}});
    QElapsedTimer clock;
    clock.start();
    manager.startUpload(QUrl::fromLocalFile(takePath));
    // Failure and a missing slot end the wait as well; waiting for completion alone would hang on
    // either.
    waitUntil([&] {
        return manager.uploadCompleted() || manager.showUploadFailedAlert() || manager.showNoSlotAvailableAlert();
    });
    const double managerSeconds = clock.nsecsElapsed() / 1e9;
    // VmHWM is the highest resident size since the process started. It has to be read before the
    // curl bodies are built below, as they are made in this same process and could raise it.
    const qint64 peakKiB = statusKiB("VmHWM:");
    const int chunks = manager.totalChunks();
    // The service's log of the uploader's requests, to its last line.
    for (QDeadlineTimer patience(2000); acknowledgedChunks < chunks && !patience.hasExpired();)
        service.waitForReadyRead(100);
    countingAcknowledgements = false;
    // The count is of log lines with a 200, so a chunk answered twice counts twice; hence "at
    // least". With 20 chunks, 20 lines are needed as well as the manager's own completion.
    const bool allAcknowledged = manager.uploadCompleted() && acknowledgedChunks >= chunks;

    // curl with the same requests: bodies written to files first, outside the timing.
    QStringList config;
    const qint64 videoId = scheduler.now().toSecsSinceEpoch() + 1;
    {
        QFile take(takePath);
        take.open(QIODevice::ReadOnly);
        for (int index = 0; index < chunks; ++index) {
            // A fresh UUID for each body makes it practically impossible for the delimiter to
            // occur in the random data. The same text must go into the Content-Type header below.
            const QByteArray boundary = UuidSource::text(uuids.next()).toUtf8();
            // Successive reads continue where the last one stopped, so the index matches the
            // chunk's place in the take.
            const QByteArray body = chunkBody(boundary, QFileInfo(takePath).fileName(), take.read(ChunkUploader::chunkSize), videoId,
                                              index, chunks);
            const QString bodyPath = QDir(work.path()).filePath(QStringLiteral("body-%1").arg(index));
            QFile out(bodyPath);
            out.open(QIODevice::WriteOnly);
            out.write(body);
            // The path is appended directly, so the base address has to end in a slash. The empty
            // Expect header stops curl from waiting for a "100 Continue" before large bodies,
            // data-binary sends the file unaltered, and "next" gives the following request its own
            // options.
            config << QStringLiteral("url = \"%1up/uploadobjectcaptureapp.php\"").arg(baseUrl.toString())
                   << QStringLiteral("header = \"Content-Type: multipart/form-data; boundary=%1\"").arg(QString::fromUtf8(boundary))
                   << QStringLiteral("header = \"Expect:\"") << QStringLiteral("data-binary = \"@%1\"").arg(bodyPath)
                   << QStringLiteral("output = \"/dev/null\"") << QStringLiteral("silent")
                   << QStringLiteral("next");
        }
    }
    config.removeLast(); // no empty request after the last one
    const QString configPath = QDir(work.path()).filePath(QStringLiteral("curl.config"));
    {
        QFile out(configPath);
        out.open(QIODevice::WriteOnly);
        out.write(config.join('\n').toUtf8() + '\n');
    }
    QProcess curl;
    // Restarted before the launch, so curl's time includes starting its process.
    clock.restart();
    curl.start(QStringLiteral("curl"), {QStringLiteral("--parallel"), QStringLiteral("--parallel-immediate"), QStringLiteral("--parallel-max"),
                                        QStringLiteral("10"), QStringLiteral("--config"), configPath});
    while (!curl.waitForFinished(100))
        QCoreApplication::processEvents(); // keep the service's log pipe drained
    const double curlSeconds = clock.nsecsElapsed() / 1e9;

    // The service gets up to five seconds to exit before the folder holding its data is removed.
    service.terminate();
    service.waitForFinished(5000);

    // Above 1 the uploader is slower: 2.2 s against curl's 2.0 s gives 1.10, just within the goal.
    const double ratio = managerSeconds / curlSeconds;
    const double peakMiB = peakKiB / 1024.0;
    // The take's size plus 64 MiB: 100 + 64 = 164 MiB.
    const double budgetMiB = takeSize / 1048576.0 + 64;
    std::printf("CameraManager upload: %.3f s (%d chunks; acknowledged by the service: %d, all: %s)\n", managerSeconds, chunks,
                acknowledgedChunks, allAcknowledged ? "yes" : "no");
    std::printf("curl --parallel-max 10: %.3f s (exit %d)\n", curlSeconds, curl.exitCode());
    std::printf("Ratio uploader/curl: %.2f (goal at most 1.10)\n", ratio);
    std::printf("Uploader peak memory: %.1f MiB (resident before the upload %.1f MiB; goal at most %.0f MiB)\n", peakMiB,
                rssBefore / 1024.0, budgetMiB);
    // The goals are printed, not enforced: a slow or failed upload still ends with 0.
    return 0;
}
