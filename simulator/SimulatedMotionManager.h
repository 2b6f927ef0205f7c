#pragma once

#include "MotionManager.h"
#include "Scheduler.h"

#include <functional>

// The simulated phone's motion sensor: samples of the phone's heading at the requested
// rate, on the injected scheduler (so on the main thread). Whether the device has motion
// at all is a device-profile setting.
class SimulatedMotionManager final : public MotionManager {
public:
    // Heading of the phone now, in radians (counter-clockwise seen from above).
    using HeadingSource = std::function<double()>;

    SimulatedMotionManager(Scheduler &scheduler, HeadingSource heading, bool available = true);

    bool isDeviceMotionAvailable() const override { return available_; }
    double deviceMotionUpdateInterval() const override { return interval_; }
    void setDeviceMotionUpdateInterval(double seconds) override;
    void startDeviceMotionUpdates(Handler handler) override;
    void stopDeviceMotionUpdates() override;
    bool isDeviceMotionActive() const override { return timer_ != nullptr; }

    int samplesDelivered() const { return samples_; }

private:
    Scheduler &scheduler_;
    HeadingSource heading_;
    bool available_;
    double interval_ = 0.01;
    static constexpr int maximumCatchUpSamples = 250; // five seconds at 50 per second

    TimerHandle timer_;
    int samples_ = 0;
    QDateTime lastSampleTime_;
    double lastHeading_ = 0;
};
