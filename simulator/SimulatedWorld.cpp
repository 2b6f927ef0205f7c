/*
 * Builds the shared scene, phone and renderer from one device profile, and turns the phone's
 * present movement into render settings. The profile's seed fixes the scene's layout, the phone's
 * random streams and the depth scale, so the same profile gives the same world again.
 */
#include "SimulatedWorld.h"

#include <cmath>
#include <random>

// The members depend on their order of declaration: the scene is made from `profile_`, and the
// renderer from the scene.
SimulatedWorld::SimulatedWorld(DeviceProfile profile)
    : profile_(std::move(profile)), scene_([this] {
          SceneSettings scene = profile_.scene;
          scene.layout = profile_.seed;
          return scene;
      }()),
      phone_(profile_.seed), renderer_(scene_)
{
    if (profile_.depthScaleError) {
        // Each device measures depth a little long or short: 0.3 to 0.8 %, fixed by its seed.
        std::mt19937 random(profile_.seed ^ 0x5BD1E995u);
        const double magnitude = std::uniform_real_distribution<double>(0.003, 0.008)(random);
        // The sign is a second draw from the same generator. A given `depthScaleErrorSize`
        // replaces both draws and carries its own sign: -0.005 gives a scale of 0.995.
        depthScale_ = 1.0 + (random() % 2 ? magnitude : -magnitude);
        if (profile_.depthScaleErrorSize)
            depthScale_ = 1.0 + *profile_.depthScaleErrorSize;
    }
    scene_.setLightLevel(profile_.lightLevel);
    phone_.setDriftEnabled(profile_.poseDrift);
    phone_.setJitterEnabled(profile_.trackingJitter);
    phone_.setTarget(scene_.objectCentreWorld());
    phone_.setAutopilot(profile_.autopilot);
    // Comes last because the circle is defined by the target and the autopilot's settings.
    phone_.placeOnCircle();
}

RenderSettings SimulatedWorld::renderSettings(const CameraIntrinsics &colour, quint32 seed) const
{
    RenderSettings s;
    s.lightLevel = scene_.lightLevel();
    s.colourFaults = profile_.colourDegradation;
    s.depthNoise = profile_.depthNoise;
    s.depthHoles = profile_.depthHoles;
    s.correlatedDepthNoise = profile_.correlatedDepthNoise;
    s.mixedPixels = profile_.mixedPixels;
    s.fixedPatternNoise = profile_.fixedPatternNoise;
    s.sensorSeed = profile_.seed;
    s.depthScale = depthScale_;
    s.seed = seed;
    // Image motion during the exposure: turning sweeps the whole view, walking moves it by
    // the parallax of the object.
    const double distance = std::max(0.1, double((phone_.pose().position - scene_.objectCentreWorld()).length()));
    // Both parts are angular rates and add up: 15 degrees per second is 0.26 rad/s, and walking
    // 0.13 m/s at 0.5 m adds another 0.26. Times `fx` and the exposure time this becomes pixels,
    // laid along the image's x axis. The 0.1 m floor on the distance keeps the division finite at
    // the object's centre.
    const double radiansPerSecond = phone_.angularSpeed() * M_PI / 180.0 + phone_.speed() / distance;
    s.motionBlurPixels = QVector2D(float(radiansPerSecond * colour.fx * SceneRenderer::exposureSeconds(s.lightLevel)), 0);
    return s;
}
