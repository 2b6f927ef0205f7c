#pragma once

#include "ShotCheckpoint.h"

#include <opencv2/core.hpp>

#include <Eigen/Core>

#include <functional>
#include <optional>
#include <vector>

// Depth and normal of every view from its neighbours' photos, on the CPU.
//
// Each view is solved by PatchMatch on slanted planes (PatchMatchStereo), then each depth
// must be confirmed by the depths its neighbours found for the same point (the point seen
// from the neighbour at its own depth lands back on the pixel at the same depth), or it is
// dropped. Views are taken one at a time, in an order that keeps neighbours close, so only
// a few views' images and unconfirmed depths are held at once whatever the photo count;
// the threads share the pixels of the view under way.
class MultiViewStereo {
public:
    struct View {
        CameraIntrinsics intrinsics; // at the size its images come in
        Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
        std::vector<int> neighbours; // indices into the views, best first
        double nearDepth = 0, farDepth = 0; // where the surface may be (metres along the axis)
        std::vector<Eigen::Vector3d> seeds; // sparse points the view sees (world): where the search starts
    };

    // A view's images, asked for when the view or a neighbour is under way: its grey photo
    // (CV_32F, 0..1, undistorted, at the view's intrinsics) and its mask (CV_8U, 255 where
    // depth is wanted, any size; empty for all of it).
    struct Images {
        std::function<cv::Mat(int view)> grey;
        std::function<cv::Mat(int view)> mask;
    };

    struct Result {
        DepthMap depth;     // metres along the axis; 0 where nothing was confirmed
        cv::Mat normals;    // CV_32FC3, unit, in the camera's frame, towards it
        cv::Mat confidence; // CV_32F, 0..1: how many neighbours confirmed, how well it matched
    };

    struct Settings {
        int levels = 3;            // scales, each half the next; the coarsest is solved first
        int coarseIterations = 5;  // red-black sweeps at the coarsest scale
        int iterations = 2;        // and at each finer one but the finest
        int fineIterations = 1;    // at the finest, which only refines
        int bestViews = 3;         // a plane's cost: the mean over its best-matching neighbours
        double maxCost = 0.75;     // 1 - correlation, beyond which a depth is no match
        int minConsistent = 2;     // neighbours that must confirm a depth
        double reprojection = 2.0; // pixels, for a neighbour to confirm
        double depthAgreement = 0.01; // relative, for a neighbour to confirm
    };

    using Deliver = std::function<void(int view, Result &&result)>;

    // Hands each view's confirmed result to `deliver` (on the calling thread) as soon as it
    // is made; false when cancelled.
    static bool compute(const std::vector<View> &views, const Images &images, const Settings &settings, const Deliver &deliver,
                        const std::function<bool()> &cancelled, const std::function<void(double)> &progress);

    // Up to `count` neighbours per view, best first, among the cameras that see the same
    // points from a useful angle. `pointsSeen` lists, per view, the sparse points it sees.
    static std::vector<std::vector<int>> chooseNeighbours(const std::vector<Eigen::Matrix4d> &cameraToWorld,
                                                          const std::vector<std::vector<int>> &pointsSeen,
                                                          const std::vector<Eigen::Vector3d> &points, int count);
};
