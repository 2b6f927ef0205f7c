#pragma once

#include "CameraSession.h"
#include "DeviceProfile.h"
#include "MotionManager.h"

#include <memory>

class Scheduler;
class SimulatedWorld;

// Which camera and motion sensor the video mode works with: the machine's own (Qt
// Multimedia, Qt Sensors) when the profile says "camera": "system", else the simulated
// phone's.
class VideoDeviceChoice {
public:
    VideoDeviceChoice(DeviceProfile::Camera camera, Scheduler &scheduler, std::shared_ptr<SimulatedWorld> world);

    std::unique_ptr<CameraSession> makeCameraSession() const;
    std::unique_ptr<MotionManager> makeMotionManager() const;

    // A machine's own camera gives no guided capture: no depth, no tracking.
    static DeviceProfile adjusted(DeviceProfile profile);

private:
    DeviceProfile::Camera camera_;
    Scheduler &scheduler_;
    std::shared_ptr<SimulatedWorld> world_;
};
