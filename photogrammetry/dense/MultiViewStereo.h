#pragma once

#include "ShotCheckpoint.h"

#include <opencv2/core.hpp>

#include <Eigen/Core>

#include <functional>
#include <optional>
#include <vector>

// Depth of every view from its neighbours' photos, on the CPU.
//
// A plane sweep: for each of a range of depths, each neighbour's photo is warped into the
// view through the plane at that depth and compared by normalised cross-correlation over
// a small window. A pixel takes the depth where the best two neighbours agree most
// (occlusion hides a point from some neighbours, rarely from all), refined between planes
// by a parabola. Then each depth must be confirmed by the depth its neighbours found for
// the same point, or it is dropped: what remains is sparse at textureless spots, but seldom
// wrong, which is what the fusion that follows needs.
class MultiViewStereo {
public:
    struct View {
        cv::Mat grey;                  // CV_32F, 0..1
        CameraIntrinsics intrinsics;   // of `grey`
        Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
        std::vector<int> neighbours;   // indices into the views
        double nearDepth = 0, farDepth = 0; // the range to sweep (metres along the axis)
    };

    struct Settings {
        int maxPlanes = 96;       // planes are about a pixel of parallax apart, up to this many
        int window = 7;           // pixels, odd
        double minScore = 0.45;   // correlation of the best neighbours
        double minTexture = 0.01; // grey-level deviation within the window
        int minConsistent = 2;    // neighbours that must confirm a depth
    };

    // One depth map per view at its grey image's size; none when cancelled.
    static std::optional<std::vector<DepthMap>> compute(const std::vector<View> &views, const Settings &settings,
                                                        const std::function<bool()> &cancelled,
                                                        const std::function<void(double)> &progress);

    // Up to `count` neighbours per view among `centres` that see the same points from a
    // useful angle. `pointsSeen` lists, per view, the sparse points it sees (positions).
    static std::vector<std::vector<int>> chooseNeighbours(const std::vector<Eigen::Vector3d> &centres,
                                                          const std::vector<std::vector<int>> &pointsSeen,
                                                          const std::vector<Eigen::Vector3d> &points, int count);
};
