#pragma once

#include "ObjectCaptureSession.h"
#include "ShotCheckpoint.h"

#include <QImage>
#include <QMatrix4x4>
#include <QVector3D>

#include <optional>
#include <vector>

// What the phone makes of the object from its own depth: where the support plane lies,
// where the object stands on it (detection), and which pixels of a shot are the object
// (its mask). Frames have +Z along gravity, which the phone's motion sensor knows.
namespace DepthObjectFinder {

// A depth map's points in another frame (`frameFromCamera`), one per measured pixel.
struct Point {
    QVector3D position;
    int x = 0, y = 0;
};
std::vector<Point> pointsOf(const DepthMap &depth, const CameraIntrinsics &k, const QMatrix4x4 &frameFromCamera);

// The height of the level surface most of `points` lie on, among those within
// `[minRadius, maxRadius]` of `centre` horizontally and `nearHeight` +- `heightRange`.
std::optional<float> supportHeight(const std::vector<Point> &points, const QVector3D &centre, float minRadius,
                                   float maxRadius, float nearHeight, float heightRange);

// A support plane, z = slopeX x + slopeY y + height, nearly level.
struct Plane {
    float slopeX = 0, slopeY = 0, height = 0;
    float heightAt(float x, float y) const { return slopeX * x + slopeY * y + height; }
    float heightOf(const QVector3D &p) const { return p.z() - heightAt(p.x(), p.y()); }
};

// The nearly level plane most of `points` fit within `tolerance`, near and below `eye`.
std::optional<Plane> supportPlane(const std::vector<Point> &points, const QVector3D &eye, float tolerance);

struct Detection {
    QMatrix4x4 worldFromFrame; // origin on the support below the object's centre, facing the user
    ObjectCapture::BoundingBox box; // in that frame
};

// The object the camera is aimed at: the connected points standing on the support nearest
// the image's centre. `worldFromCamera` is the tracked pose, `yawDegrees` where the user faces.
std::optional<Detection> detect(const DepthMap &depth, const CameraIntrinsics &k, const QMatrix4x4 &worldFromCamera,
                                double yawDegrees);

// The same from a tracker's feature points (a phone without a depth sensor): sparse,
// noisy along the ray, some wrong; the support is the plane they fit. Each point's pixel
// is in `k`.
std::optional<Detection> detectFromFeatures(const std::vector<Point> &features, const CameraIntrinsics &k,
                                            const QMatrix4x4 &worldFromCamera, double yawDegrees);

// Height above the support below which a point counts as the support: the sensor's noise
// at arm's length.
constexpr float supportClearance = 0.004f;

// The same for tracked features, whose error is larger.
constexpr float featureClearance = 0.012f;

// The shot's object mask at depth resolution (255 = object): measured points inside the
// user's box and above the support plane found in this shot. No depth, no mask.
QImage mask(const DepthMap &depth, const CameraIntrinsics &k, const QMatrix4x4 &frameFromCamera,
            const ObjectCapture::BoundingBox &box);

} // namespace DepthObjectFinder
