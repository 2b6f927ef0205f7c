#pragma once

#include "ShotCheckpoint.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <Eigen/Core>

#include <array>
#include <memory>
#include <optional>
#include <vector>

// An RGB-D recording as depth cameras and phone LiDAR apps export it: colour frames, depth
// maps, the camera's intrinsics and trajectory. Three layouts are read, each in its
// documented form:
//  - Open3D / Redwood: image/ and depth/ paired by sorted order, a .log trajectory, the
//    intrinsics given or in an Open3D PinholeCameraIntrinsic JSON beside them;
//  - per frame: frame-NNNNNN.color.jpg|png, frame-NNNNNN.depth.png, frame-NNNNNN.pose.txt,
//    and camera-intrinsics.txt;
//  - Stray Scanner: rgb.mp4, depth/NNNNNN.png, confidence/NNNNNN.png, odometry.csv and
//    camera_matrix.csv.
// Poses come out camera-to-world with the camera looking down +Z, +X right, +Y down, in
// metres; a trajectory found to follow another convention is turned into this one and the
// recording says so.
namespace RgbdRecording {

enum class Layout { Open3D, PerFrame, StrayScanner };
QString layoutName(Layout layout);

struct Frame {
    QString colour;       // image file; empty for a frame of the recording's video
    int videoFrame = -1;  // the frame's index in the video
    QString depth;        // 16-bit PNG in the recording's depth unit, or 32-bit float in metres
    QString confidence;   // 8-bit, 0 low, 1 medium, 2 high; empty when the layout has none
    std::optional<Eigen::Matrix4d> cameraToWorld;
};

struct Recording {
    Layout layout = Layout::Open3D;
    QString folder;
    QString video; // where the colour frames are one video
    std::vector<Frame> frames;
    CameraIntrinsics colourIntrinsics;
    CameraIntrinsics depthIntrinsics; // at the depth maps' own size
    double depthUnitMetres = 0.001;   // of 16-bit depth
    QStringList notes;                // what was assumed, turned or left out, for the user
};

struct Options {
    std::optional<std::array<double, 4>> intrinsics; // fx, fy, cx, cy of the colour frames
};

// The recording in `folder`, its layout found from the files; none with `error` set when
// no layout fits or a file the layout needs is missing or malformed. Frames without a pose
// are kept (their pose empty) and named in the notes.
std::optional<Recording> read(const QString &folder, const Options &options, QString *error);

// "fx,fy,cx,cy" as given on a command line; none when malformed.
std::optional<std::array<double, 4>> parseIntrinsics(const QString &text);

struct FrameImages {
    QImage colour;  // RGB888, at the colour intrinsics' size
    DepthMap depth; // metres at the depth intrinsics' size, 0 = no reading
};

// Reads a recording's frames in order (a video is decoded as it goes, so frames are best
// read with rising indices); low-confidence depth is dropped.
class FrameReader {
public:
    explicit FrameReader(const Recording &recording);
    ~FrameReader();
    FrameReader(const FrameReader &) = delete;
    FrameReader &operator=(const FrameReader &) = delete;

    std::optional<FrameImages> read(size_t frame, QString *error);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace RgbdRecording
