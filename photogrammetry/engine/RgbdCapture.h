#pragma once

#include "RgbdRecording.h"

#include <QString>
#include <QStringList>

#include <Eigen/Core>

#include <optional>

// An RGB-D recording turned into what a guided capture with depth leaves: photos in an
// images folder and a checkpoint with each shot's intrinsics, pose and depth, in an object
// frame found from the recording (Z up, origin on the support below what the camera looked
// at), so the engine's capture path reconstructs it as it does a phone's capture.
namespace RgbdCapture {

struct Settings {
    int maximumShots = 60;       // a long recording keeps at most this many frames
    double newViewMetres = 0.10; // a frame adds a view when the camera moved this far
    double newViewDegrees = 10;  // or turned this much since the last frame kept
};

struct Summary {
    int framesRead = 0;
    int shotsWritten = 0;
    QStringList notes; // the recording's, and how frames were chosen
    Eigen::Matrix4d objectToWorld = Eigen::Matrix4d::Identity(); // the model's frame in the recording's
};

// Writes the shots into `imagesFolder` and `checkpointFolder`; none with `error` set when
// too few frames carry a pose and depth, or no object is found.
std::optional<Summary> write(const RgbdRecording::Recording &recording, const Settings &settings,
                             const QString &imagesFolder, const QString &checkpointFolder, QString *error);

} // namespace RgbdCapture
