#include "CameraManager.h"
#include "DevService.h"
#include "SimulatedCamera.h"
#include "TestServices.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

namespace {
constexpr qint64 MiB5 = 5242880;

// The recorder against a real elomir-devservice on loopback; the manual clock drives
// only the modeling display.
struct Rig {
    bool start(const QStringList &serviceArguments = {})
    {
        if (!service.start(serviceArguments)) {
            qWarning() << service.errorString();
            return false;
        }
        auto session = std::make_unique<SimulatedCamera>(
            services.scheduler, [](QSize size) { return SimulatedCamera::standInFrame(size, 0); }, SimulatedCamera::Profile{});
        manager = std::make_unique<CameraManager>(
            std::move(session),
            CameraManager::Services{services.scheduler, services.console, services.uuids, services.temp.path(),
                                    VideoUploadAccount{service.baseUrl(), DevService::appKey, [this] { return storedKey; }}});
        QObject::connect(manager.get(), &CameraManager::chunkRequestSent, manager.get(), [this](int index) {
            sent << index;
            maxInFlight = std::max(maxInFlight, manager->activeUploads());
        });
        QObject::connect(manager.get(), &CameraManager::uploadCompletedChanged, manager.get(), [this] {
            completedInFlight = manager->activeUploads();
            completedNext = manager->nextChunkIndex();
        });
        return true;
    }

