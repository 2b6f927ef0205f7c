#pragma once

#include <QImage>
#include <QString>

// HEIC shots through libheif (HEVC by x265): the capture session writes them, the
// reconstruction engine reads them. Both are safe to call from worker threads.
namespace HeicImage {

// Writes `image` as a HEIC file; false with `error` set on failure.
bool write(const QImage &image, const QString &path, int quality, QString *error);
// The decoded image (RGB32), or a null image with `error` set.
QImage read(const QString &path, QString *error);

} // namespace HeicImage
