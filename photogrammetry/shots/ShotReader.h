#pragma once

#include "Shot.h"

#include <QDir>
#include <QImage>
#include <QSize>
#include <QString>

#include <opencv2/core.hpp>

// Reading a capture's files as the engine works on them.
namespace ShotReader {

// Photos are worked on at this size at most: a capture of many large photos must fit in
// a phone's memory.
constexpr int kWorkingSide = 1600;

// A photo of any kind we take, scaled down to fit `maxSide` (0: its own size); null with
// `error` set. `fileSize`, when given, receives the file's own size as shown.
QImage readPhoto(const QString &path, QString *error, QSize *fileSize = nullptr, int maxSide = kWorkingSide);

// Sharpness: the variance of the grey image's Laplacian.
double sharpness(const cv::Mat &grey);

// Reads one shot: its photo, depth and mask; false with `error` set, and `unreadable`
// when the photo itself could not be read.
bool readShot(const QDir &images, const QString &checkpointFolder, const ShotCheckpoint &cp, Shot *out, QString *error,
              bool *unreadable);

} // namespace ShotReader
