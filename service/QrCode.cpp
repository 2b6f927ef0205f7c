/*
 * Encodes text as a QR code with libqrencode at error correction level M, paints each dark module
 * as a square of whole pixels, and returns the image as PNG bytes.
 */
#include "QrCode.h"

#include <QBuffer>
#include <QImage>

#include <qrencode.h>

#include <algorithm>
#include <memory>

QByteArray qrCodePng(const QString &text, int size, const QColor &foreground, const QColor &background)
{
    const QByteArray utf8 = text.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code)
        return {};
    const int modules = code->width;
    const int quiet = 4;
    // Whole pixels per module, rounded down, with the remainder going to the margin: 21 modules in
    // 256 pixels give 256 / 29 = 8, a code 168 wide and an offset of 44. A size too small for one
    // pixel per module gives an empty result.
    const int scale = size / (modules + 2 * quiet);
    if (scale < 1)
        return {};
    const int offset = (size - modules * scale) / 2;
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(background);
    const QRgb dark = foreground.rgb();
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // The lowest bit of each byte marks a dark module; the others carry encoder details.
            if (!(code->data[y * modules + x] & 1))
                continue;
            for (int dy = 0; dy < scale; ++dy) {
                auto *line = reinterpret_cast<QRgb *>(image.scanLine(offset + y * scale + dy)) + offset + x * scale;
                std::fill(line, line + scale, dark);
            }
        }
    }
    // Black on white stays grey: a third of the bytes.
    if (foreground == QColor(Qt::black) && background == QColor(Qt::white))
        image = image.convertToFormat(QImage::Format_Grayscale8);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}
