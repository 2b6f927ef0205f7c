#include "AppOptions.h"

#include <QCommandLineParser>

AppOptions AppOptions::parse(const QStringList &arguments, QString *error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Elomir Capture"));
    parser.addHelpOption();
    const QCommandLineOption settings(QStringLiteral("settings"), QStringLiteral("Settings file."), QStringLiteral("file"));
    const QCommandLineOption documents(QStringLiteral("documents"), QStringLiteral("Folder standing in for the user's documents."), QStringLiteral("dir"));
    const QCommandLineOption profile(QStringLiteral("device-profile"), QStringLiteral("Simulated phone profile (JSON)."), QStringLiteral("file"));
    const QCommandLineOption logPrivate(QStringLiteral("log-private"), QStringLiteral("Show private values in the log."));
    const QCommandLineOption headless(QStringLiteral("headless"), QStringLiteral("Open nothing outside the application."));
    parser.addOptions({settings, documents, profile, logPrivate, headless});

    AppOptions options;
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return options;
    }
    options.settingsFile = parser.value(settings);
    options.documentsRoot = parser.value(documents);
    options.deviceProfile = parser.value(profile);
    options.revealPrivateLogValues = parser.isSet(logPrivate);
    options.headless = parser.isSet(headless);
    return options;
}
