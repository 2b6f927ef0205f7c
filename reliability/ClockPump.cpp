#include "ClockPump.h"

#include "Scheduler.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

namespace {
void runRealFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
} // namespace

std::chrono::milliseconds pumpUntil(ManualScheduler &clock, const std::function<bool(std::chrono::milliseconds)> &done,
                                    const std::function<qint64()> &activity, std::chrono::milliseconds limit)
{
    using std::chrono::milliseconds;
    milliseconds elapsed{0}, step{1000};
    // A peer that never stops sending keeps the clock from moving; real time ends that.
    const QDeadlineTimer realLimit(std::chrono::minutes(3));
    while (elapsed < limit && !realLimit.hasExpired()) {
        qint64 before = activity();
        // Quiet for a while of real time, not a moment: on a busy machine Qt's network
        // thread may take some milliseconds to connect or send, and the clock must not
        // run the app's deadlines out meanwhile.
        for (int quiet = 0; quiet < 3;) {
            runRealFor(10);
            const qint64 now = activity();
            if (now != before) {
                quiet = 0;
                step = milliseconds(1000);
            } else {
                ++quiet;
            }
            before = now;
        }
        if (done(elapsed))
            break;
        clock.advance(step);
        elapsed += step;
        step = std::min(step * 2, milliseconds(8000));
    }
    return elapsed;
}

qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The kernel gives this value in kB, hence the factor of 1024.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

void resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 asks the kernel to set the peak back to the current resident size.
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}
