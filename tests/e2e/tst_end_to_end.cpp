// Both paths of the application end to end, as the demo runs them: the autopilot user
// taps through the screens on the simulated phone, against the local Elomir service,
// with every timer on the manual clock.
#include "AutopilotUser.h"
#include "CaptureApp.h"
#include "DevService.h"
#include "GltfValidator.h"
#include "ReconstructionSession.h"
#include "SimulatedCaptureSession.h"
#include "SimulatedVideoDevices.h"
#include "SimulatedWorld.h"
#include "TestServices.h"
#include "Usdz.h"

#include <QDirIterator>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QTest>
#include <QTimer>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

Q_IMPORT_QML_PLUGIN(Elomir_AppPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_GuidancePlugin)
Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_VideoPlugin)

namespace {

DeviceProfile profileFor(AutopilotUser::Path path)
{
    DeviceProfile profile;
    profile.isSupported = path == AutopilotUser::Path::photo;
    AutopilotSettings walk;
    walk.degreesPerSecond = 15.0;
    profile.autopilot = walk;
    return profile;
}

QString decodeQrCode(const QString &imagePath)
{
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), imagePath});
    if (!zbar.waitForFinished(60000))
        return QString();
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The one file below `folder` whose bytes equal `expected`, if any.
bool folderHoldsCopyOf(const QString &folder, const QByteArray &expected)
{
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).size() == expected.size() && contents(path) == expected)
            return true;
    }
    return false;
}

// One run of the application on a fresh simulated phone, with the user on autopilot.
struct Run {
    TestServices services;
    DevService service;
    std::shared_ptr<SimulatedWorld> world;
    SimulatedCaptureSessionFactory sessions;
    ReconstructionSessionFactory reconstructions;
    GuidanceResources resources{GuidanceResources::defaultFolder()};
    ServiceSettings serviceSettings;
    QTemporaryDir takes;
    QStringList narration;
    std::unique_ptr<CaptureApp> app;
    QQmlApplicationEngine engine;
    std::unique_ptr<AutopilotUser> user;

    explicit Run(AutopilotUser::Path path)
        : world(std::make_shared<SimulatedWorld>(profileFor(path))), sessions(services.scheduler, world)
    {
    }

    bool start(AutopilotUser::Path path)
    {
        // Modeling the take is the service's own test; here it would only take the cores
        // the app's walk needs.
        if (!service.start({QStringLiteral("--modeling"), QStringLiteral("off")}))
            return false;
        serviceSettings.baseUrl = service.baseUrl();
        serviceSettings.appApiKey = DevService::appKey;
        serviceSettings.siteName = QStringLiteral("Elomir");
        serviceSettings.webHost = service.baseUrl().host();
        CaptureApp::Services appServices{services.logging, services.console, *services.settings, serviceSettings,
                                         services.documents, services.scheduler, *services.device, sessions,
                                         reconstructions, resources, ColorScheme::light, &services.credentials,
                                         &services.uuids};
        appServices.makeCameraSession = [this] { return SimulatedVideoDevices::makeCamera(services.scheduler, world); };
        appServices.makeMotionManager = [this] { return SimulatedVideoDevices::makeMotionManager(services.scheduler, world); };
        appServices.temporaryDirectory = takes.path();
        app = std::make_unique<CaptureApp>(appServices, CaptureApp::Model::owned);
        if (!app->show(engine))
            return false;
        user = std::make_unique<AutopilotUser>(
            path, &app->contentView(), engine.rootObjects().constFirst(),
            AutopilotUser::Services{services.scheduler, services.documents, world->phone(),
                                    [this](const QString &line) { narration << line; }, DevService::userKey});
        user->start();
        return true;
    }

    // The manual clock moves 20 ms a step. A 2 ms real pulse keeps the loop from racing
    // ahead of the work that runs for real (reconstruction, HTTP): the clock then moves at
    // most ten times faster than real time while such work is under way.
    bool runToTheEnd()
    {
        QTimer pulse;
        pulse.start(2);
        for (int step = 0; step < 200000 && !user->isFinished(); ++step) {
            services.scheduler.advance(std::chrono::milliseconds(20));
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return user->succeeded();
    }

    QString failure() const
    {
        return user->failure() + QStringLiteral("\n") + narration.join('\n');
    }

    QString documentsFile(const QString &filter) const
    {
        const QDir folder(services.documents.path());
        const QStringList names = folder.entryList({filter}, QDir::Files);
        return names.size() == 1 ? folder.filePath(names.first()) : QString();
    }

    void checkNoKeyWasWritten()
    {
        const QStringList keys{DevService::appKey, DevService::userKey};
        for (const QString &key : keys) {
            for (const QString &line : services.console.lines())
                QVERIFY2(!line.contains(key), qPrintable(line));
            for (const QString &line : services.logSink->messages())
                QVERIFY2(!line.contains(key), qPrintable(line));
            for (const QString &line : narration)
                QVERIFY2(!line.contains(key), qPrintable(line));
        }
    }
};

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installTestLocalization(); }
    void photoPath();
    void videoPath();
};

