/*
 * Turns one stored camera setting into matching devices: both factories test the same value, so
 * camera and motion sensor come either both from Qt or both from the simulation, where they share
 * one scheduler and one world.
 */
#include "VideoDeviceChoice.h"

#include "QtCameraSession.h"
#include "QtMotionManager.h"
#include "SimulatedVideoDevices.h"

VideoDeviceChoice::VideoDeviceChoice(DeviceProfile::Camera camera, Scheduler &scheduler, std::shared_ptr<SimulatedWorld> world)
    : camera_(camera), scheduler_(scheduler), world_(std::move(world))
{
}

std::unique_ptr<CameraSession> VideoDeviceChoice::makeCameraSession() const
{
    if (camera_ == DeviceProfile::Camera::system)
        return std::make_unique<QtCameraSession>();
    return SimulatedVideoDevices::makeCamera(scheduler_, world_);
}

std::unique_ptr<MotionManager> VideoDeviceChoice::makeMotionManager() const
{
    if (camera_ == DeviceProfile::Camera::system)
        return std::make_unique<QtMotionManager>();
    return SimulatedVideoDevices::makeMotionManager(scheduler_, world_);
}

DeviceProfile VideoDeviceChoice::adjusted(DeviceProfile profile)
{
    // Works on its own copy of the profile; one with another camera comes back unchanged.
    if (profile.camera == DeviceProfile::Camera::system)
        profile.isSupported = false;
    return profile;
}
