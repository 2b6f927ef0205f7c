/*
 * Turns the command line into an AppOptions value and checks the values that have a restricted
 * form. When the parser itself fails, the defaults come back with its message. Otherwise the
 * options are copied over, and the checks on the autopilot path, the hold moment and the clock
 * speed report through the same error string. MomentHold judges the hold moment, so the option and
 * the hold accept the same spellings.
 */
#include "AppOptions.h"

#include "MomentHold.h"

#include <QCommandLineParser>

// `error` must point to a string, empty beforehand: it is written on a problem and not cleared on
// success. The caller has to test it, because the returned options still carry a refused value.
// With several bad values the last check's message stands.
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
    const QCommandLineOption autopilot(QStringLiteral("autopilot"), QStringLiteral("An autopilot user walks the photo or the video path; off hands the phone to you (keys and mouse)."), QStringLiteral("photo|video|off"));
    const QCommandLineOption speed(QStringLiteral("demo-speed"), QStringLiteral("Run the clock N times faster than real time."), QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption holdAt(QStringLiteral("hold-at"), QStringLiteral("Crash tests: stop still at images:N or reconstruction:N and wait to be killed."), QStringLiteral("moment"));
    parser.addOptions({settings, documents, profile, logPrivate, headless, autopilot, speed, holdAt});

    AppOptions options;
    // parse() returns false on bad arguments, where process() would end the program, so the caller
    // decides what happens.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return options;
    }
    options.settingsFile = parser.value(settings);
    options.documentsRoot = parser.value(documents);
    options.deviceProfile = parser.value(profile);
    options.revealPrivateLogValues = parser.isSet(logPrivate);
    options.headless = parser.isSet(headless);
    options.autopilot = parser.value(autopilot);
    if (!options.autopilot.isEmpty() && options.autopilot != QLatin1String("photo") && options.autopilot != QLatin1String("video")
        && options.autopilot != QLatin1String("off"))
        *error = QStringLiteral("--autopilot takes \"photo\", \"video\" or \"off\"");
    options.holdAt = parser.value(holdAt);
    if (!options.holdAt.isEmpty() && !MomentHold::parse(options.holdAt))
        *error = QStringLiteral("--hold-at takes images:N or reconstruction:N (N up to 11)");
    bool speedIsNumber = false;
    options.demoSpeed = parser.value(speed).toDouble(&speedIsNumber);
    // Without the option the default "1" gives 1.0; "0", "-2" and "fast" are refused here.
    if (!speedIsNumber || options.demoSpeed <= 0)
        *error = QStringLiteral("--demo-speed takes a number above 0");
    return options;
}
