#pragma once

#include "Scene.h"
#include "ShotCheckpoint.h"

#include <QImage>
#include <QMatrix4x4>
#include <QSize>
#include <QVector2D>

// What a render should look like. The faults are those of a phone's camera and depth
// sensor; each can be turned off to isolate it.
struct RenderSettings {
    double lightLevel = 1.0;      // 0 = dark, 1 = well lit
    bool colourFaults = true;     // darkening and noise with low light, motion blur
    QVector2D motionBlurPixels;   // image motion during the exposure, in colour pixels
    bool depthNoise = true;       // noise growing with the square of the distance
    bool depthHoles = true;       // no depth at silhouettes and grazing angles
    bool correlatedDepthNoise = true; // with depthNoise: part of it shared by neighbouring pixels
    bool mixedPixels = true;      // with depthHoles: a band of 1-3 pixels at some silhouettes mixes the two depths
    bool fixedPatternNoise = true; // with depthNoise: part of it fixed to the sensor's pixels, shot after shot
    double depthScale = 1.0;      // the device's depth scale error (1: none)
    quint32 seed = 1;             // noise pattern of this shot
    quint32 sensorSeed = 1;       // the sensor's own fixed pattern: the same for every shot of a device
};

struct RenderedView {
    QImage colour;  // RGB32
    DepthMap depth; // metres, 0 = no measurement
    CameraIntrinsics colourIntrinsics;
    CameraIntrinsics depthIntrinsics;
};

// A small software renderer: z-buffered triangles, perspective-correct texturing,
// Lambert shading. Cameras look down +Z with +X right and +Y down; `worldFromCamera`
// places the camera in the scene's world frame. Reentrant: renders may run on any
// thread as long as the scene is not changed meanwhile.
class SceneRenderer {
public:
    explicit SceneRenderer(const Scene &scene) : scene_(scene) {}

    static constexpr double horizontalFieldOfViewDegrees = 65.0;
    static inline const QSize depthSize{256, 192};
    static CameraIntrinsics intrinsics(QSize size, double horizontalFovDegrees = horizontalFieldOfViewDegrees);

    // Colour at `colourSize`, depth at the depth sensor's size, same field of view. What
    // the phone's sensors give: nothing of which pixel is the object.
    RenderedView render(const QMatrix4x4 &worldFromCamera, QSize colourSize, const RenderSettings &settings) const;
    QImage renderColour(const QMatrix4x4 &worldFromCamera, const CameraIntrinsics &k, const RenderSettings &settings) const;
    // `trueSilhouette` (optional, Grayscale8, 255 = object) is the renderer's truth, for
    // measuring only: nothing a phone would know.
    void renderDepth(const QMatrix4x4 &worldFromCamera, const CameraIntrinsics &k, const RenderSettings &settings,
                     DepthMap *depth, QImage *trueSilhouette = nullptr) const;

    // The depth noise's spread at `metres` (metres): a base and a part growing with the
    // square of the distance.
    static float depthNoiseSigma(float metres) { return 0.001f + 0.004f * metres * metres; }

    // Exposure time the camera picks for a light level (longer in the dark, so more blur).
    static double exposureSeconds(double lightLevel);

private:
    struct GBuffer;
    void rasterise(const QMatrix4x4 &worldFromCamera, const CameraIntrinsics &k, GBuffer &g) const;

    const Scene &scene_;
};
