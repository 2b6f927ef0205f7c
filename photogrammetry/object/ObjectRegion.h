#pragma once

#include "ShotCheckpoint.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <limits>
#include <optional>
#include <vector>

// The object the cameras look at, found from their poses and a sparse point cloud: the
// region where their viewing rays meet, above the surface it stands on, without the
// room around it or the other things standing on that surface apart from it.
//
// Where the frame is unknown (photos alone), it is made: the ring of cameras gives "up",
// a plane of points below the object the support it stands on, and the object frame puts
// its origin on that support, below the object, with Z up. Scale is then set so the object
// has a stated height. Where the frame is known (poses from the capture), it is kept.
class ObjectRegion {
public:
    struct Camera {
        Eigen::Matrix4d cameraToWorld;
        CameraIntrinsics intrinsics;
    };

    // Where the frame and scale are known: Z up, support at z = 0, metres.
    static std::optional<ObjectRegion> inKnownFrame(const std::vector<Camera> &cameras,
                                                    const std::vector<Eigen::Vector3d> &points);
    // Frame from the cameras and the points; scaled so the object is `heightMetres` tall.
    static std::optional<ObjectRegion> inNewFrame(const std::vector<Camera> &cameras,
                                                  const std::vector<Eigen::Vector3d> &points, double heightMetres);

    // Maps world points into the object frame (a similarity).
    Eigen::Vector3d toObject(const Eigen::Vector3d &world) const { return scale_ * (rotation_ * world + translation_); }
    // A camera's pose in the object frame (rigid).
    Eigen::Matrix4d cameraToObject(const Eigen::Matrix4d &cameraToWorld) const;

    double scale() const { return scale_; }
    // The object frame grows by `factor` about its origin (a scale found again later).
    void scaleBy(double factor);
    bool hasSupport() const { return hasSupport_; }
    // The object's box in the object frame.
    const Eigen::Vector3d &boundsMin() const { return boundsMin_; }
    const Eigen::Vector3d &boundsMax() const { return boundsMax_; }
    // Height above the support below which points belong to the support (object frame).
    double supportClearance() const { return clearance_; }
    // Whether a point may be of the object: in its box with a margin for the extremes the
    // box's percentiles leave out (a handle's tip, a rim), above the support.
    bool contains(const Eigen::Vector3d &objectPoint) const;
    // Nothing outside `box` (object frame; the user's) is the object; below it lies the support.
    void keepWithin(const Eigen::AlignedBox3d &box);

private:
    bool fitBox(const std::vector<Eigen::Vector3d> &objectPoints);
    void fitSupport(const std::vector<Eigen::Vector3d> &points);
    // The cameras' median distance from the vertical line through the axis, in the frame
    // the box is fitted in.
    double ringRadius(const std::vector<Camera> &cameras) const;

    Eigen::Matrix3d rotation_ = Eigen::Matrix3d::Identity(); // world to object axes
    Eigen::Vector3d translation_ = Eigen::Vector3d::Zero();
    double scale_ = 1;
    bool hasSupport_ = true;
    double clearance_ = 0;
    // Height above the support: the plane z = 0, or, in a tracked frame, the plane the
    // support's points fit, as tracking tilts it by a degree or so.
    Eigen::Vector4d support_ = Eigen::Vector4d(0, 0, 1, 0);
    double heightAboveSupport(const Eigen::Vector3d &p) const { return support_.head<3>().dot(p) + support_.w(); }
    // Where the cameras looked, on the support, and the cell its footprint is measured in;
    // in the frame the box is fitted in, before any scale.
    Eigen::Vector2d axis_ = Eigen::Vector2d::Zero();
    double cell_ = 0;
    // How far from the axis the object may reach: inside the cameras that walk around it.
    double reach_ = std::numeric_limits<double>::infinity();
    Eigen::Vector3d boundsMin_, boundsMax_;
    std::optional<Eigen::AlignedBox3d> limit_;
};
