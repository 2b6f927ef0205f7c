#pragma once

#include <QImage>
#include <QMatrix4x4>
#include <QString>
#include <QVector3D>

#include <array>
#include <optional>
#include <vector>

// What the capture session leaves in the checkpoint folder for every shot, and what
// the reconstruction engine reads back. One JSON file per shot:
//
//   <checkpoint>/shots/<image stem>.json
//   {
//     "version": 1,
//     "image": "IMG_0001.HEIC",                  // file name in the images folder
//     "pass": 0, "flipped": false,               // scan pass (0..2), object on its side
//     "trackingFrame": 0,                        // the frame `cameraToObject` is in (below)
//     "colorIntrinsics": {"width","height","fx","fy","cx","cy"},   // pixels
//     "depthIntrinsics": {"width","height","fx","fy","cx","cy"},
//     "cameraToObject": [16 numbers, row-major 4x4],  // metres
//     "depth": "IMG_0001.depth.png",             // 16-bit grey, units of `depthUnitMeters`, 0 = no depth
//     "depthUnitMeters": 0.0001,
//     "mask": "IMG_0001.mask.png",               // 8-bit grey at depth resolution, 255 = object
//     "box": {"centre": [x, y, z], "halfExtent": [x, y, z]}  // the user's box, tracking frame, metres
//   }
//
// A phone without a depth sensor leaves out "depth", "depthIntrinsics", "depthUnitMeters"
// and "mask": its shots carry pose and intrinsics only.
//
// Cameras look down +Z with +X right and +Y down (pixel rows). A pose is expressed in the
// frame the session placed when it detected the object: origin on the supporting surface
// below the object's centre, +Z up, turned as the box was. The first detection gives
// tracking frame 0, the scan's object frame. Passes that follow without a flip keep the
// frame (tracking goes on). A pass after a flip starts with a new detection and so a new
// frame (1, 2, ...): the object now lies on another side, and nothing recorded says how
// that frame relates to frame 0. Reconstruction finds that from the data (the geometry
// and the images of the shots) and expresses its model in frame 0.
struct CameraIntrinsics {
    int width = 0;
    int height = 0;
    double fx = 0, fy = 0, cx = 0, cy = 0;
};

struct DepthMap {
    int width = 0;
    int height = 0;
    std::vector<float> metres; // row-major; 0 = no measurement

    float at(int x, int y) const { return metres[size_t(y) * size_t(width) + size_t(x)]; }
};

struct ShotCheckpoint {
    QString image;
    int pass = 0;
    bool flipped = false;
    int trackingFrame = 0;
    CameraIntrinsics colorIntrinsics;
    CameraIntrinsics depthIntrinsics;
    QMatrix4x4 cameraToObject;
    QString depthFile;
    QString maskFile;
    double depthUnitMeters = 0.0001;
    // The box the user left around the object when the frame was detected; empty when none.
    QVector3D boxCentre, boxHalfExtent;

    static QString shotsFolder(const QString &checkpointFolder);

    bool hasDepth() const { return !depthFile.isEmpty(); }
    bool hasBox() const { return boxHalfExtent.x() > 0 && boxHalfExtent.y() > 0 && boxHalfExtent.z() > 0; }

    // Writes the JSON, the depth and the mask (when the shot has depth); false with `error`
    // set on failure.
    bool write(const QString &checkpointFolder, const DepthMap &depth, const QImage &mask, QString *error) const;

    // Every shot in the folder, sorted by image name; none with `error` when any is unreadable.
    static std::optional<std::vector<ShotCheckpoint>> readAll(const QString &checkpointFolder, QString *error);
    static std::optional<ShotCheckpoint> read(const QString &jsonPath, QString *error);
    std::optional<DepthMap> readDepth(const QString &checkpointFolder, QString *error) const;
    QImage readMask(const QString &checkpointFolder) const; // null when missing
};
