#pragma once

#include "SimulatedCamera.h"
#include "SimulatedMotionManager.h"

#include <memory>

class Scheduler;
class SimulatedWorld;

// The simulated phone's camera and motion sensor on the shared world: frames rendered
// from the phone's pose, the heading from its yaw, access and motion from the profile.
namespace SimulatedVideoDevices {
std::unique_ptr<SimulatedCamera> makeCamera(Scheduler &scheduler, std::shared_ptr<SimulatedWorld> world,
                                            SimulatedCamera::Profile profile = {});
std::unique_ptr<SimulatedMotionManager> makeMotionManager(Scheduler &scheduler, std::shared_ptr<SimulatedWorld> world);
}
