#pragma once

#include <QString>
#include <QStringList>

// What the command line chooses for one run of the application.
struct AppOptions {
    QString settingsFile;      // --settings FILE: the settings file (default: the platform's)
    QString documentsRoot;     // --documents DIR: stands in for the user's documents folder
    QString deviceProfile;     // --device-profile FILE: the simulated phone's profile (JSON)
    bool revealPrivateLogValues = false; // --log-private
    bool headless = false;     // --headless: nothing opens outside the application

    static AppOptions parse(const QStringList &arguments, QString *error);
};
