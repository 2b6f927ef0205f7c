/*
 * Blurs an image by running three box averages over it, each along the rows and then along the
 * columns. The pixels are unpacked into floats, pass back and forth between two buffers, and are
 * rounded once at the end, so rounding errors do not build up between passes.
 */
#include "GaussianBlur.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

// Half widths of three box blurs whose succession has the Gaussian's variance.
std::array<int, 3> boxRadii(qreal sigma)
{
    // A box of width w has variance (w * w - 1) / 12, and three in succession add up, which gives
    // this ideal width. For sigma 3 it is 6.08, so lower becomes 5 and upper 7; m rounds from 1.5
    // to 2, giving the radii 2, 2 and 3.
    const qreal ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = int(std::floor(ideal));
    // Widths must be odd for the window to be centred on a pixel.
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const qreal m = std::round((12 * sigma * sigma - 3 * lower * lower - 12 * lower - 9) / (-4 * lower - 4));
    std::array<int, 3> radii{};
    for (int i = 0; i < 3; ++i)
        radii[size_t(i)] = ((i < m ? lower : upper) - 1) / 2;
    return radii;
}

// One box pass along rows (stride 1) or columns, edges clamped, on 4 interleaved channels.
void boxPass(const std::vector<float> &in, std::vector<float> &out, int length, int lines, int step, int lineStep,
             int radius)
{
    const float scale = 1.0f / float(2 * radius + 1);
    for (int line = 0; line < lines; ++line) {
        const int base = line * lineStep;
        auto at = [&](int i, int c) { return in[size_t(base + std::clamp(i, 0, length - 1) * step) * 4 + size_t(c)]; };
        for (int c = 0; c < 4; ++c) {
            float sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += at(i, c);
            for (int i = 0; i < length; ++i) {
                out[size_t(base + i * step) * 4 + size_t(c)] = sum * scale;
                // Slides the window by one instead of summing it afresh. With radius 1 over 10,
                // 20, 30 the sums are 40, 60 and 80. The value leaving the window is read after
                // its output was written, so in and out must be different buffers.
                sum += at(i + radius + 1, c) - at(i - radius, c);
            }
        }
    }
}

} // namespace

QImage gaussianBlur(const QImage &image, qreal sigma)
{
    if (sigma <= 0 || image.isNull())
        return image;
    // Premultiplied colour keeps transparent pixels from bleeding their hidden colour into their
    // neighbours.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = source.width(), h = source.height();
    std::vector<float> a(size_t(w) * size_t(h) * 4), b(a.size());
    for (int y = 0; y < h; ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            float *p = &a[(size_t(y) * size_t(w) + size_t(x)) * 4];
            p[0] = float(qRed(row[x]));
            p[1] = float(qGreen(row[x]));
            p[2] = float(qBlue(row[x]));
            p[3] = float(qAlpha(row[x]));
        }
    }
    for (int radius : boxRadii(sigma)) {
        boxPass(a, b, w, h, 1, w, radius); // along rows
        boxPass(b, a, h, w, w, 1, radius); // along columns
    }
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const float *p = &a[(size_t(y) * size_t(w) + size_t(x)) * 4];
            // The running float sums can drift slightly, so values are clamped before packing.
            auto channel = [](float v) { return std::clamp(int(std::lround(v)), 0, 255); };
            row[x] = qRgba(channel(p[0]), channel(p[1]), channel(p[2]), channel(p[3]));
        }
    }
    return out;
}