void EndToEndTest::photoPath()
{
    Run run(AutopilotUser::Path::photo);
    QVERIFY2(run.start(AutopilotUser::Path::photo), qPrintable(run.service.errorString()));
    QVERIFY2(run.runToTheEnd(), qPrintable(run.failure()));

    // The model: a valid package our reader loads, and the very bytes the service received.
    const QString model = run.documentsFile(QStringLiteral("Elomir-Object-Capture-app-*.usdz"));
    QVERIFY(!model.isEmpty());
    const QByteArray modelBytes = contents(model);
    QString error;
    QVERIFY2(Usdz::checkPackage(modelBytes, &error), qPrintable(error));
    const auto loaded = Usdz::read(model, &error);
    QVERIFY2(loaded, qPrintable(error));
    QVERIFY(folderHoldsCopyOf(QDir(run.service.dataPath()).filePath(QStringLiteral("codes")), modelBytes));
    // The same model as glb beside it, as a reader nobody here wrote judges it.
    const QString glb = QFileInfo(model).dir().filePath(QFileInfo(model).completeBaseName() + QStringLiteral(".glb"));
    const GltfValidation validation = validateGltf(glb);
    QVERIFY2(validation.valid, validation.report.constData());

    // The code image, named after the scan, opens the code's page on the service.
    const QString png = run.documentsFile(QStringLiteral("Elomir-Object-Capture-app-*.png"));
    QCOMPARE(QFileInfo(png).completeBaseName(), QFileInfo(model).completeBaseName());
    const QString page = decodeQrCode(png);
    QVERIFY2(page.startsWith(run.service.baseUrl().toString()), qPrintable(page));
    QVERIFY(run.narration.contains(QStringLiteral("alert: Elomir successfully saved on your account.")));
    QVERIFY(run.narration.contains(QStringLiteral("viewing the model; the scan's snapshots folder is gone")));
    QVERIFY(run.narration.filter(QStringLiteral("-> tap \"Try to flip object anyway\"")).size() == 1);
    // The user fitted the drawn box by its handle, before the first pass and after the flip.
    QVERIFY2(run.narration.filter(QStringLiteral("drag the box's corner to fit the object")).size() >= 2,
             qPrintable(run.narration.join('\n')));
    run.checkNoKeyWasWritten();
}

void EndToEndTest::videoPath()
{
    Run run(AutopilotUser::Path::video);
    QVERIFY2(run.start(AutopilotUser::Path::video), qPrintable(run.service.errorString()));
    QVERIFY2(run.runToTheEnd(), qPrintable(run.failure()));
    QVERIFY(!run.app->appModel().lidarEquipped());

    const QString jpg = run.documentsFile(QStringLiteral("Elomir-2*.jpg"));
    QVERIFY(!jpg.isEmpty());
    QVERIFY(QRegularExpression(QStringLiteral("^Elomir-\\d{8}-\\d{6}\\.jpg$")).match(QFileInfo(jpg).fileName()).hasMatch());
    const QString page = decodeQrCode(jpg);
    QVERIFY2(page.startsWith(run.service.baseUrl().toString()), qPrintable(page));

    // The service put the take back together byte for byte.
    const QStringList takes = QDir(run.takes.path()).entryList({QStringLiteral("video_*.mov")}, QDir::Files);
    QCOMPARE(takes.size(), 1);
    const QByteArray take = contents(QDir(run.takes.path()).filePath(takes.first()));
    QVERIFY(take.size() > 0);
    QVERIFY(folderHoldsCopyOf(QDir(run.service.dataPath()).filePath(QStringLiteral("codes")), take));
    run.checkNoKeyWasWritten();
}

int main(int argc, char *argv[])
{
    QtWebEngineQuick::initialize();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QGuiApplication app(argc, argv);
    EndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_end_to_end.moc"
