#pragma once

#include "DepthObjectFinder.h"
#include "SceneRenderer.h"

#include <QMatrix4x4>

#include <vector>

// What a phone without a depth sensor knows of the scene besides its pose: the feature
// points its tracking follows from frame to frame. Corners of the colour image, where
// the scene has texture (a plain surface gives none), placed where tracking triangulated
// them: along the ray with an error growing with the square of the distance, a pixel
// off across it, and a few far off altogether.
namespace TrackedFeatures {

struct Noise {
    float baseMetres = 0.002f;      // along the ray at any distance
    float perSquareMetre = 0.010f;  // and growing with the distance squared
    float pixels = 0.5f;            // across the ray
    double outlierShare = 0.03;     // triangulated from a wrong match
};

// Cells of this many pixels hold at most one feature: trackers spread them over the image.
constexpr int cellPixels = 16;

// The features seen from the camera at `worldFromCamera` (the truth), in the tracked world
// (`trackedWorldFromCamera`), each with the pixel of `k` it was found at. `colour` is how
// the camera images (light, blur); `seed` draws this frame's errors.
std::vector<DepthObjectFinder::Point> seenFrom(const SceneRenderer &renderer, const QMatrix4x4 &worldFromCamera,
                                               const QMatrix4x4 &trackedWorldFromCamera, const CameraIntrinsics &k,
                                               const RenderSettings &colour, quint32 seed, const Noise &noise = {});

// The same for a colour image already taken from there.
std::vector<DepthObjectFinder::Point> seenIn(const QImage &image, const SceneRenderer &renderer, const QMatrix4x4 &worldFromCamera,
                                             const QMatrix4x4 &trackedWorldFromCamera, const CameraIntrinsics &k, quint32 seed,
                                             const Noise &noise = {});

// The corners of `image` a tracker follows: the strongest per cell, where the image
// changes in both directions.
std::vector<QPoint> corners(const QImage &image);

} // namespace TrackedFeatures
