/*
 * Builds a synthetic capture by casting one ray per pixel into an analytic scene of sphere, table
 * and optional wall. For each pose the same intersection routine fills a depth map with its object
 * mask and then a larger colour image, so the three agree geometrically. The shot is then saved as
 * a HEIC photo plus a checkpoint that names its depth and mask files. Drift enters only the
 * recorded pose, after rendering, so the pixels always show the true camera position.
 */
#include "SyntheticCapture.h"

#include "RenderedRing.h"

#include "HeicImage.h"
#include "ShotCheckpoint.h"

#include <QDir>
#include <QImage>
#include <QVector3D>

#include <cmath>
#include <optional>

namespace {

struct Hit {
    double depth; // along the camera's axis
    bool object;
    QVector3D point;
};

// The box a phone's user sets around the sphere.
bool inBox(const QVector3D &p)
{
    // With a radius of 0.05 m the box reaches 0.08 m to each side and 0.12 m up. The 2 mm floor
    // keeps table hits, which lie at z = 0, out of the mask.
    const double r = SyntheticCapture::kRadius;
    return std::abs(p.x()) < 1.6 * r && std::abs(p.y()) < 1.6 * r && p.z() > 0.002 && p.z() < 2.4 * r;
}

// Returns the nearest surface along the ray, or nothing on a miss. The direction must have unit
// length; axisComponent turns distance along the ray into depth along the camera's axis, so 0.3 m
// at a component of 0.8 gives 0.24 m.
std::optional<Hit> cast(const QVector3D &eye, const QVector3D &direction, double axisComponent, bool onWall)
{
    const double r = SyntheticCapture::kRadius;
    const QVector3D centre(0, 0, float(r));
    std::optional<Hit> best;
    // Sphere.
    const QVector3D oc = eye - centre;
    // Half the usual linear coefficient; the quadratic term is 1 because the direction is a unit
    // vector.
    const double b = QVector3D::dotProduct(oc, direction);
    const double c = QVector3D::dotProduct(oc, oc) - r * r;
    const double disc = b * b - c;
    if (disc >= 0) {
        // Only the nearer root is taken, so an eye inside the sphere gets a negative t and no
        // sphere hit.
        const double t = -b - std::sqrt(disc);
        const QVector3D p = eye + direction * float(-b - std::sqrt(disc));
        if (t > 0 && (!onWall || p.y() < SyntheticCapture::kWallY))
            best = Hit{t * axisComponent, true, p};
    }
    // The wall: the plane y = kWallY, 0.3 m either side, up to 0.3 m.
    if (onWall && direction.y() > 0) {
        const double t = (SyntheticCapture::kWallY - eye.y()) / direction.y();
        const QVector3D p = eye + direction * float(t);
        if (std::abs(p.x()) < 0.3 && p.z() > 0 && p.z() < 0.3 && (!best || t * axisComponent < best->depth))
            best = Hit{t * axisComponent, false, p};
    }
    // Table: the plane z = 0 within 0.4 m.
    if (direction.z() < 0) {
        const double t = -eye.z() / direction.z();
        const QVector3D p = eye + direction * float(t);
        if (std::hypot(p.x(), p.y()) < 0.4 && (!onWall || p.y() < SyntheticCapture::kWallY) && (!best || t * axisComponent < best->depth))
            best = Hit{t * axisComponent, false, p};
    }
    return best;
}

} // namespace

