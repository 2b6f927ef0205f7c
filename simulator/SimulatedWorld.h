#pragma once

#include "DeviceProfile.h"
#include "Scene.h"
#include "SceneRenderer.h"
#include "SimulatedPhone.h"

// What the simulated phone's services share: the profile, the scene, the phone moving
// in it and the renderer. Lives on the main thread.
class SimulatedWorld {
public:
    explicit SimulatedWorld(DeviceProfile profile = {});

    const DeviceProfile &profile() const { return profile_; }
    Scene &scene() { return scene_; }
    const Scene &scene() const { return scene_; }
    SimulatedPhone &phone() { return phone_; }
    const SimulatedPhone &phone() const { return phone_; }
    const SceneRenderer &renderer() const { return renderer_; }

    // The profile's fault settings, the scene's light, and motion blur from the phone's speed.
    RenderSettings renderSettings(const CameraIntrinsics &colour, quint32 seed) const;
    // What the device's depth sensor multiplies every depth by (1: exact).
    double depthScale() const { return depthScale_; }
    // A sensor calibrated wrong, beyond what the seed draws.
    void setDepthScale(double scale) { depthScale_ = scale; }

private:
    DeviceProfile profile_;
    Scene scene_;
    SimulatedPhone phone_;
    SceneRenderer renderer_;
    double depthScale_ = 1.0;
};
