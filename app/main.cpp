#include "AppOptions.h"
#include "AppServices.h"
#include "CaptureApp.h"
#include "ElomirResources.h"
#include "Localization.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(Elomir_AppPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_GuidancePlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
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

    initElomirResources();
    AppServices services(options, *profile);
    Localization::install(app);

    CaptureApp captureApp(CaptureApp::Services{services.logging(), services.console(), services.settings(),
                                               services.serviceSettings(), services.documents(), services.scheduler(),
                                               services.device(), services.captureSessions(),
                                               services.reconstructionSessions(), services.resources(),
                                               ColorScheme::light, &services.credentials(), &services.uuids()},
                          CaptureApp::Model::shared);
    QQmlApplicationEngine engine;
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
                     Qt::QueuedConnection);
    if (!captureApp.show(engine))
        return 1;
    return app.exec();
}
