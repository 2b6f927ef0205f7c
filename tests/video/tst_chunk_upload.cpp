#include "CameraManager.h"
#include "ChunkUploader.h"
#include "DevService.h"
#include "RecordingPeer.h"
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

// The recorder against a real elomir-devservice on loopback (or a raw peer that
// misbehaves on purpose); the manual clock drives only the modeling display.
struct Rig {
    bool start(const QStringList &serviceArguments = {})
    {
        if (!service.start(serviceArguments)) {
            qWarning() << service.errorString();
            return false;
        }
        make(service.baseUrl());
        return true;
    }
    bool startWithPeer()
    {
        if (!peer.start())
            return false;
        make(peer.baseUrl());
        return true;
    }
    void make(const QUrl &baseUrl)
    {
        auto session = std::make_unique<SimulatedCamera>(
            services.scheduler, [](QSize size) { return SimulatedCamera::standInFrame(size, 0); }, SimulatedCamera::Profile{});
        manager = std::make_unique<CameraManager>(
            std::move(session),
            CameraManager::Services{services.scheduler, services.console, services.uuids, services.temp.path(),
                                    VideoUploadAccount{baseUrl, DevService::appKey, [this] { return storedKey; }}});
        QObject::connect(&manager->uploader(), &ChunkUploader::chunkRequestSent, manager.get(), [this](int index) {
            sent << index;
            maxInFlight = std::max(maxInFlight, manager->uploader().activeUploads());
        });
        QObject::connect(manager.get(), &CameraManager::uploadCompletedChanged, manager.get(), [this] {
            completedInFlight = manager->uploader().activeUploads();
            completedNext = manager->uploader().nextChunkIndex();
        });
    }

