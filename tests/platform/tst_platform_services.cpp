/*
 * Checks the small services the rest of the program builds on: log formatting, settings, a
 * hand-driven scheduler, the documents folder, date formats, a stream between threads and saved
 * shots. Each test sets up its own objects and temporary folders, so none depends on another
 * having run. Time is simulated in the scheduler tests, while the stream test uses a real second
 * thread and the event loop. The slots ending in _data supply rows, and the slot of the same name
 * runs once for each row.
 */
#include "AsyncStream.h"
#include "DateFormats.h"
#include "DocumentsFolder.h"
#include "Logging.h"
#include "Scheduler.h"
#include "ServiceSettings.h"
#include "ShotCheckpoint.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimeZone>

class PlatformServicesTest : public QObject {
    Q_OBJECT

private slots:
    void logFormatsRedactPrivateValues_data();
    void logFormatsRedactPrivateValues();
    void logRecordsCarrySubsystemCategoryAndLevel();
    void environmentOverridesServiceSettings();
    void manualSchedulerRunsDueWorkInTimeOrder();
    void manualSchedulerDropsCancelledTimersAndDeadContexts();
    void documentsFolderIsNeverTheUsersOwn();
    void durationsReadAsMinutesAndSeconds_data();
    void durationsReadAsMinutesAndSeconds();
    void iso8601IsUtcWithZ();
    void asyncStreamDeliversInOrderOnTheReadersThread();
    void shotCheckpointRoundTrips();
    void shotCheckpointRefusesPathsOutsideItsFolder_data();
    void shotCheckpointRefusesPathsOutsideItsFolder();
};

void PlatformServicesTest::logFormatsRedactPrivateValues_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("reveal");
    QTest::addColumn<QString>("expected");
    // A plain %s counts as public and is shown even with reveal off; only %{private}s depends on
    // the flag.
    QTest::newRow("public") << "Creating capture path: \"%s\"" << false << "Creating capture path: \"/a/b\"";
    QTest::newRow("private hidden") << "File already exists at %{private}s" << false << "File already exists at <private>";
    QTest::newRow("private revealed") << "File already exists at %{private}s" << true << "File already exists at /a/b";
    QTest::newRow("explicit public") << "at %{public}s" << false << "at /a/b";
    // The doubled percent sign uses up no argument, so the single one still goes to %s.
    QTest::newRow("literal percent") << "100%% of %s" << false << "100% of /a/b";
}

void PlatformServicesTest::logFormatsRedactPrivateValues()
{
    QFETCH(QString, format);
    QFETCH(bool, reveal);
    QFETCH(QString, expected);
    QCOMPARE(Logging::render(format, {"/a/b"}, reveal), expected);
}

void PlatformServicesTest::logRecordsCarrySubsystemCategoryAndLevel()
{
    auto sink = std::make_shared<CapturingLogSink>();
    Logging logging("com.elomir.capture", sink);
    logging.logger("AppDataModel").notice("didSet AppDataModel.state to %s", {"ready"});
    const LogRecord record = sink->records().constFirst();
    QCOMPARE(record.subsystem, QString("com.elomir.capture"));
    QCOMPARE(record.category, QString("AppDataModel"));
    // notice has no level of its own name: it is recorded as Default and written as "default" in
    // the JSON line.
    QCOMPARE(record.level, LogLevel::Default);

    const QJsonObject json = QJsonDocument::fromJson(JsonLinesLogSink::toJsonLine(record)).object();
    QCOMPARE(json["level"].toString(), QString("default"));
    QCOMPARE(json["message"].toString(), QString("didSet AppDataModel.state to ready"));
    QVERIFY(JsonLinesLogSink::toJsonLine(record).endsWith('\n'));
}

void PlatformServicesTest::environmentOverridesServiceSettings()
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    settings.setValue("service/baseUrl", "http://file.example/base");
    settings.setValue("service/apiKey", "fromFile");
    settings.setValue("service/siteName", "Elomir");
    QProcessEnvironment environment;
    environment.insert("ELOMIR_SERVICE_API_KEY", "fromEnvironment");
    environment.insert("ELOMIR_SERVICE_WEB_HOST", "www.example");

    const ServiceSettings loaded = ServiceSettings::load(settings, environment);
    // The file's address has no trailing slash, but the loaded one does. Without it, resolving a
    // relative path against the URL would replace "base" instead of adding to it.
    QCOMPARE(loaded.baseUrl, QUrl("http://file.example/base/"));
    QCOMPARE(loaded.appApiKey, QString("fromEnvironment"));
    QCOMPARE(loaded.siteName, QString("Elomir"));
    // Set in the environment alone, so a variable can supply a value as well as override one.
    QCOMPARE(loaded.webHost, QString("www.example"));
    QVERIFY(loaded.missing().isEmpty());
    // With an empty file and an empty environment, all four settings checked above are reported
    // missing.
    QCOMPARE(ServiceSettings::load(QSettings(dir.filePath("empty.ini"), QSettings::IniFormat), {}).missing().size(), 4);
}

