#pragma once

#include "ShotCheckpoint.h"

#include <QImage>

#include <Eigen/Dense>

#include <optional>

// One shot as the engine uses it: its photo, the masked depth and the pose in the
// object frame (corrected by registration).
struct Shot {
    ShotCheckpoint checkpoint;
    QImage color;              // RGB888
    CameraIntrinsics colorK;   // scaled to `color`
    DepthMap depth;            // metres, masked to the object
    Eigen::Matrix4d cameraToObject = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d objectToCamera = Eigen::Matrix4d::Identity();
    bool masked = false;
    // Where the photo shows the object (Grayscale8 at `color`'s size, 255 = object); null
    // where no mask was made. Background pixels colour nothing and give no depth.
    QImage objectMask;
    // The photo file's own size (`color` may be smaller) and the radial distortion its
    // lens had (k1, k2 on normalised coordinates; `color` is already undistorted).
    QSize fileSize;
    Eigen::Vector2d radialDistortion = Eigen::Vector2d::Zero();
    // Where the depth around the mask puts the support (object frame height), with the
    // tracked pose: detection set the frame's origin on it, so it shows tracking's drift.
    std::optional<double> supportHeight;
    // The same from the depth as the sensor read it, before its scale was corrected: what
    // detection saw when it set the frame's origin.
    std::optional<double> supportHeightAsRead;
};