bool SyntheticCapture::write(const QString &images, const QString &checkpoint, QString *error) const
{
    if (!QDir().mkpath(images) || !QDir().mkpath(checkpoint)) {
        *error = QStringLiteral("cannot create the capture folders");
        return false;
    }
    // Half the colour resolution with halved focal lengths and centre, so both images cover the
    // same field of view and one depth pixel spans 2 x 2 colour pixels.
    const CameraIntrinsics depthK{128, 96, 110, 110, 64, 48};
    const CameraIntrinsics colorK{256, 192, 220, 220, 128, 96};
    const QVector3D target(0, 0, float(kRadius));
    for (int i = 0; i < shots; ++i) {
        // Even shots look from 20 degrees up and odd ones from 50, so neighbours in the ring
        // alternate in height.
        const double elevation = (i % 2 ? 50.0 : 20.0) * M_PI / 180.0;
        // Facing the wall, from 20 to 160 degrees off it.
        const double azimuth = onWall ? -M_PI * (20 + 140.0 * i / std::max(1, shots - 1)) / 180.0 : 2 * M_PI * i / shots;
        const QMatrix4x4 pose = RenderedRing::lookingAt(target, distance, azimuth, elevation);
        const QVector3D right = pose.column(0).toVector3D(), down = pose.column(1).toVector3D();
        const QVector3D forward = pose.column(2).toVector3D(), eye = pose.column(3).toVector3D();

        auto ray = [&](const CameraIntrinsics &k, int x, int y, double *axis) {
            // Half a pixel is added to aim through the pixel's centre. With z fixed at 1, the
            // inverse of the vector's length is its axis component.
            const QVector3D local(float((x + 0.5 - k.cx) / k.fx), float((y + 0.5 - k.cy) / k.fy), 1);
            const QVector3D world = right * local.x() + down * local.y() + forward * local.z();
            *axis = 1.0 / world.length();
            return world.normalized();
        };

        DepthMap depth{depthK.width, depthK.height, std::vector<float>(size_t(depthK.width * depthK.height), 0)};
        QImage mask(depthK.width, depthK.height, QImage::Format_Grayscale8);
        mask.fill(0);
        for (int y = 0; y < depthK.height; ++y)
            for (int x = 0; x < depthK.width; ++x) {
                double axis = 1;
                const QVector3D dir = ray(depthK, x, y, &axis);
                if (const auto hit = cast(eye, dir, axis, onWall)) {
                    // Pixels whose ray misses everything keep depth 0 and mask 0.
                    depth.metres[size_t(y * depthK.width + x)] = float(hit->depth);
                    if (hit->object || (onWall && inBox(hit->point)))
                        mask.scanLine(y)[x] = 255;
                }
            }
        QImage color(colorK.width, colorK.height, QImage::Format_RGB888);
        for (int y = 0; y < colorK.height; ++y)
            for (int x = 0; x < colorK.width; ++x) {
                double axis = 1;
                const QVector3D dir = ray(colorK, x, y, &axis);
                QRgb rgb = qRgb(10, 10, 10);
                if (const auto hit = cast(eye, dir, axis, onWall))
                    rgb = !hit->object ? qRgb(150, 150, 150) : hit->point.x() > 0 ? qRgb(210, 40, 40) : qRgb(40, 40, 210);
                // Only the colour changes: a red pixel (210, 40, 40) becomes (105, 200, 20), while
                // depth and mask stay as they are.
                if (higherShotsFlipped && i % 2)
                    rgb = qRgb(qRed(rgb) / 2, 200, qBlue(rgb) / 2);
                color.setPixel(x, y, rgb);
            }

        const QString stem = QStringLiteral("IMG_%1").arg(i + 1, 4, 10, QLatin1Char('0'));
        ShotCheckpoint shot;
        shot.image = stem + ".HEIC";
        shot.colorIntrinsics = colorK;
        shot.depthIntrinsics = depthK;
        shot.flipped = higherShotsFlipped && i % 2;
        shot.cameraToObject = pose;
        // Rotation stays exact; only the position shifts. With 1 mm of drift per shot, i = 10 is
        // recorded 10 mm off, plus the initial drift.
        shot.cameraToObject.setColumn(3, QVector4D(eye + driftBeforeFirstShot + driftPerShot * float(i), 1));
        shot.depthFile = stem + ".depth.png";
        shot.maskFile = stem + ".mask.png";
        // The first failure ends the run, leaving files of earlier shots on disk.
        if (!HeicImage::write(color, QDir(images).filePath(shot.image), 90, error)
            || !shot.write(checkpoint, depth, mask, error))
            return false;
    }
    return true;
}
