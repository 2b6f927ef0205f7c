// Crashes: the app killed (SIGKILL) at seeded moments of a capture and of a
// reconstruction starts again into a usable state, with no partial model in the
// documents folder; the service killed during a chunked upload keeps every chunk it
// acknowledged and the client's retry completes the take.
#include "CameraManager.h"
#include "ChunkUploader.h"
#include "DevService.h"
#include "SimulatedCamera.h"
#include "TestServices.h"
#include "UploadOutcomes.h"
#include "Usdz.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QImageReader>
#include <QProcess>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

#include <csignal>

using namespace std::chrono;

namespace {
// ELOMIR_CRASH_POINTS runs fewer (the short family of `make test`).
int appCrashPoints()
{
    bool ok = false;
    const int points = qEnvironmentVariableIntValue("ELOMIR_CRASH_POINTS", &ok);
    return ok && points > 0 ? points : 20;
}

// The app under its autopilot, headless; its console is read line by line. With a moment
// the app holds still there until it is killed.
class AppRun {
public:
    AppRun(const QString &documents, const QString &settings, const DevService &service, const QString &holdAt = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ELOMIR_SERVICE_BASE_URL"), service.baseUrl().toString());
        environment.insert(QStringLiteral("ELOMIR_SERVICE_API_KEY"), DevService::appKey);
        environment.insert(QStringLiteral("ELOMIR_DEMO_USER_API_KEY"), DevService::userKey);
        environment.insert(QStringLiteral("ELOMIR_SERVICE_SITE_NAME"), QStringLiteral("Elomir"));
        environment.insert(QStringLiteral("ELOMIR_SERVICE_WEB_HOST"), service.baseUrl().host());
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardErrorFile(QDir(QFileInfo(settings).path()).filePath(QStringLiteral("app-log.jsonl")), QIODevice::Append);
        process_.start(QStringLiteral(ELOMIR_APP_PATH),
                       QStringList{QStringLiteral("--headless"), QStringLiteral("--autopilot"), QStringLiteral("photo"), QStringLiteral("--demo-speed"),
                        QStringLiteral("10"), QStringLiteral("--device-profile"), QStringLiteral(ELOMIR_SOURCE_DIR "/resources/devices/phone.json"),
                        QStringLiteral("--documents"), documents, QStringLiteral("--settings"), settings}
                           + (holdAt.isEmpty() ? QStringList() : QStringList{QStringLiteral("--hold-at"), holdAt}));
        process_.waitForStarted(30000);
    }
    ~AppRun()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }

    // Waits for the `count`-th line that starts with `prefix`; false if the app ended or
    // stayed silent for `patience`.
    bool waitForLine(const QString &prefix, int count, milliseconds patience = minutes(5))
    {
        QDeadlineTimer deadline(patience);
        for (;;) {
            while (process_.canReadLine()) {
                const QString line = QString::fromUtf8(process_.readLine()).trimmed();
                lines << line;
                if (line.startsWith(prefix) && ++seen_[prefix] >= count)
                    return true;
            }
            if (process_.state() != QProcess::Running || deadline.hasExpired())
                return false;
            process_.waitForReadyRead(int(qMin<qint64>(1000, deadline.remainingTime() + 1)));
        }
    }

    // Only a running app is signalled: the id of an ended one is 0, the whole group.
    // True when the signal reached the running app and ended it.
    bool kill(int signal)
    {
        const qint64 pid = process_.processId();
        const bool running = process_.state() == QProcess::Running && pid > 0;
        if (running)
            ::kill(pid_t(pid), signal);
        process_.waitForFinished(30000);
        // An app that had already ended (or ended by itself meanwhile) was not killed here.
        const bool landed = running && process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::CrashExit;
        if (!landed)
            endedBefore_ = QStringLiteral("exit status %1, code %2").arg(int(process_.exitStatus())).arg(process_.exitCode());
        return landed;
    }
    QString howItEnded() const { return endedBefore_; }

    bool isRunning() const { return process_.state() == QProcess::Running; }

    QString errorString() const { return process_.errorString(); }

    QStringList lines;

private:
    QProcess process_;
    QHash<QString, int> seen_;
    QString endedBefore_;
};

// Every file the app left at the top of its documents folder is whole: a model that
// reads, or an image that decodes. Anything else (a half-written file, a temporary one
// left behind) is named.
// A binary glTF is whole when its header's magic and total length hold.
bool wholeGlb(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(12);
    return header.size() == 12 && header.startsWith("glTF")
           && qFromLittleEndian<quint32>(header.constData() + 8) == quint64(file.size());
}

