#include "SimulatedWorld.h"

#include <cmath>

SimulatedWorld::SimulatedWorld(DeviceProfile profile)
    : profile_(std::move(profile)), phone_(profile_.seed), renderer_(scene_)
{
    scene_.setLightLevel(profile_.lightLevel);
    phone_.setDriftEnabled(profile_.poseDrift);
    phone_.setTarget(scene_.objectCentreWorld());
    phone_.setAutopilot(profile_.autopilot);
    phone_.placeOnCircle();
}

RenderSettings SimulatedWorld::renderSettings(const CameraIntrinsics &colour, quint32 seed) const
{
    RenderSettings s;
    s.lightLevel = scene_.lightLevel();
    s.colourFaults = profile_.colourDegradation;
    s.depthNoise = profile_.depthNoise;
    s.depthHoles = profile_.depthHoles;
    s.seed = seed;
    // Image motion during the exposure: turning sweeps the whole view, walking moves it by
    // the parallax of the object.
    const double distance = std::max(0.1, double((phone_.pose().position - scene_.objectCentreWorld()).length()));
    const double radiansPerSecond = phone_.angularSpeed() * M_PI / 180.0 + phone_.speed() / distance;
    s.motionBlurPixels = QVector2D(float(radiansPerSecond * colour.fx * SceneRenderer::exposureSeconds(s.lightLevel)), 0);
    return s;
}