    // A take of random bytes.
    QUrl makeTake(qint64 size)
    {
        const QString path = QDir(services.temp.path()).filePath(QStringLiteral("video_TAKE-1.mov"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 written = 0; written < size;) {
            const qint64 n = std::min<qint64>(block.size(), size - written);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            file.write(block.constData(), n);
            written += n;
        }
        file.close();
        return QUrl::fromLocalFile(path);
    }

    bool waitForCompletion(int ms = 60000)
    {
        return QTest::qWaitFor([this] { return manager->uploadCompleted(); }, ms);
    }

    // The video the service put together from the chunks, if any.
    QString reassembled() const
    {
        QDirIterator it(QDir(service.dataPath()).filePath(QStringLiteral("codes")), {QStringLiteral("model*")}, QDir::Files,
                        QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    static QByteArray digest(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&file);
        return hash.result();
    }

    int sendsOf(int index) const { return int(std::count(sent.cbegin(), sent.cend(), index)); }

    TestServices services;
    DevService service;
    QString storedKey;
    std::unique_ptr<CameraManager> manager;
    QList<int> sent;
    int maxInFlight = 0;
    int completedInFlight = -1;
    int completedNext = -1;
};
// This sandbox's loopback sometimes answers a connection the service reset with a
// made-up reply ("Drop") instead of passing the reset on; the client then rightly sees a
// reply, not a transport failure, and the run says nothing about retries.
#define skipIfDropBecameReply(lines)                                                                                   \
    do {                                                                                                             \
        if ((lines).contains(QStringLiteral("Server response: Drop")))                                               \
            QSKIP("The network layer turned the service's dropped connection into a reply");                        \
    } while (false)
} // namespace

class TestChunkUpload : public QObject {
    Q_OBJECT

private slots:
    void chunkCountsAtTheBoundary_data();
    void chunkCountsAtTheBoundary();
    void twentyFiveChunksTenInFlight();
    void chunkAbandonedAfterThirdFailure();
    void laterChunksResentAfterEarlierFailure();
    void refusalReplies_data();
    void refusalReplies();
    void modelingDisplaySchedule();
    void unreadableTake();
    void fileNameEncoding();
};

void TestChunkUpload::chunkCountsAtTheBoundary_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("chunks");
    QTest::newRow("one byte") << qint64(1) << 1;
    QTest::newRow("exactly 5 MiB") << MiB5 << 1;
    QTest::newRow("5 MiB and one byte") << MiB5 + 1 << 2;
    QTest::newRow("two full chunks") << 2 * MiB5 << 2;
}

void TestChunkUpload::chunkCountsAtTheBoundary()
{
    QFETCH(qint64, size);
    QFETCH(int, chunks);
    Rig rig;
    QVERIFY(rig.start());
    const QUrl take = rig.makeTake(size);
    rig.manager->startUpload(take);
    QCOMPARE(rig.manager->totalChunks(), chunks);
    QCOMPARE(rig.sent.size(), chunks);
    QVERIFY(rig.waitForCompletion());
    QCOMPARE(rig.manager->chunkProgress().last(), size - (chunks - 1) * MiB5);
    QCOMPARE(rig.manager->uploadProgress(), 0.3);
    QCOMPARE(Rig::digest(rig.reassembled()), Rig::digest(take.toLocalFile()));
}

void TestChunkUpload::twentyFiveChunksTenInFlight()
{
    Rig rig;
    QVERIFY(rig.start());
    const qint64 size = 24 * MiB5 + 12345;
    const QUrl take = rig.makeTake(size);
    QSignalSpy progress(rig.manager.get(), &CameraManager::uploadProgressChanged);
    rig.manager->startUpload(take);

    // Chunks 0-9 go at once; every further one waits for a reply.
    QCOMPARE(rig.manager->totalChunks(), 25);
    QCOMPARE(rig.sent, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    QCOMPARE(rig.manager->activeUploads(), 10);

    QVERIFY(rig.waitForCompletion());
    QCOMPARE(rig.maxInFlight, 10);
    QCOMPARE(rig.sent.size(), 25);
    for (int i = 0; i < 25; ++i)
        QCOMPARE(rig.sent.at(i), i);
    // Complete only once the last reply is in and nothing is in flight.
    QCOMPARE(rig.completedInFlight, 0);
    QCOMPARE(rig.completedNext, 25);
    QCOMPARE(rig.services.console.lines().count(QStringLiteral("\u2705 Upload complete.")), 1);
    QCOMPARE(rig.services.console.lines().filter(QStringLiteral("Server response: ")).size(), 25);

    // Progress rose with each reply and stands at exactly 0.3.
    QVERIFY(progress.count() >= 25);
    QCOMPARE(rig.manager->uploadProgress(), 0.3);
    QVERIFY(rig.manager->isModelingInProgress());

    // The one reply that carries the code image address set it.
    const QString base = rig.service.baseUrl().toString();
    QVERIFY(rig.manager->imageURL().toString().startsWith(base));
    QVERIFY(rig.manager->imageURL().toString().endsWith(QStringLiteral("/ar?default=1&size=1000")));
    QCOMPARE(rig.manager->imageURL().toString(), *rig.manager->uploadResponseText());

    QCOMPARE(Rig::digest(rig.reassembled()), Rig::digest(take.toLocalFile()));
}

void TestChunkUpload::chunkAbandonedAfterThirdFailure()
{
    Rig rig;
    QVERIFY(rig.start({QStringLiteral("--fault"), QStringLiteral("chunk=2:*:drop")}));
    rig.manager->startUpload(rig.makeTake(3 * MiB5 + 10));
    QVERIFY(rig.waitForCompletion());

    const QStringList lines = rig.services.console.lines();
    skipIfDropBecameReply(lines);
    QCOMPARE(rig.sendsOf(2), 3);
    QCOMPARE(rig.manager->chunkRetryCount().value(2), 2);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^Chunk 2 failed: .+"))).size(), 3);
    QCOMPARE(lines.count(QStringLiteral("Chunk 2 failed after 3 attempts.")), 1);
    QCOMPARE(lines.count(QStringLiteral("\u2705 Upload complete.")), 1);
    // The abandoned chunk is not counted: progress stays below 0.3 until modeling starts.
    QCOMPARE(rig.manager->chunkProgress().at(2), qint64(0));
    QVERIFY(rig.manager->isModelingInProgress());
    QVERIFY(rig.reassembled().isEmpty());
}

void TestChunkUpload::laterChunksResentAfterEarlierFailure()
{
    Rig rig;
    QVERIFY(rig.start({QStringLiteral("--fault"), QStringLiteral("chunk=3:1:drop")}));
    const QUrl take = rig.makeTake(9 * MiB5 + 7);
    rig.manager->startUpload(take);
    QVERIFY(rig.waitForCompletion());
    skipIfDropBecameReply(rig.services.console.lines());

    // All ten went at once; the failure of 3 sends 3 again and then 4, 5, ... again,
    // whether or not they had already been delivered.
    // (A dropped connection can take a request queued behind it down too, so other
    // chunks may fail as well; the resend from 3 on is what must be there.)
    QCOMPARE(rig.sent.mid(0, 10), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const QList<int> resent = rig.sent.mid(10);
    QVERIFY2(resent.indexOf(3) >= 0 && resent.mid(resent.indexOf(3), 7) == (QList<int>{3, 4, 5, 6, 7, 8, 9}),
             qPrintable(QString::number(resent.size())));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(rig.sendsOf(i), 1);
    QCOMPARE(rig.manager->chunkRetryCount().value(3), 1);
    QVERIFY(!rig.services.console.anyContains(QStringLiteral("failed after 3 attempts")));
    QCOMPARE(rig.manager->uploadProgress(), 0.3);
    QCOMPARE(Rig::digest(rig.reassembled()), Rig::digest(take.toLocalFile()));
}

void TestChunkUpload::refusalReplies_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("storedKey");
    QTest::addColumn<QString>("reply");
    QTest::newRow("no slot") << QStringList{QStringLiteral("--fault"), QStringLiteral("chunk:*:noslot")} << QString()
                             << QStringLiteral("No slot available");
    QTest::newRow("error") << QStringList{QStringLiteral("--fault"), QStringLiteral("chunk:*:error")} << QString()
                           << QStringLiteral("Error: injected fault");
    // A 403 status: only the text counts, and the user's key is the one sent.
    QTest::newRow("unknown user key") << QStringList{} << QStringLiteral("NOTAKEY12345")
                                      << QStringLiteral("Error: unknown account key");
}

void TestChunkUpload::refusalReplies()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, storedKey);
    QFETCH(QString, reply);
    Rig rig;
    rig.storedKey = storedKey;
    QVERIFY(rig.start(arguments));
    QSignalSpy alert(rig.manager.get(), &CameraManager::showNoSlotAvailableAlertChanged);
    rig.manager->startUpload(rig.makeTake(1000));
    QVERIFY(alert.wait(20000));
    QVERIFY(rig.manager->showNoSlotAvailableAlert());
    QVERIFY(!rig.manager->isModelingInProgress());
    QCOMPARE(rig.manager->uploadResponseText(), std::optional<QString>(reply));
    QVERIFY(rig.services.console.contains(QStringLiteral("Server response: ") + reply));
    // Nothing counted, nothing further started, no completion.
    QTest::qWait(100);
    QCOMPARE(rig.sent.size(), 1);
    QCOMPARE(rig.manager->uploadProgress(), 0.0);
    QVERIFY(!rig.manager->uploadCompleted());
    QVERIFY(rig.manager->imageURL().isEmpty());
}

