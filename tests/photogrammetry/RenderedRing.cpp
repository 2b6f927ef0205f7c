/*
 * Renders the scene from a ring of cameras around the object and saves the pictures as numbered
 * PNG files. render() builds each pose in world coordinates, where the renderer needs it, and
 * returns it in the object frame beside its picture; writePhotos() stores the pictures only.
 */
#include "RenderedRing.h"

#include <QDir>

#include <cmath>

std::vector<RenderedRing::View> RenderedRing::render() const
{
    const SceneRenderer renderer(scene);
    RenderSettings settings;
    settings.colourFaults = false;
    settings.depthNoise = false;
    settings.depthHoles = false;
    const QMatrix4x4 objectFromWorld = scene.worldFromObject().inverted();
    const QVector3D target = scene.objectCentreWorld();
    std::vector<View> out;
    for (int i = 0; i < views; ++i) {
        // Even views sit at 20 degrees and odd ones at 40. With 24 views the azimuth step is 15
        // degrees, so view 7 is at 105 degrees and the higher height.
        const double elevation = (i % 2 ? 40.0 : 20.0) * M_PI / 180.0;
        const double azimuth = 2 * M_PI * i / views;
        const QVector3D eye = target + float(distance) * QVector3D(float(std::cos(elevation) * std::cos(azimuth)),
                                                                     float(std::cos(elevation) * std::sin(azimuth)),
                                                                     float(std::sin(elevation)));
        const QVector3D forward = (target - eye).normalized();
        // This product vanishes for a camera looking straight down; the two elevations stay clear
        // of that.
        const QVector3D right = QVector3D::crossProduct(forward, QVector3D(0, 0, 1)).normalized();
        const QVector3D down = QVector3D::crossProduct(forward, right);
        QMatrix4x4 worldFromCamera;
        worldFromCamera.setColumn(0, QVector4D(right, 0));
        worldFromCamera.setColumn(1, QVector4D(down, 0));
        worldFromCamera.setColumn(2, QVector4D(forward, 0));
        worldFromCamera.setColumn(3, QVector4D(eye, 1));
        out.push_back({renderer.renderColour(worldFromCamera, intrinsics(), settings).convertToFormat(QImage::Format_RGB888),
                       objectFromWorld * worldFromCamera});
    }
    return out;
}

bool RenderedRing::writePhotos(const std::vector<View> &views, const QString &folder)
{
    if (!QDir().mkpath(folder))
        return false;
    // Stops at the first picture that fails and leaves those already saved in the folder.
    for (size_t i = 0; i < views.size(); ++i)
        if (!views[i].colour.save(QDir(folder).filePath(QStringLiteral("view_%1.png").arg(i, 2, 10, QLatin1Char('0')))))
            return false;
    return true;
}
