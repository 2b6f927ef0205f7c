#pragma once

#include "ShotCheckpoint.h"

#include <opencv2/core.hpp>

#include <Eigen/Core>

#include <functional>
#include <optional>
#include <vector>

// How long or short a capture's depth sensor reads, measured by its photos.
//
// A depth sensor's scale is off by a fraction of a per cent, the same in every shot of a
// device; fused as given, every surface moves along its rays by that fraction of the
// distance (a few millimetres at half a metre), so the model shrinks or swells. The
// tracked poses are metric (visual-inertial), so features matched between two shots some
// centimetres apart and triangulated with those poses give true distances: the sensor's
// depth at the same pixels, over those distances, is the scale the sensor reads at.
//
// The pose errors of a pair (jitter, drift) move all its points together, so each pair
// gives one ratio (the median of its points') and the scale is the median over pairs,
// its standard error from their spread. Pairs are wide, a third to two thirds of a turn
// round the object apart: across a few centimetres the tracking's drift is as large a
// fraction of the baseline as the scale error itself.
class DepthScale {
public:
    struct View {
        cv::Mat grey;              // CV_8U photo the features are found in
        CameraIntrinsics colourK;  // of `grey`
        const DepthMap *depth = nullptr; // registered to the photo
        CameraIntrinsics depthK;
        Eigen::Matrix4d cameraToObject = Eigen::Matrix4d::Identity();
        int frame = 0;             // poses of one tracking frame only are compared
    };

    struct Settings {
        // The pair's baseline over the distance the first camera sees at: drift grows
        // with the square root of the walk, so the wider pairs measure best, as far as
        // features still match.
        double shortestBaseline = 0.5;
        double longestBaseline = 1.3;
        double widestAngleDegrees = 70; // between their view directions
        int partnersPerView = 5;
        int features = 1000;            // per photo
        int samplesPerPair = 8;         // points a pair needs to give a ratio
        int minimumPairs = 20;
        double clamp = 0.03;            // a sensor this far off is broken, not miscalibrated
        // Left as measured unless the scale is this far from 1 and well outside its error.
        double smallestCorrection = 0.001;
        double maximumStandardError = 0.0015;
    };

    struct Fit {
        double scale = 1;          // the sensor's reading over the true distance
        double standardError = 0;  // of `scale`; 0: not measured
        int pairs = 0;
        int samples = 0;
        bool clamped = false;
        bool applied = false;      // whether the depth should be divided by `scale`
    };

    DepthScale() = default;
    explicit DepthScale(const Settings &settings) : settings_(settings) {}

    // Chooses the pairs of views and matches their features, kept for every later
    // measure; the grey images are needed only here.
    void match(const std::vector<View> &views, const std::function<bool()> &cancelled);
    // The scale from the matches with the views' poses and depth as they are now (the
    // views in the order `match` had; one without depth is left out).
    Fit measure(const std::vector<View> &views) const;

private:
    struct Pair {
        int first = 0, second = 0;
        std::vector<cv::Point2f> firstPixels, secondPixels;
    };
    Settings settings_;
    std::vector<Pair> pairs_;
};
