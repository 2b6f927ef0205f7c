/*
 * Adapts one Qt rotation sensor to the MotionManager interface. The interval is only stored when
 * set and is read when updates start, so set it first.
 */
#pragma once

#include "MotionManager.h"

#include <memory>

class QRotationSensor;

// Device motion through Qt Sensors: the rotation sensor's heading (z), on real devices.
class QtMotionManager final : public MotionManager {
public:
    QtMotionManager();
    ~QtMotionManager() override;

    bool isDeviceMotionAvailable() const override;
    double deviceMotionUpdateInterval() const override { return interval_; }
    void setDeviceMotionUpdateInterval(double seconds) override;
    void startDeviceMotionUpdates(Handler handler) override;
    void stopDeviceMotionUpdates() override;
    bool isDeviceMotionActive() const override;

private:
    std::unique_ptr<QRotationSensor> sensor_;
    Handler handler_;
    // Seconds between samples; 0.01 asks for 100 readings a second.
    double interval_ = 0.01;
};
