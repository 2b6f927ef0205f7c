#pragma once

#include "ShotCheckpoint.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <optional>
#include <vector>

// The object in depth that came without object masks: what stands on the support plane
// at the frame's origin (detection puts it on the support below the
// object), without the table, the room or the other things standing near it.
namespace DepthIsolation {

struct View {
    DepthMap *depth = nullptr; // cleared where it is not the object
    CameraIntrinsics intrinsics;
    Eigen::Matrix4d cameraToFrame = Eigen::Matrix4d::Identity();
};

// Height above the support below which depth is taken for the support: the sensor's
// noise at arm's length.
constexpr double supportClearance = 0.004;

// Clears every measurement of `views` (one tracking frame, Z up) that is not the object;
// the support's height, or none (nothing changed) when no object stands at the origin.
std::optional<double> isolate(std::vector<View> &views);

// Clears every measurement of `views` (Z up, the support at z = `support`) but the object
// standing at the origin, apart from what stands beside it, however close; false (nothing
// changed) when nothing stands there.
bool keepStandingObject(std::vector<View> &views, double support);

// Clears what lies beside or above `box` (the view's frame; the user's box): none of it is
// the object. What lies below is the support's, and kept.
void keepWithin(View &view, const Eigen::AlignedBox3d &box);

// Clears measurements that straddle a silhouette: a depth far from a neighbour's is a mix
// of two surfaces, not a point of either.
void clearMixedPixels(DepthMap &depth);

} // namespace DepthIsolation
