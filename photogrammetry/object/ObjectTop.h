#pragma once

#include "ShotCheckpoint.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

// The height of an object's top above its support (z = 0, Z up), from the depth of views
// around it. Depth strays above the top: stereo carries a thin edge's depth onto the
// background beyond it, and on a turntable the still room is consistent along the turning
// axis, above the object. Each view sees past such a point to what lies behind it, so a
// point another view sees through is not the object's.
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
        // Pixels this near a view's own outline give no top: matching carries an edge's
        // depth a few pixels onto the background beyond it.
        int outlineMargin = 3;
    };

    explicit ObjectTop(std::vector<View> views) : ObjectTop(std::move(views), Settings{}) {}
    ObjectTop(std::vector<View> views, Settings settings);

    // The top's height; none when the views hold too little depth to say.
    std::optional<double> height() const;

private:
    bool seenThrough(const Eigen::Vector3d &point, size_t fromView) const;
    bool nearOutline(const DepthMap &map, int x, int y) const;

    std::vector<View> views_;
    std::vector<Eigen::Matrix4d> objectToCamera_;
    Settings settings_;
};
