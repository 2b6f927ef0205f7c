/*
 * Blocks the caller on a condition while Qt events keep being handled.
 */
#include "EventWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

bool waitUntil(const std::function<bool()> &done, int pollMs, int timeoutMs)
{
    // Its ticks end the blocking wait below, so the condition and timeout get checked without
    // other events.
    QTimer wake;
    wake.start(pollMs);
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (timeoutMs >= 0 && clock.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
