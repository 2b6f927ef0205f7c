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
    // Where the depth around the mask puts the support (object frame height), with the
    // tracked pose: detection set the frame's origin on it, so it shows tracking's drift.
    std::optional<double> supportHeight;
};
