#pragma once

#include "FeatureMatching.h"

#include <vector>

// Features that stay where they are in the image across many photos: the room behind an
// object turned on a turntable (or a plate turned by hand) before a camera that stands
// still. Such features would hold the cameras still; the object alone says how they move.
//
// A feature is static when matches join it to the same image position in at least
// `minPhotos` photos. The capture is taken as a turntable when enough such tracks are
// found and they are in most of the photos: a camera that pauses for a few photos, or a
// mark burnt into every photo, is not a turntable.
class StaticFeatures {
public:
    struct Settings {
        double pixels = 1.5;       // how far a static feature may wander, at 640 pixels wide
        int minPhotos = 5;         // photos a static track spans
        int minTracks = 40;        // static tracks a turntable capture has
        int minPerPhoto = 10;      // static features a photo of a turntable capture has
        double minPhotoShare = 0.5; // share of the photos that have that many
    };

    // `candidates` are the pairs' matches before any geometric check (a fundamental matrix
    // explains a still background as well as the object's motion, so it cannot tell them
    // apart); `pixelScales` per photo scale `Settings::pixels` to its size.
    StaticFeatures(const std::vector<FeatureMatching::ImageFeatures> &features,
                   const std::vector<FeatureMatching::PairMatches> &candidates, const std::vector<double> &pixelScales,
                   Settings settings);
    StaticFeatures(const std::vector<FeatureMatching::ImageFeatures> &features,
                   const std::vector<FeatureMatching::PairMatches> &candidates, const std::vector<double> &pixelScales)
        : StaticFeatures(features, candidates, pixelScales, Settings{})
    {
    }

    bool isStatic(int photo, int feature) const { return static_[size_t(photo)][size_t(feature)]; }
    // Per photo, per feature: true where static.
    const std::vector<std::vector<bool>> &flags() const { return static_; }
    int tracks() const { return tracks_; }
    int features() const { return features_; } // static features over all photos
    bool takenAsTurntable() const { return turntable_; }
    // The two photos that share most static features with `photo`: taken from where it
    // was, they show the still background at the same pixels.
    const std::vector<int> &stillPartners(int photo) const { return partners_[size_t(photo)]; }

private:
    std::vector<std::vector<bool>> static_;
    std::vector<std::vector<int>> partners_;
    int tracks_ = 0, features_ = 0;
    bool turntable_ = false;
};
