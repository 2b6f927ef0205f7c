#pragma once

#include <QImage>
#include <QString>

// HEIC shots: the capture session writes them, the reconstruction engine reads them.
namespace HeifImage {

// The primary image as RGB888; a null image with `error` set when the file is unreadable.
QImage read(const QString &path, QString *error);

// Encodes with HEVC (x265); false with `error` set on failure.
bool write(const QImage &image, const QString &path, int quality, QString *error);

} // namespace HeifImage
