#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What a photo file says about the camera that took it: the focal length in 35 mm film
// terms from a JPEG's Exif block, which gives the focal length in pixels without knowing
// the sensor. Safe on any bytes: the file is outside input.
namespace PhotoMetadata {

// The Exif "FocalLengthIn35mmFilm" of a JPEG's leading bytes, when present and non-zero.
std::optional<double> focalLength35mm(const QByteArray &jpeg);
// The same for a file (reads only its head).
std::optional<double> focalLength35mm(const QString &path);

// `jpeg` with an Exif block holding only `focal35mm`, as a camera writes it: for tools that
// hand photos to the engine the way a camera would.
QByteArray withFocalLength35mm(const QByteArray &jpeg, int focal35mm);

// Focal length in pixels of an image `width` x `height` taken at `focal35mm`: 35 mm terms
// are measured across the 43.27 mm diagonal of the film frame.
double focalPixels(double focal35mm, int width, int height);

} // namespace PhotoMetadata
