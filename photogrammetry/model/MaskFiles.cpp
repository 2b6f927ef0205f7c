/*
 * Resamples masks between a photo file's pixels and the undistorted working image, in both
 * directions. Both walk over the target's pixels and look up the source pixel each falls in, so
 * the target has no holes. Writing therefore starts from distorted pixels and must undo the lens
 * by iteration, while reading starts from undistorted ones and can apply the formula directly.
 */
#include "MaskFiles.h"

#include "AtomicWrite.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace MaskFiles {

namespace {

// Normalised coordinates as the lens bends them, and back (a few fixed-point rounds).
void distort(double &x, double &y, const Lens &lens)
{
    const double r2 = x * x + y * y, f = 1 + lens.k1 * r2 + lens.k2 * r2 * r2;
    x *= f;
    y *= f;
}

void undistort(double &x, double &y, const Lens &lens)
{
    // Solves distorted = x * f(x) by dividing the distorted value by the factor at the latest
    // guess. With k1 = 0.1 and xd = 1.1 the rounds give 0.981, 1.003 and so on towards 1.
    const double xd = x, yd = y;
    for (int round = 0; round < 6; ++round) {
        const double r2 = x * x + y * y, f = 1 + lens.k1 * r2 + lens.k2 * r2 * r2;
        x = xd / f;
        y = yd / f;
    }
}

} // namespace

QString fileName(const QString &photo)
{
    return QFileInfo(photo).completeBaseName() + QStringLiteral(".png");
}

bool write(const QString &path, const QImage &mask, const Lens &lens, QString *error)
{
    const Lens::Pinhole &k = lens.intrinsics;
    const QSize size = lens.fileSize.isValid() ? lens.fileSize : mask.size();
    // File pixels per mask pixel, from the widths alone: 4000 over 1000 gives 4, and file column
    // 10 then samples at 10.5 / 4 = 2.625.
    const double s = double(size.width()) / k.width;
    QImage out(size, QImage::Format_Grayscale8);
    for (int y = 0; y < size.height(); ++y) {
        uchar *row = out.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            double nx = ((x + 0.5) / s - k.cx) / k.fx, ny = ((y + 0.5) / s - k.cy) / k.fy;
            undistort(nx, ny, lens);
            // A plain cast would turn -0.3 into column 0; floor gives -1, which counts as outside
            // and so as background.
            const int u = int(std::floor(k.fx * nx + k.cx)), v = int(std::floor(k.fy * ny + k.cy));
            row[x] = u >= 0 && v >= 0 && u < mask.width() && v < mask.height() && mask.constScanLine(v)[u] >= 128 ? 255 : 0;
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!out.save(&buffer, "PNG")) {
        *error = QStringLiteral("cannot encode the mask %1").arg(path);
        return false;
    }
    return writeAtomically(path, png, error);
}

QImage read(const QString &path, const Lens &lens)
{
    QImageReader reader(path);
    const QImage file = reader.read().convertToFormat(QImage::Format_Grayscale8);
    if (file.isNull())
        return {};
    const Lens::Pinhole &k = lens.intrinsics;
    const QSize photo = lens.fileSize.isValid() ? lens.fileSize : file.size();
    const double s = double(photo.width()) / k.width;
    // The mask file may differ in size from the photo, so each axis gets its own factor: a 2000
    // wide mask of a 4000 wide photo has fileX = 0.5.
    const double fileX = double(file.width()) / photo.width(), fileY = double(file.height()) / photo.height();
    QImage mask(k.width, k.height, QImage::Format_Grayscale8);
    for (int v = 0; v < k.height; ++v) {
        uchar *row = mask.scanLine(v);
        for (int u = 0; u < k.width; ++u) {
            double nx = (u + 0.5 - k.cx) / k.fx, ny = (v + 0.5 - k.cy) / k.fy;
            distort(nx, ny, lens);
            const int x = int(std::floor((k.fx * nx + k.cx) * s * fileX)), y = int(std::floor((k.fy * ny + k.cy) * s * fileY));
            row[u] = x >= 0 && y >= 0 && x < file.width() && y < file.height() && file.constScanLine(y)[x] >= 128 ? 255 : 0;
        }
    }
    return mask;
}

} // namespace MaskFiles
