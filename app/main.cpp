#include "AppOptions.h"
#include "AppServices.h"
#include "ElomirResources.h"
#include "Localization.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(Elomir_AppPlugin)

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

    initElomirResources();
    AppServices services(options);
    Localization::install(app);

    QQmlApplicationEngine engine;
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
                     Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/Elomir/App/qml/Main.qml")));
    return app.exec();
}
