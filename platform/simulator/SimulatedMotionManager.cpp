/*
 * Feeds motion samples from a heading function at a fixed interval of the scheduler's time. The
 * timer handle is the running state: resetting it ends the samples.
 */
#include "SimulatedMotionManager.h"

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
    // Seconds become whole milliseconds, at least 1: 0.01 gives 10, and 0.0001 gives 1.
    const auto interval = Scheduler::Duration(std::max<qint64>(1, std::llround(interval_ * 1000.0)));
    timer_ = scheduler_.repeating(interval, [this, handler = std::move(handler)] {
        ++samples_;
        // Like a real sensor, report the heading wrapped to -pi...pi.
        handler(DeviceMotion{std::remainder(heading_(), 2.0 * M_PI)});
    });
}

void SimulatedMotionManager::stopDeviceMotionUpdates()
{
    timer_.reset();
}
