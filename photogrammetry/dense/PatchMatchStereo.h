#pragma once

#include "ShotCheckpoint.h"

#include <opencv2/core.hpp>

#include <Eigen/Core>

#include <functional>
#include <vector>

// Depth and normal of one view by PatchMatch on slanted planes.
//
// Every pixel holds a plane (its depth and normal) and what it costs: one minus the
// bilateral-weighted normalised cross-correlation of the pixel's window with each
// neighbour's photo warped through that plane, averaged over the best-matching neighbours
// (a point hidden from some neighbours is seldom hidden from all). Red-black sweeps let each
// pixel take the cheapest of its neighbours' planes, then try nearby random ones. Scales run
// from coarse to fine, each starting from the last: at the coarse scale a window spans
// enough of a faint surface to find it, and the fine scale only refines it. Where the
// window is plain, it samples farther out.
class PatchMatchStereo {
public:
    struct Camera {
        cv::Mat grey; // CV_32F, 0..1
        CameraIntrinsics intrinsics;
        Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
    };

    struct Settings {
        int levels = 3;
        int coarseIterations = 5;
        int iterations = 2;
        int fineIterations = 1;
        int bestViews = 3;
        double nearDepth = 0, farDepth = 0;
        unsigned seed = 1;
    };

    struct Planes {
        cv::Mat depth;   // CV_32F, metres along the axis; 0 where not solved
        cv::Mat normals; // CV_32FC3, camera frame
        cv::Mat cost;    // CV_32F, 0 (perfect) .. 2
    };

    // `active` (CV_8U at the reference's size, or empty for every pixel) says which pixels
    // to solve; `seeds` are points (world) the reference sees, planes to start from.
    static Planes solve(const Camera &reference, const std::vector<Camera> &neighbours, const cv::Mat &active,
                        const std::vector<Eigen::Vector3d> &seeds, const Settings &settings,
                        const std::function<bool()> &cancelled);
};
