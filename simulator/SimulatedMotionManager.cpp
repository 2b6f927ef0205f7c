#include "SimulatedMotionManager.h"

#include <algorithm>
#include <cmath>

SimulatedMotionManager::SimulatedMotionManager(Scheduler &scheduler, HeadingSource heading, bool available)
    : scheduler_(scheduler), heading_(std::move(heading)), available_(available)
{
}

void SimulatedMotionManager::setDeviceMotionUpdateInterval(double seconds)
{
    interval_ = seconds;
}

void SimulatedMotionManager::startDeviceMotionUpdates(Handler handler)
{
    timer_.reset();
    if (!available_)
        return;
    const auto interval = Scheduler::Duration(std::max<qint64>(1, std::llround(interval_ * 1000.0)));
    lastSampleTime_ = scheduler_.now();
    lastHeading_ = heading_();
    timer_ = scheduler_.repeating(interval, [this, handler = std::move(handler)] {
        // A real sensor keeps sampling while the main thread is busy and the handler gets
        // the queued samples late; when the timer fires late, deliver the missed samples,
        // their headings along the turn made in the meantime.
        const QDateTime now = scheduler_.now();
        const double elapsed = lastSampleTime_.msecsTo(now) / 1000.0;
        const int due = std::clamp(int(std::lround(elapsed / interval_)), 1, maximumCatchUpSamples);
        const double heading = heading_();
        const double turn = std::remainder(heading - lastHeading_, 2.0 * M_PI);
        for (int i = 1; i <= due; ++i) {
            ++samples_;
            // Like a real sensor, report the heading wrapped to -pi...pi.
            handler(DeviceMotion{std::remainder(lastHeading_ + turn * i / due, 2.0 * M_PI)});
        }
        lastSampleTime_ = now;
        lastHeading_ = heading;
    });
}

void SimulatedMotionManager::stopDeviceMotionUpdates()
{
    timer_.reset();
}