void PlatformServicesTest::manualSchedulerRunsDueWorkInTimeOrder()
{
    ManualScheduler scheduler;
    const QDateTime start = scheduler.now();
    QStringList ran;
    // The returned handle has to be kept, since letting go of it cancels the timer, as the next
    // test shows.
    auto late = scheduler.singleShot(std::chrono::milliseconds(300), [&] { ran << "late"; });
    auto early = scheduler.singleShot(std::chrono::milliseconds(100), [&] {
        ran << "early";
        // The delay counts from the simulated moment at which "early" runs: 100 + 50 = 150 ms.
        // That is still within the 299 ms step, so the chained work runs in the same advance,
        // while "late" at 300 ms waits.
        scheduler.post(std::chrono::milliseconds(50), nullptr, [&] { ran << "chained"; });
    });
    int ticks = 0;
    auto tick = scheduler.repeating(std::chrono::seconds(1), [&] { ++ticks; });

    scheduler.advance(std::chrono::milliseconds(299));
    QCOMPARE(ran, (QStringList{"early", "chained"}));
    scheduler.advanceSeconds(60);
    QCOMPARE(ran, (QStringList{"early", "chained", "late"}));
    // The clock ends at 299 + 60000 = 60299 ms. The ticks fall at 1000, 2000 and so on up to
    // 60000, which makes 60, and the next would be due at 61000.
    QCOMPARE(ticks, 60);
    QCOMPARE(start.msecsTo(scheduler.now()), 60299);
    QVERIFY(!late->isActive());
    QVERIFY(tick->isActive());
}

void PlatformServicesTest::manualSchedulerDropsCancelledTimersAndDeadContexts()
{
    ManualScheduler scheduler;
    int ran = 0;
    {
        // Never cancelled by hand: the handle goes out of scope at the end of the block and takes
        // the timer with it.
        auto dropped = scheduler.singleShot(std::chrono::seconds(1), [&] { ++ran; });
    }
    auto cancelled = scheduler.repeating(std::chrono::seconds(1), [&] { ++ran; });
    cancelled->cancel();
    auto *context = new QObject;
    scheduler.post(std::chrono::seconds(1), context, [&] { ++ran; });
    // Work posted with a context is dropped once that object is gone, so its callback can't touch
    // a deleted receiver.
    delete context;
    scheduler.advanceSeconds(5);
    QCOMPARE(ran, 0);
    // Not running is not enough; all three entries must also have left the queue.
    QCOMPARE(scheduler.pendingCount(), 0);
}

void PlatformServicesTest::documentsFolderIsNeverTheUsersOwn()
{
    QTemporaryDir home;
    const DocumentsFolder documents(home.path());
    QCOMPARE(documents.path(), QDir(home.path()).filePath("Elomir"));
    QVERIFY(!QFileInfo::exists(documents.path())); // looking it up creates nothing
    QCOMPARE(documents.ensureCreated(), documents.path());
    QVERIFY(QFileInfo(documents.path()).isDir());
    QCOMPARE(documents.filePath("a.usdz"), QDir(documents.path()).filePath("a.usdz"));

    // With no base folder every answer is empty, rather than a relative path that would land in
    // the current directory.
    const DocumentsFolder none{QString()};
    QVERIFY(none.path().isEmpty());
    QVERIFY(none.ensureCreated().isEmpty());
    QVERIFY(none.filePath("a.usdz").isEmpty());
}

void PlatformServicesTest::durationsReadAsMinutesAndSeconds_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("expected");
    QTest::newRow("307 s") << 307.0 << "05:07";
    QTest::newRow("zero") << 0.0 << "00:00";
    // Rounding comes before the split into minutes and seconds: 59.6 becomes 60 and then 01:00,
    // not 00:60.
    QTest::newRow("rounded") << 59.6 << "01:00";
    // Minutes don't roll over into hours: 3725 = 62 * 60 + 5.
    QTest::newRow("over an hour") << 3725.0 << "62:05";
    QTest::newRow("negative") << -1.0 << "";
}

void PlatformServicesTest::durationsReadAsMinutesAndSeconds()
{
    QFETCH(double, seconds);
    QFETCH(QString, expected);
    QCOMPARE(DateFormats::minutesSeconds(seconds).value_or(QString()), expected);
}

void PlatformServicesTest::iso8601IsUtcWithZ()
{
    // The zone is 7200 s, two hours, ahead of UTC, so 14:34:56 is written as 12:34:56.
    const QDateTime time(QDate(2024, 5, 1), QTime(14, 34, 56), QTimeZone(7200));
    QCOMPARE(DateFormats::iso8601(time), QString("2024-05-01T12:34:56Z"));
}

