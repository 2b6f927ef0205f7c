#pragma once

// The model structure from motion grows, shared by its registration and its bundle
// adjustment; not for use outside the two.
#include "StructureFromMotion.h"

#include <Eigen/Dense>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace StructureFromMotionLimits {
constexpr double kReprojectionLimit = 4.0; // pixels at 640 wide
// Views a camera needs before its principal point and distortion are refined.
constexpr int kLensViews = 6;
} // namespace StructureFromMotionLimits

// A camera's intrinsics as Ceres refines them: focal length, principal point, k1, k2.
using LensParameters = std::array<double, 5>;

struct StructureFromMotion::Impl {
    std::vector<View> views;
    const std::vector<FeatureMatching::ImageFeatures> &features;
    const std::vector<FeatureMatching::PairMatches> &matches;

    std::vector<Camera> cameras;
    std::vector<std::array<double, 6>> parameters; // angle-axis, translation
    // The first two views: one holds the frame, the other the scale.
    int frameView = -1, scaleView = -1;
    // One lens per camera: what Ceres refines, and where it started.
    struct Lens {
        LensParameters parameters{};
        LensParameters initial{};
        double aspect = 1;
        bool known = false, focalGiven = false;
        int width = 0, height = 0;
    };
    std::vector<Lens> lenses;
    std::vector<int> lensOf; // per view
    // Per view, per feature: the undistorted normalised ray, for the lenses as they are.
    std::vector<std::vector<Eigen::Vector2d>> rays;
    void refreshRays();
    // Focal lengths no file gave, found from the pairs' fundamental matrices.
    void estimateFocalLengths();

    // Tracks: the same scene point seen in several views.
    std::vector<std::vector<std::pair<int, int>>> tracks;
    std::vector<std::vector<int>> trackOf; // per view, per feature: track or -1
    std::vector<int> pointOfTrack;         // -1 until triangulated
    std::vector<Eigen::Vector3d> positions;  // per point
    std::vector<int> trackOfPoint;
    std::vector<std::vector<std::pair<int, int>>> observations; // per point: view, feature that agree
    std::vector<bool> removed;              // per point

    Impl(std::vector<View> v, const std::vector<FeatureMatching::ImageFeatures> &f, const std::vector<FeatureMatching::PairMatches> &m)
        : views(std::move(v)), features(f), matches(m)
    {
        std::map<int, int> lensOfCamera;
        for (const View &view : views) {
            // Known intrinsics are each view's own.
            const auto [it, added] = view.intrinsicsKnown ? std::pair(lensOfCamera.end(), true)
                                                          : lensOfCamera.emplace(view.camera, int(lenses.size()));
            lensOf.push_back(added ? int(lenses.size()) : it->second);
            if (!added)
                continue;
            Lens lens;
            const Intrinsics &k = view.intrinsics;
            lens.parameters = {k.fx, k.cx, k.cy, k.k1, k.k2};
            lens.aspect = k.fx > 0 ? k.fy / k.fx : 1.0;
            lens.known = view.intrinsicsKnown;
            lens.focalGiven = view.focalGiven;
            lens.width = view.width > 0 ? view.width : int(std::lround(2 * k.cx));
            lens.height = view.height > 0 ? view.height : int(std::lround(2 * k.cy));
            lens.initial = lens.parameters;
            lenses.push_back(lens);
        }
    }

    void buildTracks();
    Eigen::Vector2d normalised(int view, int feature) const;
    double pixelLimit(int view) const { return limitFactor * StructureFromMotionLimits::kReprojectionLimit * views[size_t(view)].pixelScale; }
    // Above 1 while poses are still only priors: their drift moves points by many pixels.
    double limitFactor = 1.0;
    Intrinsics intrinsicsOf(int view) const;
    void setPose(int view, const Eigen::Matrix3d &r, const Eigen::Vector3d &t);
    void syncCamera(int view);
    double reprojectionError(int view, int feature, const Eigen::Vector3d &x) const;
    std::optional<Eigen::Vector3d> triangulate(const std::vector<std::pair<int, int>> &obs,
                                               std::vector<std::pair<int, int>> *agreeing) const;
    int triangulateTracksOf(int view);
    // Seeds a model from two views, neither among `excluded`.
    bool initialise(const std::vector<bool> &excluded);
    void resetModel();
    // Places views one by one while any sees enough of the model; false when cancelled.
    bool grow(const std::function<bool()> &cancelled, const std::function<void(double)> &progress);
    // Share of the view's matches with registered views that a candidate pose explains.
    double epipolarAgreement(int view, const Eigen::Matrix3d &r, const Eigen::Vector3d &t) const;
    bool registerView(int view);
    // A view's pose from its two-view geometry with a placed view, up to the scale `s` of
    // x = rotation X + translation + s direction.
    struct RelativePose {
        Eigen::Matrix3d rotation;
        Eigen::Vector3d translation, direction;
    };
    std::optional<RelativePose> poseFromBestNeighbour(int view) const;
    // Bundle adjustment. With `pointsPerView`, only enough points that every view keeps
    // about that many observations (longest tracks first) take part; the others are then
    // moved to fit the refined cameras.
    bool adjust(bool withPriors, int iterations, const std::function<bool()> &cancelled, int pointsPerView = 0);
    std::vector<bool> pointsForEveryView(int pointsPerView) const;
    void fitPointsToCameras(const std::vector<bool> &which);
    void filterObservations();
    // Takes out placed views whose pose the points other views hold do not confirm: a view
    // placed wrongly early on (a mirrored pose, a repeated pattern) keeps only the points it
    // made itself. Returns how many were taken out.
    int dropUnconfirmedViews();
    Result result() const;

    // A grown model as it stood, to grow on from later: its cameras, lenses and the
    // position of every track it triangulated.
    struct Model {
        std::vector<Camera> cameras;
        std::vector<Lens> lenses;
        std::vector<std::optional<Eigen::Vector3d>> trackPositions;
        int frameView = -1, scaleView = -1;
        int registered = 0;
        Result result;
    };
    Model keep() const;
    // Models that stalled at weak links (a sparse ring, a turn with few matches) often hold
    // views in common: `other`'s views are moved into `base`'s frame by the similarity the
    // common views and points give. False when they cannot be joined.
    static bool join(Model &base, const Model &other);
    // Starts from `model`'s cameras, triangulates every track they see and grows on.
    bool growFrom(const Model &model, const std::function<bool()> &cancelled, const std::function<void(double)> &progress);
};
