#pragma once

#include <opencv2/core.hpp>
#include <opencv2/flann.hpp>

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

// Features of every photo and the matches between photos that likely overlap.
//
// SIFT (root-normalised) on each photo's grey image; pairs chosen from neighbours in
// capture order, from pose priors where shots have them, and from a small visual
// vocabulary (which closes loops), so the number of pairs grows about linearly with the
// photos; a small set, which may come in any order, is matched all with all. Each pair's
// matches pass the ratio test both ways and a fundamental-matrix RANSAC.
namespace FeatureMatching {

struct ImageFeatures {
    std::vector<cv::Point2f> points; // pixels of the image they were found in
    cv::Mat descriptors;             // CV_32F, one row per point
    // Nearest-neighbour search over the descriptors, built once: every pair the image is
    // in searches it. Null with fewer than two features.
    std::shared_ptr<cv::flann::Index> index;
};

struct PairMatches {
    int first = 0, second = 0;
    std::vector<std::pair<int, int>> matches; // feature indices, geometrically verified
};

struct Settings {
    int maxFeatures = 4000;
    int sequentialNeighbours = 5;  // matched with this many before and after in capture order
    int similarNeighbours = 6;     // and with this many most alike by vocabulary
    int allPairsUpTo = 30;         // photos without pose priors: fewer are matched every pair
    double priorMaxAngleDegrees = 50; // with pose priors: view directions this close
    int minInliers = 20;
    int isolatedBelow = 2;        // photos with fewer verified pairs are matched more widely
    int isolatedPairsPerPhoto = 4; // within this many extra pairs per photo of the set
};

// Features of one grey (CV_8U) image; threadsafe.
ImageFeatures extract(const cv::Mat &grey, int maxFeatures);

// Pairs worth matching. `viewDirections` (unit vectors in one frame), when given for
// every image, add pairs that look at the object from nearby directions.
std::vector<std::pair<int, int>> selectPairs(const std::vector<ImageFeatures> &features,
                                             const std::vector<std::optional<Eigen::Vector3d>> &viewDirections,
                                             const Settings &settings);

// More pairs for the photos that `matched` leaves with fewer than `minLinks` verified
// pairs (a close-up among wider views, a photo from an unusual side, which the
// vocabulary ranks low): each is paired with every photo it was not, isolated photos in
// order until `budget` pairs are chosen.
std::vector<std::pair<int, int>> pairsForIsolated(int photos, const std::vector<PairMatches> &matched, int minLinks,
                                                  int budget);

// Verified matches of one pair, empty when too few survive; threadsafe. `pixelScale`
// scales the RANSAC threshold to the image size.
PairMatches match(const ImageFeatures &a, const ImageFeatures &b, int first, int second, double pixelScale,
                  int minInliers);

// The two steps of `match`: the mutual nearest neighbours that pass the ratio test, and
// those of them a fundamental matrix explains (empty when fewer than `minInliers`).
std::vector<std::pair<int, int>> candidates(const ImageFeatures &a, const ImageFeatures &b);
PairMatches verify(const ImageFeatures &a, const ImageFeatures &b, int first, int second,
                   const std::vector<std::pair<int, int>> &candidates, double pixelScale, int minInliers);

} // namespace FeatureMatching
