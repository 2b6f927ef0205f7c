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
// (Ceres) as it grows. Views of one camera share its intrinsics: a focal length that no
// file gave is found from the matches (the essential matrices it makes of the pairs'
// fundamental ones) and refined; principal point and radial distortion (k1, k2) are
// refined once enough views are placed, held near the centre and zero by priors where the
// views do not fix them; a focal length from the file is held by a prior too.
//
// With a pose prior for every view: the priors place the views, the tracks are
// triangulated from them, and bundle adjustment refines poses and points with the priors'
// camera positions as soft constraints, which keep the priors' frame and scale.
class StructureFromMotion {
public:
    struct Intrinsics {
        double fx = 0, fy = 0, cx = 0, cy = 0; // pixels of the features' image
        double k1 = 0, k2 = 0;                 // radial distortion of normalised coordinates
    };

    struct View {
        Intrinsics intrinsics;
        bool intrinsicsKnown = false;              // else refined, per camera
        bool focalGiven = false;                   // the focal length is the file's: held by a prior
        int camera = 0;                            // views of one camera share their intrinsics
        int width = 0, height = 0;                 // of the features' image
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