void PlatformServicesTest::asyncStreamDeliversInOrderOnTheReadersThread()
{
    AsyncStream<int> stream;
    QThread producer;
    // Connected without a receiver object, the lambda runs on the new thread, which emits started
    // itself. It holds a copy of the stream, and what it pushes still reaches the reader's copy.
    QObject::connect(&producer, &QThread::started, [stream]() mutable {
        for (int i = 0; i < 100; ++i)
            stream.push(i);
        stream.fail("boom");
        stream.push(999); // after the end: dropped
    });
    QList<int> received;
    QString error;
    bool ended = false;
    QObject reader;
    std::function<void()> readNext = [&] {
        // One call to next yields one item, so each value asks for the following one; an error or
        // the end stops the chain.
        stream.next(&reader, [&](AsyncStream<int>::Item item) {
            QCOMPARE(QThread::currentThread(), reader.thread());
            if (auto *value = std::get_if<int>(&item)) {
                received << *value;
                readNext();
            } else if (auto *failure = std::get_if<AsyncStream<int>::Error>(&item)) {
                error = failure->message;
                ended = true;
            } else {
                ended = true;
            }
        });
    };
    // Reading starts before the producer does, so the first request has to wait on an empty
    // stream.
    readNext();
    producer.start();
    QTRY_VERIFY(ended);
    producer.quit();
    // The thread has to be finished before its QThread object is destroyed at the end of the test.
    producer.wait();
    QCOMPARE(received.size(), 100);
    QCOMPARE(received.last(), 99);
    QCOMPARE(error, QString("boom"));
}

void PlatformServicesTest::shotCheckpointRoundTrips()
{
    QTemporaryDir dir;
    ShotCheckpoint shot;
    shot.image = "IMG_0001.HEIC";
    shot.depthFile = "IMG_0001.depth.png";
    shot.maskFile = "IMG_0001.mask.png";
    shot.pass = 1;
    shot.flipped = true;
    shot.colorIntrinsics = {640, 480, 500, 500, 320, 240};
    shot.depthIntrinsics = {4, 3, 3.1, 3.1, 2, 1.5};
    shot.cameraToObject.translate(0.1f, 0.2f, 0.3f);
    DepthMap depth{4, 3, std::vector<float>(12, 0.4567f)};
    // Index 5 in a map 4 wide is column 1, row 1, the pixel read back below.
    depth.metres[5] = 0; // a hole stays a hole
    QImage mask(4, 3, QImage::Format_Grayscale8);
    mask.fill(255);
    QString error;
    QVERIFY2(shot.write(dir.path(), depth, mask, &error), qPrintable(error));

    const auto all = ShotCheckpoint::readAll(dir.path(), &error);
    QVERIFY2(all && all->size() == 1, qPrintable(error));
    const ShotCheckpoint &back = all->front();
    QCOMPARE(back.image, shot.image);
    QCOMPARE(back.pass, 1);
    QVERIFY(back.flipped);
    QCOMPARE(back.cameraToObject, shot.cameraToObject);
    const auto readDepth = back.readDepth(dir.path(), &error);
    QVERIFY(readDepth);
    // Depth may come back up to 0.1 mm off, but the hole must be exactly zero.
    QVERIFY(qAbs(readDepth->at(0, 0) - 0.4567f) < 0.0001f);
    QCOMPARE(readDepth->at(1, 1), 0.0f);
    QCOMPARE(back.readMask(dir.path()).pixelColor(3, 2).value(), 255);
}

void PlatformServicesTest::shotCheckpointRefusesPathsOutsideItsFolder_data()
{
    QTest::addColumn<QString>("depth");
    QTest::newRow("parent folders") << QStringLiteral("../../etc/passwd");
    QTest::newRow("absolute") << QStringLiteral("/etc/passwd");
    QTest::newRow("backslash") << QStringLiteral("..\\a.png");
    QTest::newRow("NUL") << QStringLiteral("a.png").prepend(QChar(0));
    QTest::newRow("control character") << QStringLiteral("a\n.png");
    // A leading colon makes Qt open a built-in resource instead of a file on disk.
    QTest::newRow("Qt resource") << QStringLiteral(":a.png");
}

void PlatformServicesTest::shotCheckpointRefusesPathsOutsideItsFolder()
{
    QFETCH(QString, depth);
    QTemporaryDir dir;
    QDir().mkpath(ShotCheckpoint::shotsFolder(dir.path()));
    QFile file(QDir(ShotCheckpoint::shotsFolder(dir.path())).filePath("evil.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The other fields hold plain values that are the same for every row, so the depth name is all
    // that varies.
    QJsonObject json = QJsonDocument::fromJson(R"({"version":1,"image":"a.HEIC",
        "colorIntrinsics":{"width":1,"height":1,"fx":1,"fy":1,"cx":0,"cy":0},
        "depthIntrinsics":{"width":1,"height":1,"fx":1,"fy":1,"cx":0,"cy":0},
        "cameraToObject":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]})").object();
    json.insert("depth", depth);
    file.write(QJsonDocument(json).toJson());
    file.close();
    QString error;
    // One refused file makes the whole read fail instead of being skipped, and the error names
    // that file.
    QVERIFY(!ShotCheckpoint::readAll(dir.path(), &error));
    QVERIFY(error.contains("evil.json"));
}

QTEST_GUILESS_MAIN(PlatformServicesTest)
#include "tst_platform_services.moc"
