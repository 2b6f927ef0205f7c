#pragma once

#include <functional>
#include <optional>

// One device-motion sample: the attitude's heading about the vertical axis.
struct DeviceMotion {
    double yaw = 0.0; // radians, counter-clockwise seen from above is positive
};

// The platform's motion service as the coverage tracker uses it.
class MotionManager {
public:
    // An absent sample stands for an error from the motion service.
    using Handler = std::function<void(const std::optional<DeviceMotion> &sample)>;

    virtual ~MotionManager() = default;

    virtual bool isDeviceMotionAvailable() const = 0;
    virtual double deviceMotionUpdateInterval() const = 0;
    virtual void setDeviceMotionUpdateInterval(double seconds) = 0;
    // Samples are delivered on the main thread until stopped; a new start replaces the handler.
    virtual void startDeviceMotionUpdates(Handler handler) = 0;
    virtual void stopDeviceMotionUpdates() = 0;
    virtual bool isDeviceMotionActive() const = 0;
};
