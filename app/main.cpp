/*
 * Turns the command line into options and a device profile, builds the services and the capture
 * application on them, shows the window and runs Qt's event loop. Later objects use earlier ones,
 * so the order of main's locals also sets a safe order of destruction. Once the window exists, one
 * of two drivers is attached: PhoneControls for a person, or an AutopilotUser whose finish ends
 * the process. Exit code 2 means bad starting conditions, 1 a failed window or autopilot path.
 */
#include "AppOptions.h"
#include "AppServices.h"
#include "AutopilotUser.h"
#include "CaptureApp.h"
#include "ElomirResources.h"
#include "Localization.h"
#include "MomentHold.h"
#include "PhoneControls.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <cstdio>

// Statically linked QML plugins are referenced by no other symbol; without these imports the
// engine could not find their modules.
Q_IMPORT_QML_PLUGIN(Elomir_AppPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_GuidancePlugin)
Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_VideoPlugin)

int main(int argc, char *argv[])
{
    // Qt WebEngine must be initialised before the application object exists, because it sets up
    // shared graphics contexts.
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    // Qt derives default settings and data locations from these two names, so they are set before
    // any service is built.
    QGuiApplication::setApplicationName(QStringLiteral("Elomir Capture"));
    QGuiApplication::setOrganizationName(QStringLiteral("Elomir"));

    QString error;
    const AppOptions options = AppOptions::parse(app.arguments(), &error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "elomir-capture: %s\n", qPrintable(error));
        return 2;
    }
    const std::optional<DeviceProfile> profile = AppServices::loadDeviceProfile(options, &error);
    if (!profile) {
        std::fprintf(stderr, "elomir-capture: device profile: %s\n", qPrintable(error));
        return 2;
    }
    const QString userAPIKey = qEnvironmentVariable("ELOMIR_DEMO_USER_API_KEY");
    // Only the photo path needs the key; a video run goes on with an empty one.
    if (options.autopilot == QLatin1String("photo") && userAPIKey.isEmpty()) {
        std::fprintf(stderr, "elomir-capture: the photo autopilot needs ELOMIR_DEMO_USER_API_KEY (the key it enters)\n");
        return 2;
    }

    initElomirResources();
    AppServices services(options, *profile);
    Localization::install(app);
    // Missing settings are reported but do not stop the start.
    const QStringList missing = services.serviceSettings().missing();
    if (!missing.isEmpty())
        services.console().writeLine(QStringLiteral("Service settings missing: ") + missing.join(QStringLiteral(", ")));

    // Crash tests hold the app still at their moment; the engine's outputs pass by the hold.
    std::unique_ptr<MomentHold> momentHold;
    // Stays null unless holdAt names a moment; the application then gets the services' own
    // factory. Declared before captureApp, so it outlives it.
    std::unique_ptr<Photogrammetry::SessionFactory> watchedEngine;
    if (const std::optional<MomentHold::Moment> moment = MomentHold::parse(options.holdAt)) {
        momentHold = std::make_unique<MomentHold>(*moment, services.console());
        watchedEngine = momentHold->watchReconstruction(services.reconstructionSessions());
    }
    CaptureApp::Services appServices{services.logging(), services.console(), services.settings(),
                                     services.serviceSettings(), services.documents(), services.scheduler(),
                                     services.device(), services.captureSessions(),
                                     watchedEngine ? *watchedEngine : services.reconstructionSessions(), services.resources(),
                                     ColorScheme::light, &services.credentials(), &services.uuids()};
    appServices.makeCameraSession = [&services] { return services.makeCameraSession(); };
    appServices.makeMotionManager = [&services] { return services.makeMotionManager(); };
    appServices.temporaryDirectory = QDir::tempPath();
    CaptureApp captureApp(appServices, CaptureApp::Model::shared);
    // The capture half of the hold has to wait for the model, which exists only once captureApp is
    // built.
    if (momentHold)
        momentHold->watchCapture(captureApp.appModel());

    QQmlApplicationEngine engine;
    // Queued because exit() does nothing before exec() runs: a failure during loading is delivered
    // once the loop has started.
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
                     Qt::QueuedConnection);
    if (!captureApp.show(engine))
        return 1;

    // Without an autopilot user the phone is in the user's hands; "off" also stops the walk
    // the profile may give it.
    std::unique_ptr<PhoneControls> phoneControls;
    // Any other value, "off" and empty included, leaves the phone to manual control.
    const bool autopilotUser = options.autopilot == QLatin1String("photo") || options.autopilot == QLatin1String("video");
    if (!autopilotUser) {
        if (options.autopilot == QLatin1String("off"))
            services.world().phone().setAutopilot(std::nullopt);
        phoneControls = std::make_unique<PhoneControls>(services.world(), services.scheduler(),
                                                        PhoneControls::manualShotButtonOf(captureApp.contentView()));
        QObject *window = engine.rootObjects().constFirst();
        // The window does not own its filter; phoneControls keeps it alive until main returns.
        window->installEventFilter(phoneControls.get());
        window->setProperty("phoneControls", QVariant::fromValue<QObject *>(phoneControls.get()));
    }

    std::unique_ptr<AutopilotUser> autopilot;
    if (autopilotUser) {
        Console &console = services.console();
        AutopilotUser::Services user{services.scheduler(), services.documents(), services.world().phone(),
                                     [&console](const QString &line) { console.writeLine(QStringLiteral("> ") + line); },
                                     userAPIKey};
        autopilot = std::make_unique<AutopilotUser>(
            options.autopilot == QLatin1String("photo") ? AutopilotUser::Path::photo : AutopilotUser::Path::video,
            &captureApp.contentView(), engine.rootObjects().constFirst(), user);
        // Files are listed after a failure too; only the exit code tells the outcome.
        QObject::connect(autopilot.get(), &AutopilotUser::finished, &app, [&console, &autopilot](bool success) {
            for (const QString &file : autopilot->producedFiles())
                console.writeLine(QStringLiteral("> written: ") + file);
            QCoreApplication::exit(success ? 0 : 1);
        });
        autopilot->start();
    }
    return app.exec();
}