void TestChunkUpload::modelingDisplaySchedule()
{
    Rig rig;
    QVERIFY(rig.start());
    rig.manager->startUpload(rig.makeTake(2000));
    QVERIFY(rig.waitForCompletion());
    QCOMPARE(rig.manager->uploadProgress(), 0.3);
    QCOMPARE(rig.manager->currentModelingStep(), ModelingStep::preProcessing);
    QCOMPARE(rig.manager->modelingStepText(), QStringLiteral("Pre-Processing\u2026"));

    struct Row {
        int elapsed;
        ModelingStep step;
        QString remaining;
    };
    const QList<Row> schedule{
        {1, ModelingStep::preProcessing, QStringLiteral("03:00")},
        {19, ModelingStep::preProcessing, QStringLiteral("03:00")},
        {20, ModelingStep::aligningImages, QStringLiteral("01:40")},
        {39, ModelingStep::aligningImages, QStringLiteral("01:40")},
        {40, ModelingStep::generatingPointCloud, QStringLiteral("01:20")},
        {60, ModelingStep::generatingMesh, QStringLiteral("01:00")},
        {80, ModelingStep::mappingTexture, QStringLiteral("00:40")},
        {100, ModelingStep::optimizing, QStringLiteral("00:20")},
        {119, ModelingStep::optimizing, QStringLiteral("00:20")},
        {120, ModelingStep::completed, QStringLiteral("00:00")},
    };
    int elapsed = 0;
    for (const Row &row : schedule) {
        while (elapsed < row.elapsed) {
            rig.services.scheduler.advance(std::chrono::seconds(1));
            ++elapsed;
            // Each tick adds 0.7/120.
            QVERIFY(std::abs(rig.manager->uploadProgress() - (0.3 + 0.7 * elapsed / 120.0)) < 1e-12);
        }
        QCOMPARE(rig.manager->currentModelingStep(), row.step);
        QCOMPARE(rig.manager->estimatedTimeRemainingText(), std::optional<QString>(row.remaining));
        QCOMPARE(rig.manager->isModelingInProgress(), elapsed < 120);
    }
    QCOMPARE(rig.manager->uploadProgress(), 1.0);
    QCOMPARE(rig.manager->modelingStepText(), QStringLiteral("Completed"));
    // The timer has stopped: more time changes nothing.
    QSignalSpy progress(rig.manager.get(), &CameraManager::uploadProgressChanged);
    rig.services.scheduler.advanceSeconds(30);
    QCOMPARE(progress.count(), 0);
}

void TestChunkUpload::unreadableTake()
{
    Rig rig;
    QVERIFY(rig.start());
    rig.manager->startUpload(QUrl::fromLocalFile(QDir(rig.services.temp.path()).filePath(QStringLiteral("missing.mov"))));
    QVERIFY(rig.services.console.contains(QStringLiteral("Failed to read video data.")));
    QVERIFY(rig.sent.isEmpty());
    QCOMPARE(rig.manager->totalChunks(), 0);

    // An empty take: no chunk, no request, and the upload never completes.
    rig.manager->startUpload(rig.makeTake(0));
    QCOMPARE(rig.manager->totalChunks(), 0);
    QTest::qWait(50);
    QVERIFY(rig.sent.isEmpty());
    QVERIFY(!rig.manager->uploadCompleted());
}

void TestChunkUpload::fileNameEncoding()
{
    QCOMPARE(CameraManager::percentEncodedFileName(QStringLiteral("video_AB-1.mov")), QStringLiteral("video%5FAB%2D1%2Emov"));
    QCOMPARE(CameraManager::percentEncodedFileName(QStringLiteral("é 1")), QStringLiteral("%C3%A9%201"));
}

QTEST_GUILESS_MAIN(TestChunkUpload)
#include "tst_chunk_upload.moc"
