#pragma once

#include <QCoreApplication>

// Texts are looked up by key with qtTrId (id-based Qt Linguist); each call site carries
// its English value as "//%" and its translator comment as "//:". The English catalogue
// is generated at build time from those annotations and compiled into the application.
namespace Localization {
// Installs the English catalogue (and the one for the system language, when there is one).
bool install(QCoreApplication &app);
}
