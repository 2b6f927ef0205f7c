#pragma once

#include "FeatureMatching.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <functional>
#include <optional>
#include <vector>

// Camera poses and a sparse point cloud from matched features.
//
// Without pose priors: incremental structure from motion. The pair with many matches and a
// wide enough angle between its views starts the model (essential matrix, then
// triangulation); each further view is placed from the points it sees (PnP in RANSAC),
// adds the points it can triangulate, and the whole model is refined by bundle adjustment
// (Ceres) as it grows, with the focal length refined when it was only estimated.
//
// With a pose prior for every view: the priors place the views, the tracks are
// triangulated from them, and bundle adjustment refines poses and points with the priors'
// camera positions as soft constraints, which keep the priors' frame and scale.
class StructureFromMotion {
public:
    struct Intrinsics {
        double fx = 0, fy = 0, cx = 0, cy = 0; // pixels of the features' image
    };

    struct View {
        Intrinsics intrinsics;
        bool intrinsicsKnown = false;              // else refined: one focal scale for all estimated views
        std::optional<Eigen::Matrix4d> priorCameraToWorld;
        double pixelScale = 1;                     // thresholds are given for a 640-pixel-wide image
    };

    struct Camera {
        bool registered = false;
        Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity(); // world to camera
        Eigen::Vector3d translation = Eigen::Vector3d::Zero();
        Intrinsics intrinsics;
        Eigen::Matrix4d cameraToWorld() const;
        Eigen::Vector3d centre() const { return -rotation.transpose() * translation; }
    };

    struct Point {
        Eigen::Vector3d position;
        std::vector<std::pair<int, int>> observations; // view, feature
    };

    struct Result {
        std::vector<Camera> cameras;
        std::vector<Point> points;
        int registered = 0;
        double meanReprojectionError = 0; // pixels
    };

    StructureFromMotion(std::vector<View> views, const std::vector<FeatureMatching::ImageFeatures> &features,
                        const std::vector<FeatureMatching::PairMatches> &matches);
    ~StructureFromMotion();

    // None when no model could be started or when cancelled. `progress` gets the share of
    // views placed so far.
    std::optional<Result> solve(const std::function<bool()> &cancelled, const std::function<void(double)> &progress);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
