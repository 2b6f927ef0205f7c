/*
 * Renders a ring of views around the scene's object and pairs each picture with the camera pose it
 * was taken from. The view's index picks azimuth and elevation, lookingAt turns them into a world
 * pose, and throughLens renders from that pose and bends the picture as the lens would. The pose
 * is then carried into the object's frame, so it holds however the object lies. writePhotos stores
 * the pictures alone; the poses stay with the caller.
 */
#include "RenderedRing.h"

#include <QDir>

#include <algorithm>
#include <cmath>

// A pinhole picture with a margin, then each pixel of the lens's picture taken from where
// its ray meets it.
QImage RenderedRing::throughLens(const SceneRenderer &renderer, const QMatrix4x4 &worldFromCamera,
                                 const RenderSettings &settings) const
{
    const CameraIntrinsics k = intrinsics();
    if (k1 == 0 && k2 == 0 && principalOffset.isNull())
        return renderer.renderColour(worldFromCamera, k, settings).convertToFormat(QImage::Format_RGB888);
    // A bent or shifted ray can land outside the plain picture, so a larger one is rendered at the
    // same focal length: 480 by 360 gets a margin of 160 and becomes 800 by 680.
    const int margin = std::max(size.width(), size.height()) / 3;
    CameraIntrinsics wide = k;
    wide.width += 2 * margin;
    wide.height += 2 * margin;
    wide.cx = size.width() / 2.0 + margin;
    wide.cy = size.height() / 2.0 + margin;
    const QImage pinhole = renderer.renderColour(worldFromCamera, wide, settings).convertToFormat(QImage::Format_RGB888);
    QImage out(size, QImage::Format_RGB888);
    for (int v = 0; v < size.height(); ++v) {
        uchar *row = out.scanLine(v);
        for (int u = 0; u < size.width(); ++u) {
            const double xd = (u + 0.5 - k.cx) / k.fx, yd = (v + 0.5 - k.cy) / k.fy;
            double x = xd, y = yd;
            // The distortion has no simple inverse, so the undistorted point is found by repeated
            // division. With k1 = 0.1, k2 = 0 and xd = 0.5 on the axis, x goes 0.5, 0.4878, 0.4884
            // and settles.
            for (int i = 0; i < 30; ++i) {
                const double r2 = x * x + y * y, d = 1 + k1 * r2 + k2 * r2 * r2;
                x = xd / d;
                y = yd / d;
            }
            // Pixel centres lie at half pixels, as the renderer places them; bilinear.
            const double su = std::clamp(wide.fx * x + wide.cx - 0.5, 0.0, wide.width - 1.001);
            // The bound of 1.001 below the size keeps iv + 1, and iu + 1 likewise, inside the
            // picture; rays beyond the margin repeat its edge.
            const double sv = std::clamp(wide.fy * y + wide.cy - 0.5, 0.0, wide.height - 1.001);
            const int iu = int(su), iv = int(sv);
            const double fu = su - iu, fv = sv - iv;
            const uchar *top = pinhole.constScanLine(iv) + 3 * iu, *bottom = pinhole.constScanLine(iv + 1) + 3 * iu;
            for (int c = 0; c < 3; ++c)
                row[3 * u + c] = uchar(std::lround((1 - fv) * ((1 - fu) * top[c] + fu * top[3 + c])
                                                   + fv * ((1 - fu) * bottom[c] + fu * bottom[3 + c])));
        }
    }
    return out;
}

QMatrix4x4 RenderedRing::lookingAt(const QVector3D &target, double distance, double azimuth, double elevation)
{
    const QVector3D eye = target + float(distance) * QVector3D(float(std::cos(elevation) * std::cos(azimuth)),
                                                                 float(std::cos(elevation) * std::sin(azimuth)),
                                                                 float(std::sin(elevation)));
    const QVector3D forward = (target - eye).normalized();
    // Elevation, in radians, must stay short of straight up or down: there forward is parallel to
    // Z and this product vanishes.
    const QVector3D right = QVector3D::crossProduct(forward, QVector3D(0, 0, 1)).normalized();
    const QVector3D down = QVector3D::crossProduct(forward, right);
    QMatrix4x4 worldFromCamera;
    worldFromCamera.setColumn(0, QVector4D(right, 0));
    worldFromCamera.setColumn(1, QVector4D(down, 0));
    worldFromCamera.setColumn(2, QVector4D(forward, 0));
    worldFromCamera.setColumn(3, QVector4D(eye, 1));
    return worldFromCamera;
}

std::vector<RenderedRing::View> RenderedRing::render() const
{
    const SceneRenderer renderer(scene);
    std::vector<View> out;
    for (int i = 0; i < views; ++i)
        out.push_back(render(renderer, i));
    return out;
}

RenderedRing::View RenderedRing::render(const SceneRenderer &renderer, int index) const
{
    RenderSettings settings;
    settings.colourFaults = false;
    settings.depthNoise = false;
    settings.depthHoles = false;
    const double elevation = (index % 2 ? 40.0 : 20.0) * M_PI / 180.0;
    // With 24 views each step is 15 degrees, so view 3 stands at azimuth 45 and, being odd, at
    // elevation 40.
    const double azimuth = 2 * M_PI * index / views;
    const QMatrix4x4 worldFromCamera = lookingAt(scene.objectCentreWorld(), distance, azimuth, elevation);
    return {throughLens(renderer, worldFromCamera, settings), scene.worldFromObject().inverted() * worldFromCamera};
}

bool RenderedRing::writePhotos(const std::vector<View> &views, const QString &folder)
{
    if (!QDir().mkpath(folder))
        return false;
    // Stops at the first failure and leaves the photos already written in place.
    for (size_t i = 0; i < views.size(); ++i)
        if (!views[i].colour.save(QDir(folder).filePath(QStringLiteral("view_%1.png").arg(i, 2, 10, QLatin1Char('0')))))
            return false;
    return true;
}
