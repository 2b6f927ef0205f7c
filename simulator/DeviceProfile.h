#pragma once

#include "Scene.h"
#include "SimulatedPhone.h"

#include <QString>

#include <optional>

// The simulated device, chosen by a small JSON file. Every key is optional; unknown
// keys and wrong types are errors (a typo must not silently fall back to a default).
//
//   {
//     "idiom": "phone" | "tablet",
//     "orientation": "portrait" | "portraitUpsideDown" | "landscapeLeft" | "landscapeRight"
//                    | "faceUp" | "faceDown" | "unknown",
//     "guidedCaptureSupported": true,   // false: the app takes the video path
//     "cameraAccess": "granted" | "denied",
//     "motionAvailable": true,          // the motion sensor
//     "depthSensor": true,              // false: shots carry pose and intrinsics, no depth;
//                                       // the object is found from tracked feature points
//     "objectMasks": true,              // false: depth without the phone's object masks
//     "scene": {                        // what the phone looks at
//       "object": "mug" | "vase" | "cup", "clutter": true, "room": true
//     },
//     "lightLevel": 1.0,                // 0 = dark .. 1 = well lit room
//     "faults": {                       // the honest sensor faults, each on by default
//       "depthNoise": true, "depthHoles": true, "poseDrift": true, "colourDegradation": true,
//       "correlatedDepthNoise": true, "mixedPixels": true, "depthScaleError": true,
//       "fixedPatternNoise": true, "trackingJitter": true
//     },
//     "autopilot": {                    // null or absent "enabled": manual moves only
//       "enabled": true,
//       "degreesPerSecond": 15,         // pace around the object
//       "distanceMetres": 0.5,
//       "passElevationDegrees": [20, 5, 45],   // first pass, lower, higher
//       "flippedPassElevationDegrees": [10, 30],  // passes after the first flip, the second...
//       "mistake": "none" | "tooClose" | "tooFar" | "tooFast" | "aimingAway" | "erratic",
//       "aimJitter": true               // a hand's wobble of a few degrees and centimetres
//     },
//     "shotsPerPass": 60,               // a pass's image budget before over-capturing
//     "seed": 1,                        // noise and drift pattern
//     "objectFlippable": true,          // false: the session reports the object not flippable
//     "failAtShot": 0,                  // > 0: the session fails while taking that shot
//     "lightChanges": [{"atSeconds": 30, "lightLevel": 0.2}],  // from the session's start
//     "camera": "simulated" | "system"  // system: the machine's own camera and motion sensor
//   }
struct DeviceProfile {
    enum class Idiom { phone, tablet };
    enum class Orientation { unknown, portrait, portraitUpsideDown, landscapeLeft, landscapeRight, faceUp, faceDown };

    Idiom idiom = Idiom::phone;
    Orientation orientation = Orientation::portrait;
    bool isSupported = true; // guided capture
    bool cameraAccessGranted = true;
    bool motionAvailable = true;
    bool depthSensor = true;
    bool objectMasks = true;
    SceneSettings scene;
    double lightLevel = 1.0;
    bool depthNoise = true;
    bool depthHoles = true;
    bool poseDrift = true;
    bool colourDegradation = true;
    bool correlatedDepthNoise = true;
    bool mixedPixels = true;
    bool depthScaleError = true; // a fixed error of the device's depth scale, from the seed
    std::optional<double> depthScaleErrorSize; // with depthScaleError: this one (0.006: 0.6 % long)
    bool fixedPatternNoise = true; // part of the depth noise the same in every shot
    bool trackingJitter = true;    // the tracked pose shakes a little from frame to frame
    std::optional<AutopilotSettings> autopilot = AutopilotSettings{};
    int shotsPerPass = 60;
    quint32 seed = 1;
    bool objectFlippable = true;
    int failAtShot = 0;
    struct LightChange {
        double atSeconds = 0;
        double lightLevel = 1.0;
        bool operator==(const LightChange &o) const { return atSeconds == o.atSeconds && lightLevel == o.lightLevel; }
    };
    std::vector<LightChange> lightChanges; // in time order
    enum class Camera { simulated, system };
    Camera camera = Camera::simulated;

    // `error` names the offending key on failure.
    static std::optional<DeviceProfile> fromJson(const QByteArray &json, QString *error);
    static std::optional<DeviceProfile> fromFile(const QString &path, QString *error);
};
