/*
 * Computes each output pixel's alpha from luminance, taken from the frame itself or from its lower
 * half, then premultiplies the colour by it.
 */
#include "PlayerFrameFilter.h"

namespace {

int luminance(QRgb c)
{
    // The weights add up to 10000 and the 5000 rounds to nearest: pure green gives (7152 * 255 +
    // 5000) / 10000 = 182.
    return (qRed(c) * 2126 + qGreen(c) * 7152 + qBlue(c) * 722 + 5000) / 10000;
}

QRgb premultiplied(int r, int g, int b, int alpha)
{
    return qRgba(r * alpha / 255, g * alpha / 255, b * alpha / 255, alpha);
}

} // namespace

QImage filterPlayerFrame(const QImage &frame, PlayerItem::Filter filter, bool isInverted)
{
    if (frame.isNull())
        return QImage();
    // RGB32 makes every scan line an array of QRgb, which the casts below rely on.
    const QImage source = frame.convertToFormat(QImage::Format_RGB32);
    const bool stacked = filter == PlayerItem::Filter::blendWithMask;
    const int width = source.width();
    // A stacked frame 1080 rows high yields 540 rows; row 0 takes its mask from row 540.
    const int height = stacked ? source.height() / 2 : source.height();
    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        const QRgb *picture = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        const QRgb *mask = stacked ? reinterpret_cast<const QRgb *>(source.constScanLine(y + height)) : picture;
        QRgb *target = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int alpha = luminance(mask[x]);
            int r = stacked ? qRed(picture[x]) : 255;
            int g = stacked ? qGreen(picture[x]) : 255;
            int b = stacked ? qBlue(picture[x]) : 255;
            // Inverting must come before premultiplying, or colour values could exceed their
            // alpha.
            if (isInverted) {
                r = 255 - r;
                g = 255 - g;
                b = 255 - b;
            }
            target[x] = premultiplied(r, g, b, alpha);
        }
    }
    return out;
}
