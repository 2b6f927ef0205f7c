#pragma once

#include "ShotCheckpoint.h"

#include <Eigen/Dense>

#include <functional>
#include <map>
#include <optional>
#include <vector>

// Brings the passes captured in other tracking frames (after a flip the session detects
// the object anew, in a frame of its own) into tracking frame 0. Nothing recorded relates
// the frames, so the transform comes from the data: the object's surface as each frame's
// depth shows it, matched by local shape (FPFH) and by the shots' image features (SIFT
// keypoints lifted to 3D by their depth), each giving candidates that a robust search
// scores. Each candidate is refined by ICP on the surfaces, held by the matches that agree
// with it (a body of revolution fits its own surface at any turn about its axis); the
// surfaces judge the fit and, among candidates that fit alike, the images decide.
class PassAlignment {
public:
    // One shot as the alignment sees it: masked depth, its pose in its own frame, the photo.
    struct View {
        int frame = 0;
        const DepthMap *depth = nullptr;       // metres, 0 = none; masked to the object
        CameraIntrinsics depthIntrinsics;
        const QImage *colour = nullptr;        // RGB888, may be null
        CameraIntrinsics colourIntrinsics;     // of `colour` as stored
        Eigen::Matrix4d cameraToFrame = Eigen::Matrix4d::Identity();
    };

    struct Placement {
        Eigen::Matrix4d firstFromFrame = Eigen::Matrix4d::Identity();
        double overlap = 0;      // share of the frame's surface that lies on frame 0's after alignment
        double rmseMetres = 0;   // of those points
    };

    using Cancelled = std::function<bool()>;

    explicit PassAlignment(std::vector<View> views);

    // A placement for every frame other than the first that could be placed; frames
    // missing from the answer could not (too little of the surface in common). Empty
    // optional when cancelled.
    std::optional<std::map<int, Placement>> alignToFirstFrame(const Cancelled &cancelled) const;

    // Frames that the shots use, lowest first; the lowest is the reference.
    std::vector<int> frames() const;

private:
    std::vector<View> views_;
    double voxel_ = 0.003; // surface sampling, metres: a sixtieth of the object's size
};