    // A take of random bytes.
    QUrl makeTake(qint64 size)
    {
        // Each take a file of its own, as the recorder makes them: a file still mapped by
        // an earlier upload is never rewritten.
        const QString path = QDir(services.temp.path()).filePath(QStringLiteral("video_TAKE-%1.mov").arg(++takes));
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

    // The video the service put together from the chunks, if any (the code's folder also
    // holds the modeling job's state and, once built, its model).
    QString reassembled() const
    {
        QDirIterator it(QDir(service.dataPath()).filePath(QStringLiteral("codes")), {QStringLiteral("model.mov")}, QDir::Files,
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

    // Exactly one of the three outcomes of an upload.
    int outcomes() const
    {
        return int(manager->uploadCompleted()) + int(manager->showNoSlotAvailableAlert()) + int(manager->showUploadFailedAlert());
    }
    int mostSends() const
    {
        int most = 0;
        for (const int index : sent)
            most = std::max(most, sendsOf(index));
        return most;
    }
    static QByteArray contents(const QUrl &take)
    {
        QFile file(take.toLocalFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TestServices services;
    DevService service;
    RecordingPeer peer{services.scheduler};
    int takes = 0;
    QString storedKey;
    std::unique_ptr<CameraManager> manager;
    QList<int> sent;
    int maxInFlight = 0;
    int completedInFlight = -1;
    int completedNext = -1;
};
} // namespace

class TestChunkUpload : public QObject {
    Q_OBJECT

private slots:
    void chunkCountsAtTheBoundary_data();
    void chunkCountsAtTheBoundary();
    void twentyFiveChunksTenInFlight();
    void abandonedChunkFailsTheUpload();
    void retryKeepsAcknowledgedChunks();
    void failedChunkAloneIsResent();
    void earlierUploadsRepliesAreDropped();
    void silentServiceTimesOutOnTheClock();
    void replyJudgement_data();
    void replyJudgement();
    void imageAddressMustBeTheService_data();
    void imageAddressMustBeTheService();
    void echoedKeyIsScrubbed_data();
    void echoedKeyIsScrubbed();
    void refusalReplies_data();
    void refusalReplies();
    void modelingDisplaySchedule();
    void unreadableTake_data();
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
    QCOMPARE(rig.manager->uploader().chunkProgress().last(), size - (chunks - 1) * MiB5);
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
    QCOMPARE(rig.manager->uploader().activeUploads(), 10);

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
    // Replies of different connections may arrive in any order: the address reply need not
    // be the last one.
    QVERIFY(rig.services.console.lines().contains(QStringLiteral("Server response: ") + rig.manager->imageURL().toString()));

    QCOMPARE(Rig::digest(rig.reassembled()), Rig::digest(take.toLocalFile()));
}

// The peer closes the connection after reading every request for chunk 2: the chunk is
// sent three times and no more, and the upload ends as a failure the user sees, without
// the modeling display.
void TestChunkUpload::abandonedChunkFailsTheUpload()
{
    Rig rig;
    QVERIFY(rig.startWithPeer());
    rig.peer.answer = [](const RecordingPeer::Request &request) {
        return request.chunkIndex == 2 ? RecordingPeer::drop() : RecordingPeer::reply("OK");
    };
    QSignalSpy failed(rig.manager.get(), &CameraManager::showUploadFailedAlertChanged);
    rig.manager->startUpload(rig.makeTake(3 * MiB5 + 10));
    QVERIFY(failed.wait(60000));

    const QStringList lines = rig.services.console.lines();
    QCOMPARE(rig.sendsOf(2), 3);
    QCOMPARE(rig.peer.attemptsOf(2), 3);
    QCOMPARE(rig.mostSends(), 3);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^Chunk 2 failed: .+"))).size(), 3);
    QCOMPARE(lines.count(QStringLiteral("Chunk 2 failed after 3 attempts.")), 1);
    QVERIFY(rig.manager->showUploadFailedAlert());
    QCOMPARE(rig.outcomes(), 1);
    QCOMPARE(rig.manager->uploader().activeUploads(), 0);
    QVERIFY(!lines.contains(QStringLiteral("\u2705 Upload complete.")));
    rig.services.scheduler.advanceSeconds(130);
    QVERIFY(!rig.manager->isModelingInProgress());
    QVERIFY(rig.manager->uploadProgress() < 0.3);
}

// After a failed upload "Try again" sends the same take under the same video: only the
// chunks the service has not acknowledged, each with three attempts of its own.
void TestChunkUpload::retryKeepsAcknowledgedChunks()
{
    Rig rig;
    QVERIFY(rig.startWithPeer());
    bool networkDown = true;
    rig.peer.answer = [&](const RecordingPeer::Request &request) {
        return request.chunkIndex == 2 && networkDown ? RecordingPeer::drop() : RecordingPeer::reply("OK");
    };
    const QUrl take = rig.makeTake(4 * MiB5 + 10);
    QSignalSpy failed(rig.manager.get(), &CameraManager::showUploadFailedAlertChanged);
    rig.manager->startUpload(take);
    QVERIFY(failed.wait(60000));
    QVERIFY(rig.manager->showUploadFailedAlert());
    QVERIFY(QFile::exists(take.toLocalFile()));

    QList<int> unacknowledged;
    for (int index = 0; index < rig.manager->totalChunks(); ++index)
        if (rig.manager->uploader().chunkProgress().at(index) == 0)
            unacknowledged << index;
    QVERIFY(unacknowledged.contains(2));
    QVERIFY2(unacknowledged.size() < 5, "some chunks were acknowledged before the failure");
    const QSet<QByteArray> videoIds = [&] {
        QSet<QByteArray> ids;
        for (const RecordingPeer::Request &request : rig.peer.requests)
            ids << request.fields.value("videoId");
        return ids;
    }();
    QCOMPARE(videoIds.size(), 1);

    networkDown = false;
    rig.sent.clear();
    rig.manager->retryUpload();
    QVERIFY(!rig.manager->showUploadFailedAlert());
    QVERIFY(rig.waitForCompletion());
    QList<int> resent = rig.sent;
    std::sort(resent.begin(), resent.end());
    QCOMPARE(resent, unacknowledged);
    QCOMPARE(rig.outcomes(), 1);
    QCOMPARE(rig.manager->uploadProgress(), 0.3);
    for (const RecordingPeer::Request &request : rig.peer.requests)
        QCOMPARE(request.fields.value("videoId"), *videoIds.cbegin());
    QCOMPARE(rig.peer.reassembled(), Rig::contents(take));
}

// Chunk 3's first send is dropped while 0-9 are in flight: only chunk 3 goes again.
void TestChunkUpload::failedChunkAloneIsResent()
{
    Rig rig;
    QVERIFY(rig.startWithPeer());
    rig.peer.answer = [](const RecordingPeer::Request &request) {
        return request.chunkIndex == 3 && request.attempt == 0 ? RecordingPeer::drop() : RecordingPeer::reply("OK");
    };
    const QUrl take = rig.makeTake(9 * MiB5 + 7);
    rig.manager->startUpload(take);
    QVERIFY(rig.waitForCompletion());

    QCOMPARE(rig.sent.mid(0, 10), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    QCOMPARE(rig.sent.mid(10), QList<int>{3});
    QCOMPARE(rig.manager->uploader().chunkRetryCount().value(3), 1);
    QCOMPARE(rig.services.console.lines().filter(QStringLiteral("failed")).size(), 1);
    QCOMPARE(rig.outcomes(), 1);
    QCOMPARE(rig.manager->uploadProgress(), 0.3);
    QCOMPARE(rig.peer.reassembled(), Rig::contents(take));
}

// A new take while the earlier one's requests are still out: they are given up, and
// nothing of them reaches the new upload (its count of requests, its progress, its end).
void TestChunkUpload::earlierUploadsRepliesAreDropped()
{
    Rig rig;
    QVERIFY(rig.startWithPeer());
    // The long take's replies are held back; the short take's come at once.
    rig.peer.answer = [](const RecordingPeer::Request &request) {
        return request.fields.value("totalChunks") == "12" ? RecordingPeer::hold() : RecordingPeer::reply("OK");
    };
    rig.manager->startUpload(rig.makeTake(11 * MiB5 + 1));
    QCOMPARE(rig.manager->uploader().activeUploads(), 10);
    QVERIFY(QTest::qWaitFor([&] { return rig.peer.heldOpen() >= 6; }, 20000));

    rig.manager->resetUpload();
    const QUrl second = rig.makeTake(1000);
    rig.manager->startUpload(second);
    QVERIFY(rig.waitForCompletion());
    // The earlier requests were aborted: the peer sees their connections go.
    QVERIFY(QTest::qWaitFor([&] { return rig.peer.heldOpen() == 0; }, 20000));
    QCOMPARE(rig.maxInFlight, 10);
    QCOMPARE(rig.manager->uploader().activeUploads(), 0);
    QCOMPARE(rig.manager->uploader().chunkProgress(), QList<qint64>{1000});
    QCOMPARE(rig.manager->uploadProgress(), 0.3);
    QCOMPARE(rig.services.console.lines().count(QStringLiteral("\u2705 Upload complete.")), 1);
    QCOMPARE(rig.peer.reassembled(), Rig::contents(second));
}

// A service that reads the chunk and never answers: each send gives up after 60 s of
// silence on the app's clock, and the third ends the upload as a failure.
void TestChunkUpload::silentServiceTimesOutOnTheClock()
{
    Rig rig;
    QVERIFY(rig.startWithPeer());
    rig.peer.answer = [](const RecordingPeer::Request &) { return RecordingPeer::hold(); };
    rig.manager->startUpload(rig.makeTake(1000));
    for (int send = 1; send <= 3; ++send) {
        // This send has reached the peer (the last one's connection may still look open).
        QVERIFY(QTest::qWaitFor([&] { return rig.peer.attemptsOf(0) == send && rig.peer.heldOpen() == 1; }, 20000));
        rig.services.scheduler.advanceSeconds(59);
        QCOMPARE(rig.sent.size(), send);
        rig.services.scheduler.advanceSeconds(1);
        QCOMPARE(rig.services.console.lines().count(QStringLiteral("Chunk 0 failed: The request timed out.")), send);
    }
    QVERIFY(rig.manager->showUploadFailedAlert());
    QCOMPARE(rig.outcomes(), 1);
    QCOMPARE(rig.sent.size(), 3);
}

// Replies below 500 are judged by their text whatever their status (Qt reports 400, 407 and
// 418 as transport-like errors); a server failure, or a reply that is neither a refusal nor
// a success, is a failed send.
void TestChunkUpload::replyJudgement_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("sends");
    QTest::newRow("400 refusal") << 400 << QByteArray("Error: bad form") << "refused" << 1;
    QTest::newRow("407 refusal") << 407 << QByteArray("Error: who are you") << "refused" << 1;
    QTest::newRow("418 no slot") << 418 << QByteArray("No slot available") << "refused" << 1;
    QTest::newRow("200 refusal") << 200 << QByteArray("Error: full") << "refused" << 1;
    QTest::newRow("503 silent") << 503 << QByteArray() << "failed" << 3;
    QTest::newRow("500 proxy page") << 500 << QByteArray("<html><h1>Internal Server Error</h1></html>") << "failed" << 3;
    QTest::newRow("503 no slot page") << 503 << QByteArray("No slot available") << "failed" << 3;
    QTest::newRow("404 page") << 404 << QByteArray("<html>not here</html>") << "failed" << 3;
    QTest::newRow("302 elsewhere") << 302 << QByteArray() << "failed" << 3;
    QTest::newRow("200 accepted") << 200 << QByteArray("OK") << "completed" << 1;
}

void TestChunkUpload::replyJudgement()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, outcome);
    QFETCH(int, sends);
    Rig rig;
    QVERIFY(rig.startWithPeer());
    rig.peer.answer = [&](const RecordingPeer::Request &) { return RecordingPeer::reply(body, status); };
    rig.manager->startUpload(rig.makeTake(1000));
    QVERIFY(QTest::qWaitFor([&] { return rig.outcomes() > 0; }, 20000));
    QCOMPARE(rig.outcomes(), 1);
    QCOMPARE(rig.manager->showNoSlotAvailableAlert(), outcome == QLatin1String("refused"));
    QCOMPARE(rig.manager->showUploadFailedAlert(), outcome == QLatin1String("failed"));
    QCOMPARE(rig.manager->uploadCompleted(), outcome == QLatin1String("completed"));
    QCOMPARE(rig.sent.size(), sends);
    QCOMPARE(rig.peer.attemptsOf(0), sends);
}

// Only an address on the service itself is taken as the code image's: same scheme,
// host and port, compared parsed, not as text.
void TestChunkUpload::imageAddressMustBeTheService_data()
{
    QTest::addColumn<QString>("reply"); // BASE, HOST and PORT stand for the peer's
    QTest::addColumn<bool>("taken");
    QTest::newRow("the service") << "BASEcode1/ar?default=1&size=1000" << true;
    QTest::newRow("user part look-alike") << "http://HOST:PORT@other.example/code1" << false;
    QTest::newRow("host look-alike") << "http://HOST:PORT.other.example/code1" << false;
    QTest::newRow("other port") << "http://HOST:1/code1" << false;
    QTest::newRow("other scheme") << "https://HOST:PORT/code1" << false;
    QTest::newRow("not an address") << "OK" << false;
}

void TestChunkUpload::imageAddressMustBeTheService()
{
    QFETCH(QString, reply);
    QFETCH(bool, taken);
    Rig rig;
    QVERIFY(rig.startWithPeer());
    const QUrl base = rig.peer.baseUrl();
    reply.replace(QStringLiteral("BASE"), base.toString()).replace(QStringLiteral("HOST"), base.host())
        .replace(QStringLiteral("PORT"), QString::number(base.port()));
    rig.peer.answer = [&](const RecordingPeer::Request &) { return RecordingPeer::reply(reply.toUtf8()); };
    rig.manager->startUpload(rig.makeTake(1000));
    QVERIFY(rig.waitForCompletion());
    QCOMPARE(rig.manager->imageURL(), taken ? QUrl(reply) : QUrl());
}

// A service that echoes the form sends the user's key back: it is printed nowhere.
void TestChunkUpload::echoedKeyIsScrubbed_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("accepted") << QByteArray("OK for account ");
    QTest::newRow("refused") << QByteArray("Error: unknown account ");
}

void TestChunkUpload::echoedKeyIsScrubbed()
{
    QFETCH(QByteArray, reply);
    Rig rig;
    rig.storedKey = QStringLiteral("USER KEY+123");
    QVERIFY(rig.startWithPeer());
    // Echoed as sent, percent-encoded and form-encoded.
    rig.peer.answer = [&](const RecordingPeer::Request &request) {
        const QByteArray key = request.fields.value("accountId");
        QByteArray formEncoded = QUrl::toPercentEncoding(QString::fromUtf8(key), " ");
        formEncoded.replace(' ', '+');
        return RecordingPeer::reply(reply + key + " (" + QUrl::toPercentEncoding(QString::fromUtf8(key)) + ") " + formEncoded);
    };
    rig.manager->startUpload(rig.makeTake(1000));
    QVERIFY(QTest::qWaitFor([&] { return rig.outcomes() > 0; }, 20000));
    QCOMPARE(rig.peer.requests.value(0).fields.value("accountId"), rig.storedKey.toUtf8());
    const QString printed = rig.services.console.lines().join(QLatin1Char('\n'));
    QVERIFY(printed.contains(QStringLiteral("Server response: ") + QString::fromUtf8(reply) + QStringLiteral("<private> (<private>) <private>")));
    QVERIFY(!printed.contains(QStringLiteral("USER")));
    QVERIFY(!rig.manager->uploadResponseText()->contains(QStringLiteral("USER")));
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

// A take that cannot be read, or has nothing in it, fails at once rather than sitting at 1 %.
void TestChunkUpload::unreadableTake_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing") << false;
    QTest::newRow("empty") << true;
}

void TestChunkUpload::unreadableTake()
{
    QFETCH(bool, exists);
    Rig rig;
    QVERIFY(rig.start());
    const QUrl take = exists ? rig.makeTake(0) : QUrl::fromLocalFile(QDir(rig.services.temp.path()).filePath(QStringLiteral("missing.mov")));
    rig.manager->startUpload(take);
    QVERIFY(rig.services.console.contains(QStringLiteral("Failed to read video data.")));
    QVERIFY(rig.manager->showUploadFailedAlert());
    QCOMPARE(rig.outcomes(), 1);
    QVERIFY(rig.sent.isEmpty());
    QCOMPARE(rig.manager->totalChunks(), 0);

    // The take can be read by now: trying again sends it.
    QFile file(take.toLocalFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1000, 'x'));
    file.close();
    rig.manager->retryUpload();
    QVERIFY(rig.waitForCompletion());
    QCOMPARE(rig.sent, QList<int>{0});
    QCOMPARE(rig.outcomes(), 1);
}

void TestChunkUpload::fileNameEncoding()
{
    QCOMPARE(ChunkUploader::percentEncodedFileName(QStringLiteral("video_AB-1.mov")), QStringLiteral("video%5FAB%2D1%2Emov"));
    QCOMPARE(ChunkUploader::percentEncodedFileName(QStringLiteral("é 1")), QStringLiteral("%C3%A9%201"));
}

QTEST_GUILESS_MAIN(TestChunkUpload)
#include "tst_chunk_upload.moc"
