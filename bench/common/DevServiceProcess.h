#pragma once

#include <QProcess>
#include <QStringList>
#include <QUrl>

// Starts the built elomir-devservice with `arguments` and waits until it says where it
// listens. False when it does not start within 15 seconds.
bool startDevService(QProcess &service, const QStringList &arguments, QUrl *baseUrl);