QStringList partialFiles(const QString &folder)
{
    QStringList partial;
    for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
        QString error;
        const QString suffix = file.suffix().toLower();
        const bool whole = suffix == QLatin1String("usdz") ? Usdz::read(file.filePath(), &error).has_value()
                           : suffix == QLatin1String("glb")  ? wholeGlb(file.filePath())
                           : suffix == QLatin1String("png") || suffix == QLatin1String("jpg")
                               ? QImageReader(file.filePath()).canRead()
                               : false;
        if (!whole)
            partial << file.fileName() + (error.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(error));
    }
    return partial;
}
// The service as a process of its own, killed with SIGKILL and started again on the same
// port and data folder.
struct ServiceProcess {
    explicit ServiceProcess(const QString &folder) : dataPath(QDir(folder).filePath(QStringLiteral("service"))) {}
    ~ServiceProcess() { kill(); }

    bool start(quint16 onPort)
    {
        process = std::make_unique<QProcess>();
        process->start(DevService::executablePath(),
                       {QStringLiteral("--port"), QString::number(onPort), QStringLiteral("--data"), dataPath, QStringLiteral("--app-key"),
                        DevService::appKey, QStringLiteral("--user-key"), DevService::userKey});
        QByteArray out;
        for (QDeadlineTimer deadline(15000); !deadline.hasExpired();) {
            out += process->readAllStandardOutput();
            const qsizetype at = out.indexOf("listening on ");
            if (at >= 0 && out.indexOf('\n', at) > 0) {
                port = quint16(QUrl(QString::fromUtf8(out.mid(at + 13, out.indexOf('\n', at) - at - 13)).trimmed()).port());
                return true;
            }
            if (process->state() == QProcess::NotRunning)
                break;
            process->waitForReadyRead(100);
        }
        error = QStringLiteral("the service did not start on port %1: %2").arg(onPort).arg(QString::fromUtf8(process->readAllStandardError()));
        return false;
    }

    void kill()
    {
        if (process && process->state() == QProcess::Running && process->processId() > 0) {
            ::kill(pid_t(process->processId()), SIGKILL);
            process->waitForFinished(10000);
        }
    }

    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)); }

    QString dataPath;
    std::unique_ptr<QProcess> process;
    quint16 port = 0;
    QString error;
};
} // namespace

class TestCrashes : public QObject {
    Q_OBJECT

private slots:
    void appKilled_data();
    void appKilled();
    void serviceKilledDuringUpload_data();
    void serviceKilledDuringUpload();
};

void TestCrashes::appKilled_data()
{
    QTest::addColumn<QString>("moment");
    // Seeded moments: the n-th image of the capture, or the reconstruction's progress at
    // n tenths (11: the model has been written). The app holds still at its moment, so
    // the kill lands there however fast the machine is.
    QRandomGenerator random(18);
    const int points = appCrashPoints();
    for (int i = 0; i < points; ++i) {
        const bool capture = i < (points + 1) / 2;
        const int count = capture ? 1 + int(random.bounded(60)) : 1 + int(random.bounded(11));
        QTest::newRow(qPrintable(QStringLiteral("%1: %2 %3").arg(i + 1).arg(capture ? QStringLiteral("capture, image") : QStringLiteral("reconstruction, tenth")).arg(count)))
            << (capture ? QStringLiteral("images:") : QStringLiteral("reconstruction:")) + QString::number(count);
    }
}

void TestCrashes::appKilled()
{
    QFETCH(QString, moment);
    DevService service;
    QVERIFY2(service.start(), qPrintable(service.errorString()));
    QTemporaryDir home;
    const QString documents = QDir(home.path()).filePath(QStringLiteral("Documents"));
    const QString settings = QDir(home.path()).filePath(QStringLiteral("settings.ini"));
    QDir().mkpath(documents);
    const QString appFolder = QDir(documents).filePath(QStringLiteral("Elomir"));

    {
        AppRun run(documents, settings, service, moment);
        const bool reached = run.waitForLine(QStringLiteral("held at ") + moment, 1);
        QVERIFY2(!run.lines.isEmpty(), qPrintable(QStringLiteral("the app never started: ") + run.errorString()));
        const QString tail = run.lines.mid(std::max<qsizetype>(0, run.lines.size() - 8)).join(QLatin1Char('\n'));
        // The row counts only when the kill lands on the running app at its moment: an app
        // that stalled, ended or died by itself first is no crash of ours.
        QVERIFY2(reached, qPrintable(QStringLiteral("the app ended or stalled before the moment: ") + tail));
        QVERIFY2(run.kill(SIGKILL), qPrintable(QStringLiteral("the kill did not land on a running app (") + run.howItEnded() + QStringLiteral("): ") + tail));
    }
    const QStringList afterCrash = partialFiles(appFolder);

    // Started again, the app is usable: a new capture takes its first images.
    AppRun again(documents, settings, service);
    QVERIFY2(again.waitForLine(QStringLiteral("> images: "), 2), qPrintable(again.lines.join(QLatin1Char('\n')).right(2000)));
    again.kill(SIGTERM);

    QVERIFY2(afterCrash.isEmpty(), qPrintable(QStringLiteral("after the crash: ") + afterCrash.join(QLatin1String(", "))));
    const QStringList afterRestart = partialFiles(appFolder);
    QVERIFY2(afterRestart.isEmpty(), qPrintable(QStringLiteral("after the restart: ") + afterRestart.join(QLatin1String(", "))));
}

