/*
 * Finds features that stay at the same pixel position across photos, as a background does when the
 * object turns before a fixed camera, and decides from them whether the set is a turntable
 * capture. The constructor does all the work: it joins barely moving matches into tracks, keeps
 * the tracks that stay in place, flags their features, and ranks for each photo the others that
 * share most of them.
 */
#include "StaticFeatures.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

using FeatureMatching::ImageFeatures;
using FeatureMatching::PairMatches;

StaticFeatures::StaticFeatures(const std::vector<ImageFeatures> &features, const std::vector<PairMatches> &candidates,
                               const std::vector<double> &pixelScales, Settings settings)
{
    const size_t n = features.size();
    // Numbers the features of all photos in one run: counts of 3, 2 and 4 give offsets 0, 3, 5 and
    // 9, so feature 1 of photo 2 is node 6.
    std::vector<int> offset(n + 1, 0);
    for (size_t i = 0; i < n; ++i)
        offset[i + 1] = offset[i] + int(features[i].points.size());
    auto limit = [&](int photo) { return settings.pixels * (size_t(photo) < pixelScales.size() ? pixelScales[size_t(photo)] : 1.0); };

    // Join the matches that did not move.
    std::vector<int> parent(size_t(offset.back()));
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int x) {
        while (parent[size_t(x)] != x) {
            // Points each visited node at its grandparent, which keeps later searches short.
            parent[size_t(x)] = parent[size_t(parent[size_t(x)])];
            x = parent[size_t(x)];
        }
        return x;
    };
    for (const PairMatches &pair : candidates) {
        const double allowed = std::min(limit(pair.first), limit(pair.second));
        for (const auto &[a, b] : pair.matches) {
            const cv::Point2f d = features[size_t(pair.first)].points[size_t(a)] - features[size_t(pair.second)].points[size_t(b)];
            if (std::hypot(d.x, d.y) > allowed)
                continue;
            const int ra = find(offset[size_t(pair.first)] + a), rb = find(offset[size_t(pair.second)] + b);
            if (ra != rb)
                parent[size_t(ra)] = rb;
        }
    }

    // A track is static when it spans enough photos and stays in one place: a chain of
    // small steps (a point near the turning axis) may still drift far.
    struct Track {
        std::set<int> photos;
        float minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
        double allowed = INFINITY;
    };
    std::vector<int> members(parent.size(), 0);
    for (int node = 0; node < int(parent.size()); ++node)
        ++members[size_t(find(node))];
    std::map<int, Track> byRoot;
    for (size_t photo = 0; photo < n; ++photo)
        for (int f = 0; f < int(features[photo].points.size()); ++f) {
            const int root = find(offset[photo] + f);
            // A track with fewer features than minPhotos cannot span that many photos, so no entry
            // is made for it.
            if (members[size_t(root)] < settings.minPhotos)
                continue;
            Track &t = byRoot[root];
            const cv::Point2f &p = features[photo].points[size_t(f)];
            t.photos.insert(int(photo));
            t.minX = std::min(t.minX, p.x);
            t.maxX = std::max(t.maxX, p.x);
            t.minY = std::min(t.minY, p.y);
            t.maxY = std::max(t.maxY, p.y);
            t.allowed = std::min(t.allowed, limit(int(photo)));
        }
    std::set<int> staticRoots;
    // Photos are counted once however many features they add. With 2 pixels allowed, the track
    // must fit a box of 4 by 4, so five photos drifting 1.5 pixels a step, 6 in all, are rejected.
    for (const auto &[root, t] : byRoot)
        if (int(t.photos.size()) >= settings.minPhotos && t.maxX - t.minX <= 2 * t.allowed && t.maxY - t.minY <= 2 * t.allowed)
            staticRoots.insert(root);
    tracks_ = int(staticRoots.size());

    static_.resize(n);
    int photosWithMany = 0;
    for (size_t photo = 0; photo < n; ++photo) {
        static_[photo].assign(features[photo].points.size(), false);
        int here = 0;
        for (int f = 0; f < int(features[photo].points.size()); ++f)
            if (staticRoots.count(find(offset[photo] + f))) {
                static_[photo][size_t(f)] = true;
                ++here;
            }
        features_ += here;
        photosWithMany += here >= settings.minPerPhoto ? 1 : 0;
    }
    // Counts, for each photo, the static tracks it shares with each other photo.
    std::vector<std::map<int, int>> shared(n);
    for (const int root : staticRoots) {
        const std::set<int> &photos = byRoot[root].photos;
        for (const int a : photos)
            for (const int b : photos)
                if (a != b)
                    ++shared[size_t(a)][b];
    }
    partners_.resize(n);
    for (size_t photo = 0; photo < n; ++photo) {
        std::vector<std::pair<int, int>> byCount;
        for (const auto &[other, count] : shared[photo])
            byCount.emplace_back(-count, other);
        // Counts are negated to put the largest first, with ties going to the lower index: 5
        // shared with photo 1, 9 with 4 and 5 with 6 give partners 4 and 1.
        std::sort(byCount.begin(), byCount.end());
        for (size_t k = 0; k < byCount.size() && k < 2; ++k)
            partners_[photo].push_back(byCount[k].second);
    }
    // Enough tracks alone do not suffice: they must also be spread over enough photos. At a share
    // of 0.5, 9 photos need 5 that reach minPerPhoto.
    turntable_ = n > 0 && tracks_ >= settings.minTracks && photosWithMany >= settings.minPhotoShare * double(n);
}
