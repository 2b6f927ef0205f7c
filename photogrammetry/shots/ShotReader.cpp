/*
 * Loads one shot from its checkpoint: the photo, its pose and, where present, the depth cut down
 * to the object. readShot() does the work in a fixed order: the photo comes first because the
 * intrinsics are scaled to its decoded size, and the support's height is measured before the mask
 * clears the depth around the object. The result is built in a local Shot and moved to `out` on
 * success, so a failure leaves `out` as it was.
 */
#include "ShotReader.h"

#include "Conversions.h"
#include "DepthIsolation.h"
#include "HeicImage.h"

#include <QFileInfo>
#include <QImageReader>

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

using Photogrammetry::toEigen;

namespace ShotReader {

namespace {

// Orthogonality alone would let a mirrored pose through, so the determinant must be near +1 as
// well. NaN and infinities are refused first, before any arithmetic on them.
bool isRigid(const Eigen::Matrix4d &m)
{
    if (!m.allFinite())
        return false;
    const Eigen::Matrix3d r = m.block<3, 3>(0, 0);
    const double orthogonality = (r * r.transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
    return orthogonality < 1e-3 && std::abs(r.determinant() - 1.0) < 1e-3
        && (m.row(3) - Eigen::RowVector4d(0, 0, 0, 1)).cwiseAbs().maxCoeff() < 1e-6;
}

// The median height of what the depth shows lying flat around the object, near the
// frame's floor: the support, bar whatever else stands on it.
template<typename Inside>
std::optional<double> supportHeight(const DepthMap &depth, const CameraIntrinsics &k, const Eigen::Matrix4d &cameraToObject,
                                    const Inside &inside)
{
    // Samples count within 2 cm of height zero and 60 cm of the vertical axis. A support further
    // off than that is not measured.
    constexpr double nearFloor = 0.02, nearAxis = 0.6;
    constexpr int step = 2;
    std::vector<double> heights;
    for (int y = 0; y < depth.height; y += step)
        for (int x = 0; x < depth.width; x += step) {
            const double z = depth.at(x, y);
            if (z <= 0 || inside(x, y))
                continue;
            const Eigen::Vector3d p = cameraToObject.block<3, 3>(0, 0) * Eigen::Vector3d((x + 0.5 - k.cx) / k.fx * z, (y + 0.5 - k.cy) / k.fy * z, z)
                                      + cameraToObject.block<3, 1>(0, 3);
            if (std::abs(p.z()) < nearFloor && std::hypot(p.x(), p.y()) < nearAxis)
                heights.push_back(p.z());
        }
    // With fewer than 100 samples a median would say little about the support, so none is given.
    if (heights.size() < 100)
        return std::nullopt;
    // A partial sort suffices, as just the middle element has to be in place; for an even count
    // this is the upper of the two, index 50 of 100.
    std::nth_element(heights.begin(), heights.begin() + long(heights.size() / 2), heights.end());
    return heights[heights.size() / 2];
}

} // namespace

QImage readPhoto(const QString &path, QString *error, QSize *fileSize, int maxSide)
{
    QImage image;
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("heic") || suffix == QLatin1String("heif")) {
        image = HeicImage::read(path, error, maxSide, fileSize);
    } else {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QSize size = reader.size();
        // The size is reported as the photo is seen upright: a file of 4000 x 3000 with a quarter
        // turn in its metadata gives 3000 x 4000.
        if (fileSize)
            *fileSize = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90) ? size.transposed() : size;
        // Scaling while reading saves memory on large photos. The limit is a square box, so it
        // holds whether or not the image is turned afterwards.
        if (maxSide > 0 && size.isValid() && std::max(size.width(), size.height()) > maxSide)
            reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
        image = reader.read();
        if (image.isNull())
            *error = reader.errorString();
    }
    // Catches images still too large, such as those whose size was not known before decoding. A
    // null image passes through, for the caller to test.
    if (maxSide > 0 && !image.isNull() && std::max(image.width(), image.height()) > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image.convertToFormat(QImage::Format_RGB888);
}

// The variance of the Laplacian: blur flattens edges and lowers it. It also depends on content and
// resolution, so it is best compared between like images.
double sharpness(const cv::Mat &grey)
{
    cv::Mat laplacian;
    cv::Laplacian(grey, laplacian, CV_32F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return deviation[0] * deviation[0];
}

bool readShot(const QDir &images, const QString &checkpointFolder, const ShotCheckpoint &cp, Shot *out, QString *error,
              bool *unreadable)
{
    QString readError;
    Shot shot;
    shot.checkpoint = cp;
    shot.color = readPhoto(images.filePath(cp.image), &readError, &shot.fileSize);
    if (shot.color.isNull()) {
        *error = QStringLiteral("Cannot read the photo %1: %2.").arg(cp.image, readError);
        *unreadable = true;
        return false;
    }
    // Shots may be stored at another resolution than the intrinsics describe, never
    // another shape.
    const double sx = double(shot.color.width()) / cp.colorIntrinsics.width;
    const double sy = double(shot.color.height()) / cp.colorIntrinsics.height;
    // Rounding of a resized photo fits within 2 %. For intrinsics of 4032 x 3024, a photo of 1000
    // x 750 gives 0.248 both ways, while a turned one of 3024 x 4032 gives 0.75 and 1.33 and is
    // refused.
    if (std::abs(sx - sy) > 0.02 * std::max(sx, sy)) {
        *error = QStringLiteral("Inconsistent checkpoint data: the photo %1 does not match its intrinsics.").arg(cp.image);
        return false;
    }
    shot.colorK = {shot.color.width(), shot.color.height(), cp.colorIntrinsics.fx * sx, cp.colorIntrinsics.fy * sy,
                   cp.colorIntrinsics.cx * sx, cp.colorIntrinsics.cy * sy};
    shot.cameraToObject = toEigen(cp.cameraToObject);
    if (!isRigid(shot.cameraToObject)) {
        *error = QStringLiteral("Inconsistent checkpoint data: the pose of %1 is not a rigid motion.").arg(cp.image);
        return false;
    }
    shot.objectToCamera = shot.cameraToObject.inverse();
    // A shot without depth is still a success, with an empty depth map and `masked` left false.
    if (!cp.hasDepth()) {
        *out = std::move(shot);
        return true;
    }
    auto depth = cp.readDepth(checkpointFolder, &readError);
    if (!depth) {
        *error = QStringLiteral("Inconsistent checkpoint data: %1.").arg(readError);
        return false;
    }
    shot.depth = std::move(*depth);
    const QImage mask = cp.readMask(checkpointFolder);
    // Having no mask is allowed and leaves the depth whole; a mask that is named but missing or of
    // another size is an error.
    if (!cp.maskFile.isEmpty()) {
        if (mask.isNull() || mask.width() != shot.depth.width || mask.height() != shot.depth.height) {
            *error = QStringLiteral("Inconsistent checkpoint data: missing or mismatched mask for %1.").arg(cp.image);
            return false;
        }
        // Keep the object, and drop its silhouette's edge, where depth mixes object and background.
        const int w = mask.width(), h = mask.height();
        auto inside = [&](int x, int y) {
            return x >= 0 && y >= 0 && x < w && y < h && mask.constScanLine(y)[x] > 127;
        };
        shot.supportHeight = supportHeight(shot.depth, cp.depthIntrinsics, shot.cameraToObject, inside);
        constexpr int edge = 1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                bool keep = true;
                // Both neighbours across and both up and down must be object too. Pixels beyond
                // the picture count as outside, so an object cut by the border loses its outermost
                // row there as well. The test reads the mask, so depth already cleared does not
                // affect later pixels.
                for (int d = -edge; d <= edge && keep; ++d)
                    keep = inside(x + d, y) && inside(x, y + d);
                if (!keep)
                    shot.depth.metres[size_t(y) * size_t(w) + size_t(x)] = 0;
            }
        shot.masked = true;
    }
    // Wherever depth jumps, inside the object as well (a cup's rim before its inside),
    // the sensor mixes the two sides into points in between.
    DepthIsolation::clearMixedPixels(shot.depth);
    *out = std::move(shot);
    return true;
}

} // namespace ShotReader
