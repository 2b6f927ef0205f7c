#pragma once

// Views the engine never saw: which photos a run holds out, where their reference cameras
// fall in the model's frame, and how a render of the model from there compares with the
// photo over the object's region (a region the data gives, never the engine).
#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include <QString>

#include <optional>
#include <vector>

// A camera as a reference gives it: world to camera, x ~ K (R X + t).
struct Pose {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    Eigen::Vector3d centre() const { return -rotation.transpose() * translation; }
};

struct Calibration {
    QString image; // base name, as the photo's file is named
    Eigen::Matrix3d k;
    Pose pose;
    std::vector<double> distortion; // OpenCV's k1, k2, p1, p2, where the lens has them
};

namespace HeldOut {

// Every 8th photo in name order (the 8th, the 16th, ...) is held out.
constexpr int kEvery = 8;

struct Split {
    std::vector<Calibration> kept, heldOut;
};
Split split(std::vector<Calibration> cameras);

// X_ours = scale * rotation * X_reference + translation.
struct Similarity {
    double scale = 1;
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// The reference's frame carried onto ours from cameras both solved. The rotation is the
// mean of what each camera's two orientations say, so cameras on a line (a walk along a
// wall) still fix it; scale and translation then come from the centres. Needs two cameras
// at distinct centres.
std::optional<Similarity> referenceToOurs(const std::vector<Pose> &reference, const std::vector<Pose> &ours);

// A reference camera in our frame, rigid, in our units.
Pose placed(const Pose &reference, const Similarity &referenceToOurs);

struct Score {
    double covered = 0;  // share of the region's pixels the model covers
    double psnr = 0;     // dB, over the region's covered pixels (capped at 99)
    double ssim = 0;     // mean over the region's covered pixels
    double outside = 0;  // share of the model's pixels outside the region
    long regionPixels = 0, coveredPixels = 0;
};

// `rendered` and `photo` are 8-bit RGB of one size; `covered` and `region` 8-bit masks
// (non-zero: on). SSIM is on luma with an 11-pixel Gaussian window, both images black
// beyond the region and the render black where it is empty, so an edge the model misses
// costs there and the region's own outline does not.
Score score(const cv::Mat &rendered, const cv::Mat &covered, const cv::Mat &photo, const cv::Mat &region);

// Render | photo, the render's empty pixels showing the photo darkened and the region's
// outline drawn on both; at most `longSide` pixels on each half's long side.
cv::Mat sideBySide(const cv::Mat &rendered, const cv::Mat &covered, const cv::Mat &photo, const cv::Mat &region,
                   int longSide = 1600);

// An object photographed before black: what is brighter than `threshold` (grey), its
// specks opened away, the largest part kept and its small holes (shadows on it) filled.
cv::Mat regionBeforeBlack(const cv::Mat &photo, int threshold = 30);

} // namespace HeldOut
