#pragma once

#include "ShotCheckpoint.h"

#include <Eigen/Core>

#include <limits>
#include <vector>

// The space the views saw through: in front of what a depth map measured, or beyond the
// object's outline where a masked depth map holds nothing at all. A surface made up where
// no view saw one must not lie there.
class FreeSpace {
public:
    struct View {
        const DepthMap *depth = nullptr; // masked to the object; 0 = nothing of it
        CameraIntrinsics intrinsics;
        Eigen::Matrix4d cameraToObject = Eigen::Matrix4d::Identity();
    };

    // `margin`: how far in front of a measured surface a point must lie to be free (metres);
    // depth noise stays inside it. A point that many views had in sight, nothing in front,
    // without depth was looked through too: depth misses a surface in a few views, not in
    // most (a cup's inside that the mask or the depth left out). Below `blindBelow`
    // (object frame z) depth was cleared with the support: only depth measured behind a
    // point says it is free there.
    FreeSpace(std::vector<View> views, double margin, double blindBelow = -std::numeric_limits<double>::infinity());

    // Depth was cleared within `band` of each of `walls` too (normal . x + w, the normal
    // towards the object): there as below the support.
    void setBlindWalls(std::vector<Eigen::Vector4d> walls, double band);

    // Whether enough views saw through `p`: one view's bad depth is not enough.
    bool seenThrough(const Eigen::Vector3d &p) const;

    bool empty() const { return views_.empty(); }

private:
    struct Prepared {
        View view;
        Eigen::Matrix4d objectToCamera;
        // Per pixel: no depth anywhere within the outline's radius, so the pixel lies
        // beyond the object's outline rather than in a gap of its depth.
        std::vector<unsigned char> outside;
        int radius = 0;
    };
    // 1: seen through, 2: in sight with no depth there, 0: behind or on a measured surface,
    // -1: not in sight.
    int seenThroughIn(const Prepared &view, const Eigen::Vector3d &p) const;
    bool blind(const Eigen::Vector3d &p) const;

    std::vector<Prepared> views_;
    double margin_;
    double blindBelow_;
    std::vector<Eigen::Vector4d> blindWalls_;
    double wallBand_ = 0;
};
