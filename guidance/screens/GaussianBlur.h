#pragma once

#include <QImage>

// A Gaussian blur of `sigma` pixels, approximated by three box blurs (linear time in the
// image size whatever the radius). Returns the image unchanged for sigma <= 0.
QImage gaussianBlur(const QImage &image, qreal sigma);
