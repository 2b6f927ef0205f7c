#pragma once

#include "ObjectRegion.h"

#include <Eigen/Geometry>
#include "PhotogrammetrySession.h"
#include "ShotCheckpoint.h"

#include <QSize>
#include <QString>

#include <opencv2/core.hpp>

#include <Eigen/Core>

#include <functional>
#include <optional>
#include <vector>

// Poses and depth for shots that came without them: features and matching, structure from
// motion, the object's region and frame, then multi-view stereo for the depth.
namespace PhotoAlignment {

struct Photo {
    QString name;
    cv::Mat grey;                 // CV_8U at the working resolution
    CameraIntrinsics intrinsics;  // at `grey`'s size
    bool intrinsicsKnown = false; // else estimated, and refined
    bool focalGiven = false;      // the focal length came with the file: refined near it
    int camera = 0;               // photos of one camera (model, lens, size) share intrinsics
    QSize fileSize;               // the file's own pixels, as shown
    std::optional<Eigen::Matrix4d> priorCameraToObject;
    cv::Mat mask;                 // CV_8U, 255 on the object, at the photo's size; empty: none
};

struct Settings {
    double objectHeightMetres = 0.20; // scale of a capture without pose priors
    int minimumShots = 5;
    int stereoMaxSide = 1200; // pixels on the long side of the images stereo works on
    int stereoNeighbours = 5; // photos each view's depth is matched against
    // The user's box in the poses' frame, where the capture gave one: the object ends there.
    std::optional<Eigen::AlignedBox3d> objectBox;
};

using Progress = std::function<void(Photogrammetry::ProcessingStage stage, double fraction)>;

// Radial lens distortion of normalised coordinates: x (1 + k1 r^2 + k2 r^4).
struct Radial {
    double k1 = 0, k2 = 0;
    bool none() const { return k1 == 0 && k2 == 0; }
};

struct Poses {
    std::vector<std::optional<Eigen::Matrix4d>> cameraToObject; // none: never registered
    std::vector<CameraIntrinsics> intrinsics;                   // refined, at each photo's size
    std::vector<Radial> distortion;                             // refined, per photo
    ObjectRegion region;
    int registered = 0;
    double meanReprojectionError = 0; // pixels
    int points = 0;
    // Set when the photos were taken as a turntable's: the features that stood still in
    // the image, left out of the solution.
    std::optional<int> staticFeaturesLeftOut;
    // Then, per photo, photos taken from where it was: where they agree with it on
    // textured pixels, the photo shows the still background, which stereo leaves out.
    std::vector<std::vector<int>> stillPartners;
    std::vector<Eigen::Vector3d> pointsInObject;
    std::vector<std::vector<int>> pointsSeen; // per photo
    std::vector<std::vector<Eigen::Vector2d>> pixelsSeen; // per photo, where it sees those points
};

// Poses of the photos in the object frame; none with `error` set when too few photos could
// be placed, none with an empty error when cancelled.
std::optional<Poses> solvePoses(const std::vector<Photo> &photos, const Settings &settings, const Progress &progress,
                                const std::function<bool()> &cancelled, QString *error);

struct Depth {
    DepthMap map; // metres along the axis, only on the object
    CameraIntrinsics intrinsics;
    // Compact, as every view's are held until fusion: zero where `map` has no depth.
    cv::Mat normals;    // CV_8SC3: the unit normal in the camera's frame, times 127
    cv::Mat confidence; // CV_8U: 0..1 times 255
};

// A photo's grey image already undistorted, at the photo's size, for photos whose `grey`
// was let go; empty where it has none.
using StraightGrey = std::function<cv::Mat(size_t photo)>;

// Depth maps of every registered photo, from its undistorted photo at
// `settings.stereoMaxSide` and its neighbours', inside its mask where it has one; none
// when cancelled. The grey comes from `straightGrey` where it gives one.
std::optional<std::vector<std::optional<Depth>>> depthMaps(const std::vector<Photo> &photos, const Poses &poses,
                                                           const Settings &settings, const Progress &progress,
                                                           const std::function<bool()> &cancelled,
                                                           const StraightGrey &straightGrey = {});

// Sets a scale made from sparse points (which stop short of an object's top edge, where no
// feature fits) again from the depth maps, so the object is `heightMetres` tall: the poses,
// the points, the region and the depth all grow or shrink together.
void fitHeight(Poses &poses, std::vector<std::optional<Depth>> &depth, double heightMetres);

// `image` as a pinhole camera with intrinsics `k` would have taken it: the distortion
// removed, same size and intrinsics. Works on grey and colour images.
cv::Mat undistorted(const cv::Mat &image, const CameraIntrinsics &k, const Radial &distortion);

} // namespace PhotoAlignment