void TestCrashes::serviceKilledDuringUpload_data()
{
    QTest::addColumn<int>("acknowledged");
    QTest::newRow("after the first chunk") << 1;
    QTest::newRow("after three chunks") << 3;
    QTest::newRow("after six chunks") << 6;
}

void TestCrashes::serviceKilledDuringUpload()
{
    QFETCH(int, acknowledged);
    TestServices services;
    // Twelve chunks: more than the client sends at once, so whenever the service dies,
    // chunks it never saw go to its successor.
    QByteArray take(12 * ChunkUploader::chunkSize - 1234, Qt::Uninitialized);
    QRandomGenerator(quint32(acknowledged)).fillRange(reinterpret_cast<quint32 *>(take.data()), take.size() / 4);
    const QString takePath = QDir(services.temp.path()).filePath(QStringLiteral("video_CRASH.mov"));
    {
        QFile file(takePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(take);
    }

    // The service runs as its own process on a fixed port and data folder, so a second
    // one takes over where the first was killed.
    ServiceProcess service(services.temp.path());
    QVERIFY2(service.start(0), qPrintable(service.error));
    const quint16 port = service.port;

    auto camera = std::make_unique<SimulatedCamera>(
        services.scheduler, [](QSize size) { return SimulatedCamera::standInFrame(size, 0); }, SimulatedCamera::Profile{});
    CameraManager manager(std::move(camera),
                          CameraManager::Services{services.scheduler, services.console, services.uuids, services.temp.path(),
                                                  VideoUploadAccount{service.baseUrl(), DevService::appKey, [] { return QString(); }}});
    // At the chosen acknowledgement the service dies and a new one starts on the same
    // port and data, before the client hears anything more.
    int replies = 0;
    bool restarted = false;
    QObject::connect(&manager.uploader().network(), &QNetworkAccessManager::finished, &manager, [&](QNetworkReply *reply) {
        if (reply->error() == QNetworkReply::NoError && ++replies == acknowledged) {
            service.kill();
            restarted = service.start(port);
        }
    });
    UploadOutcomes outcomes(&manager);
    manager.startUpload(QUrl::fromLocalFile(takePath));
    // Real sockets only: nothing here waits on the clock.
    const bool ended = QTest::qWaitFor([&] { return !outcomes.outcomes().isEmpty() && manager.uploader().activeUploads() == 0; }, 300000);

    QVERIFY2(restarted, qPrintable(service.error));
    QVERIFY2(ended, qPrintable(QStringLiteral("the upload had not ended after 300 s:\n")
                               + services.console.lines().join(QLatin1Char('\n')).right(1500)));
    QVERIFY2(outcomes.outcomes() == QStringList{QStringLiteral("complete")},
             qPrintable(services.console.lines().join(QLatin1Char('\n')).right(3000)));
    QVERIFY2(manager.imageURL().isValid() && !manager.imageURL().isEmpty(),
             qPrintable(QStringLiteral("the service never answered with the code image address:\n")
                        + services.console.lines().join(QLatin1Char('\n')).right(1500)));
    // The service put the whole take together from chunks of both of its lives.
    QDirIterator it(QDir(service.dataPath).filePath(QStringLiteral("codes")), {QStringLiteral("model.mov")}, QDir::Files,
                    QDirIterator::Subdirectories);
    QVERIFY2(it.hasNext(), "the service has no reassembled take");
    QFile assembled(it.next());
    QVERIFY(assembled.open(QIODevice::ReadOnly));
    QVERIFY2(assembled.readAll() == take, "the reassembled take differs");
}

QTEST_GUILESS_MAIN(TestCrashes)
#include "tst_crashes.moc"
