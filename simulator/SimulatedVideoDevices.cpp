/*
 * Builds the camera and the motion sensor on one shared world. Their callbacks hold the world by
 * shared pointer, which keeps it alive, and read the phone's pose when they are called, so both
 * follow the phone as it moves.
 */
#include "SimulatedVideoDevices.h"

#include "PhotoMetadata.h"
#include "SimulatedWorld.h"

#include <QtMath>

#include <cmath>

namespace SimulatedVideoDevices {

std::unique_ptr<SimulatedCamera> makeCamera(Scheduler &scheduler, std::shared_ptr<SimulatedWorld> world, SimulatedCamera::Profile profile)
{
    // Access and focal length are set here whatever the caller's profile held.
    profile.accessGranted = world->profile().cameraAccessGranted;
    profile.focalLength35mm = [](QSize size) -> std::optional<int> {
        // Whole millimetres, as phones state it.
        const CameraIntrinsics k = SceneRenderer::intrinsics(size);
        return int(std::lround(PhotoMetadata::focal35mm(k.fx, size.width(), size.height())));
    };
    auto frame = std::make_shared<quint32>(0);
    return std::make_unique<SimulatedCamera>(
        scheduler,
        [world, frame](QSize size) {
            const CameraIntrinsics k = SceneRenderer::intrinsics(size);
            // Counting frames gives each its own noise seed, yet a repeated run gets the same
            // ones: profile seed 1 starts at 104730.
            const RenderSettings settings = world->renderSettings(k, world->profile().seed * 104729u + ++*frame);
            return world->renderer().renderColour(world->phone().pose().worldFromCamera(), k, settings);
        },
        profile);
}

std::unique_ptr<SimulatedMotionManager> makeMotionManager(Scheduler &scheduler, std::shared_ptr<SimulatedWorld> world)
{
    // Yaw grows counter-clockwise seen from above, as a motion sensor's attitude does.
    const bool available = world->profile().motionAvailable;
    return std::make_unique<SimulatedMotionManager>(
        scheduler, [world] { return qDegreesToRadians(world->phone().pose().yawDegrees); }, available);
}

} // namespace SimulatedVideoDevices
