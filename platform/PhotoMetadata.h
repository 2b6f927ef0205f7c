#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <optional>

// What a photo file says about the camera that took it, from its Exif block (JPEG APP1 or
// the Exif item of a HEIC): the focal length, either in 35 mm film terms or in millimetres
// with the sensor's pixel pitch, the camera and lens names that tell photos of one camera
// apart, and the orientation the picture is to be shown in. Safe on any bytes: the file is
// outside input.
namespace PhotoMetadata {

struct Exif {
    QString make, model, lens;
    int orientation = 1;                   // 1..8 as Exif defines it; 1 when absent
    std::optional<double> focal35mm;       // FocalLengthIn35mmFilm
    std::optional<double> focalMillimetres; // FocalLength
    std::optional<double> pixelsPerMillimetre; // FocalPlaneXResolution in its unit
    QSize pixelSize;                       // PixelX/YDimension: the image the pitch refers to

    // The camera and lens as one key: photos that share it share their intrinsics.
    QString cameraKey() const;
    // Focal length in pixels of the picture shown `width` x `height` (after orientation):
    // from the millimetres and the sensor's pitch where the file has both, else from the
    // 35 mm equivalent; none without either.
    std::optional<double> focalPixels(int width, int height) const;
};

// The Exif of a TIFF-ordered block ("II*" or "MM*"), as JPEG and HEIC carry it.
Exif fromTiff(const QByteArray &tiff);
// The Exif of a JPEG's leading bytes; empty when it has none.
Exif fromJpeg(const QByteArray &jpeg);
// The Exif of a photo file (JPEG, HEIC); empty for other kinds or without one.
Exif read(const QString &path);

// The Exif "FocalLengthIn35mmFilm" of a JPEG's leading bytes, when present and non-zero.
std::optional<double> focalLength35mm(const QByteArray &jpeg);
// The same for a file (reads only its head).
std::optional<double> focalLength35mm(const QString &path);

// A TIFF-ordered Exif block as a camera writes it, with what `exif` holds (orientation,
// names, focal lengths, pitch): for tools and tests that hand photos to the engine the way
// a camera would.
QByteArray tiffBlock(const Exif &exif);
// `jpeg` with an APP1 segment holding `tiff`.
QByteArray withExif(const QByteArray &jpeg, const QByteArray &tiff);
// `jpeg` with an Exif block holding only `focal35mm`.
QByteArray withFocalLength35mm(const QByteArray &jpeg, int focal35mm);

// Focal length in pixels of an image `width` x `height` taken at `focal35mm`: 35 mm terms
// are measured across the 43.27 mm diagonal of the film frame.
double focalPixels(double focal35mm, int width, int height);
// And back: the 35 mm equivalent of a focal length of `focalPixels` in such an image.
double focal35mm(double focalPixels, int width, int height);

// The key under which a phone's QuickTime take states its lens's 35 mm equivalent focal
// length (key-value metadata).
constexpr const char *quickTimeFocalLength35mmKey = "com.apple.quicktime.camera.focal_length.35mm_equivalent";

} // namespace PhotoMetadata
