#pragma once

#include <QByteArray>
#include <QImage>
#include <QUrl>

// A decoded code image as the screens hand it on: PNG bytes for files, and a data
// address for a QML `Image`, so that the drawing never fetches the image itself.
namespace CodeImageData {
// Empty when the image is null or cannot be encoded.
QByteArray png(const QImage &image);
// Empty when there is no image.
QUrl source(const QImage &image);
} // namespace CodeImageData
