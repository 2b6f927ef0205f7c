#pragma once

#include "ShotCheckpoint.h"

#include <opencv2/core.hpp>

#include <Eigen/Core>

#include <vector>

// Where each photo shows the object: the points several views confirm as the object's
// (inside the region the cameras look at, above its support) projected into each photo
// and refined against the photo's colours by a graph cut (GrabCut), seeded with the object
// where its points fall and with the room where the photo saw points that are not the
// object's. The masks are then made to agree: an object point that most of the masks
// leave out is taken for background, and the photos it fell in are cut again.
class ObjectMasks {
public:
    struct View {
        cv::Mat image; // CV_8UC3
        CameraIntrinsics intrinsics; // at `image`'s size
        Eigen::Matrix4d objectToCamera;
        // Pixels at which this photo saw points that are not the object's (room, support).
        std::vector<Eigen::Vector2d> background;
    };
    struct Settings {
        int workingSide = 480; // the graph cut runs at this size at most, the mask is scaled up
        int iterations = 3;
        int minimumPoints = 12; // fewer object points in view: no mask
        int maximumPoints = 20000; // more are thinned out evenly
    };

    // A mask per view (CV_8U at the view's size, 255 where the object is); empty where the
    // photo shows too little of the object to tell.
    static std::vector<cv::Mat> make(const std::vector<View> &views, const std::vector<Eigen::Vector3d> &objectPoints,
                                     const Settings &settings);
    static std::vector<cv::Mat> make(const std::vector<View> &views, const std::vector<Eigen::Vector3d> &objectPoints)
    {
        return make(views, objectPoints, Settings());
    }

    // One photo's mask from the object points in view; empty when too few are.
    static cv::Mat cut(const View &view, const std::vector<Eigen::Vector3d> &objectPoints, const Settings &settings);

    // Where stereo looks in each view: each view's cut from sparse points, with
    // the outline of those points, grown all round by `band` of the object's size in the
    // view. Sparse points stop short of an object's outline where no feature fits, and
    // the cut may leave out plain parts between them: what stereo does not see is lost.
    static std::vector<cv::Mat> forStereo(const std::vector<View> &views, const std::vector<Eigen::Vector3d> &objectPoints,
                                          double band);

    // Which points lie inside the masks of the views that have them in frame. An object's
    // point falls inside its outline in every view, hidden or not; one that more than
    // `outShare` of those views leave out, by more than `tolerance` of the photo's long
    // side, is not the object's. Views without a mask have no say.
    struct Agreement {
        double outShare = 0.5;
        double tolerance = 0.0;
    };
    static std::vector<char> agreed(const std::vector<View> &views, const std::vector<cv::Mat> &masks,
                                    const std::vector<Eigen::Vector3d> &points, const Agreement &agreement);
};
