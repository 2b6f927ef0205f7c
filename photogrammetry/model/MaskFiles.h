#pragma once

#include <QImage>
#include <QSize>
#include <QString>

// Object masks as files, a PNG per photo in the photo's own pixels (white: the object),
// as tools that train radiance fields or splats take them. The engine holds masks of the
// undistorted photo at its working size; the files have the lens's distortion, as the
// photos do.
namespace MaskFiles {

struct Lens {
    struct Pinhole {
        int width = 0, height = 0;
        double fx = 0, fy = 0, cx = 0, cy = 0;
    } intrinsics;                // of the undistorted photo, at the mask's size
    double k1 = 0, k2 = 0;       // radial distortion of normalised coordinates
    QSize fileSize;              // the photo file's own size
};

// A photo's mask file name: the photo's name with ".png" for its suffix.
QString fileName(const QString &photo);

// Writes `mask` (Grayscale8, 255 = object) as the photo file's pixels.
bool write(const QString &path, const QImage &mask, const Lens &lens, QString *error);

// A user's mask of the photo file's pixels (any size, any format; bright = object) as the
// engine holds it; null when there is none or it cannot be read.
QImage read(const QString &path, const Lens &lens);

} // namespace MaskFiles
