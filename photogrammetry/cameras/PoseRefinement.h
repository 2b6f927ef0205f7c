#pragma once

#include "DepthFusion.h"
#include "ShotCheckpoint.h"

#include <Eigen/Core>

#include <functional>
#include <optional>
#include <vector>

// Corrects the tracked pose of every shot against the surface the shots before it measured.
//
// Tracking drifts as the phone walks round the object, so depth fused with the tracked
// poses smears the surface by a few millimetres and shifts it as a whole. The first shot,
// taken right after the object was found, has drifted least: it anchors the frame. Each
// later shot, starting from the correction its predecessor needed (drift changes slowly),
// is registered to the signed distance volume of the shots before it, then fused into it.
//
// Drift is a slow wander of the tracked position plus a turn about the vertical; seen
// from the distance a capture is taken at, the turn moves the object sideways, which a
// translation absorbs. So only a translation is solved for: solving for rotation as well
// is ill-posed on bodies of revolution, which objects often are.
//
// The first frame's origin stands on the support where detection read it: every shot of
// the frame that sees the support around the object says how far tracking had drifted up
// or down by the time of the first shot, and the frame is moved onto the support, so that
// the surface is built standing at z = 0. Detection read the support from the depth as the
// sensor gave it, before its scale was corrected: a sensor reading long saw the support
// lower by that fraction of the camera's height. Where that was, as the shots see it, is
// the capture frame's z = 0 (`supportAboveFrame`): the model is written back there.
//
// A pass after a flip comes in a tracking frame of its own, placed from the surfaces at a
// coarse sampling. Its shots are first registered among themselves, in a volume of their
// own; then the frame is settled as a whole, by a rigid motion, against the fused surface
// of the frames before it (all of its shots together hold the tilt and turn that one shot
// cannot), and fused as settled.
class PoseRefinement {
public:
    struct Shot {
        const DepthMap *depth = nullptr; // masked to the object
        CameraIntrinsics intrinsics;     // of the depth map
        Eigen::Matrix4d cameraToObject = Eigen::Matrix4d::Identity();
        int frame = 0;                   // the tracking frame its pose came in
        std::optional<double> supportHeight; // of the support around the object, as tracked
        std::optional<double> supportHeightAsRead; // the same from the depth before its scale was corrected
    };

    struct Summary {
        int registered = 0;           // shots whose own registration was accepted
        int carried = 0;              // shots that kept their predecessor's correction
        double largestCorrection = 0; // metres
        int framesSettled = 0;        // later tracking frames moved as a whole
        double supportLift = 0;       // metres the first frame moved down onto its support
        double supportAboveFrame = 0; // metres the support then stands above where detection read it
    };

    // Shots are registered to, and fused into, `volume`.
    explicit PoseRefinement(DepthFusion &volume) : volume_(volume) {}

    // Refines `cameraToObject` of every shot in place, in capture order. `cancelled` is
    // asked between shots; `progress` gets the fraction done.
    Summary refine(std::vector<Shot> &shots, const std::function<bool()> &cancelled,
                   const std::function<void(double)> &progress) const;

private:
    DepthFusion &volume_;
};
