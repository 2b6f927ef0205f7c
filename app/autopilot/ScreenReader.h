#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <stdexcept>

// How the autopilot user sees a screen: through the same properties and actions the
// screen offers its drawing. A missing property or action is a broken screen, reported
// by throwing, never skipped silently.
class ScreenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace ScreenReader {
QVariant read(const QObject *screen, const char *property);
QString text(const QObject *screen, const char *property);
bool flag(const QObject *screen, const char *property);
QObject *child(const QObject *screen, const char *property); // null when the property holds none
QList<QObject *> children(const QObject *screen, const char *property);
void tap(QObject *screen, const char *action);
void write(QObject *screen, const char *property, const QVariant &value);
}
