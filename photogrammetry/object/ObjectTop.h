#pragma once

#include "ShotCheckpoint.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

// The height of an object's top above its support (z = 0, Z up), from the depth of views
// around it. Depth strays above the top: on a turntable the still room is consistent
// along the turning axis, above the object, wherever the still background was not left
// out. Other views see past such a point to the object behind it, so a point other views
// see through is not the object's.
class ObjectTop {
public:
    struct View {
        const DepthMap *depth = nullptr; // metres along the axis; 0: none
        CameraIntrinsics intrinsics;
        Eigen::Matrix4d cameraToObject = Eigen::Matrix4d::Identity();
    };

    struct Settings {
        // Of the points, the share that may lie above the top: the surface's own noise.
        double aboveShare = 0.002;
        // A view sees through a point when its depth there lies this far beyond it (of
        // the point's depth): well beyond stereo's noise, well short of the gap behind
        // a rim to the far wall.
        double seenThrough = 0.02;
        // Views that must see through a point before it is taken for a stray.
        int seenThroughBy = 2;
        // Off: the top is the plain share of all points, strays and all.
        bool dropSeenThrough = true;
    };

    explicit ObjectTop(std::vector<View> views) : ObjectTop(std::move(views), Settings{}) {}
    ObjectTop(std::vector<View> views, Settings settings);

    // The top's height; none when the views hold too little depth to say.
    std::optional<double> height() const;

private:
    bool seenThrough(const Eigen::Vector3d &point, size_t fromView) const;

    std::vector<View> views_;
    std::vector<Eigen::Matrix4d> objectToCamera_;
    Settings settings_;
};
