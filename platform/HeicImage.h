#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// HEIC shots through libheif (HEVC by x265): the capture session writes them, the
// reconstruction engine reads them. Both are safe to call from worker threads.
namespace HeicImage {

// Writes `image` as a HEIC file, with `exif` (a TIFF-ordered Exif block) when given;
// false with `error` set on failure.
bool write(const QImage &image, const QString &path, int quality, QString *error, const QByteArray &exif = {});
// The decoded image (RGB32), shown the way the file says (its rotation and mirroring
// applied), or a null image with `error` set. With `maxSide`, scaled to fit it straight
// from the decoder's planes: a 48 MP photo is never copied at full size.
// `shownSize`, when given, receives the size before scaling.
QImage read(const QString &path, QString *error, int maxSide = 0, QSize *shownSize = nullptr);
// The file's Exif block from its TIFF header on; empty when it has none.
QByteArray exif(const QString &path);

} // namespace HeicImage
