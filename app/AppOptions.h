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
    QString autopilot;         // --autopilot photo|video: an autopilot user walks that path, then the app quits;
                               // off: nobody walks, the user holds the phone (keys and mouse)
    double demoSpeed = 1.0;    // --demo-speed N: the clock and every timer run N times faster than real time
    QString holdAt;            // --hold-at MOMENT: crash tests only; the app stops still there (MomentHold)

    static AppOptions parse(const QStringList &arguments, QString *error);
};
