/*
 * Renders a camera's circling walk around the scene's object and leaves it on disk as numbered
 * colour and depth images with the poses and intrinsics they were taken with. Images are saved
 * inside the frame loop, while the trajectory text is gathered in memory and written after the
 * loop together with the intrinsics. A failure therefore leaves the images saved so far but no
 * trajectory. The scene is not changed.
 */
#include "SimulatedRgbdRecording.h"

#include "RenderedRing.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

// `error` is written without a null check, so the caller must pass a valid pointer; on success it
// is left untouched.
bool SimulatedRgbdRecording::write(const Scene &scene, const QString &folder, QString *error) const
{
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("image")) || !dir.mkpath(QStringLiteral("depth"))) {
        *error = QStringLiteral("cannot make the folders of %1").arg(folder);
        return false;
    }
    const SceneRenderer renderer(scene);
    QByteArray log;
    CameraIntrinsics k;
    for (int i = 0; i < frames; ++i) {
        // The walk bobs up and down as a person's does.
        const double azimuth = 2 * M_PI * turns * i / frames;
        // In radians. Dividing by `turns` gives seven bobs over the whole recording, however many
        // times it circles; the height stays between 0.33 and 0.57, about 19 to 33 degrees.
        const double elevation = 0.45 + 0.12 * std::sin(7.0 * azimuth / turns);
        const QMatrix4x4 pose = RenderedRing::lookingAt(scene.objectCentreWorld(), distance, azimuth, elevation);
        RenderSettings settings = faults;
        const RenderedView view = renderer.render(pose, size, settings);
        k = view.colourIntrinsics;
        const QString name = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
        QImage depth(view.depth.width, view.depth.height, QImage::Format_Grayscale16);
        // Metres become whole millimetres: 0.5 m is stored as 500. The cap at 65535 keeps a
        // farther surface from wrapping round in 16 bits and reading as near.
        for (int y = 0; y < depth.height(); ++y)
            for (int x = 0; x < depth.width(); ++x)
                reinterpret_cast<quint16 *>(depth.scanLine(y))[x] = quint16(std::lround(std::min(view.depth.at(x, y) * 1000.0f, 65535.0f)));
        if (!view.colour.save(dir.filePath(QStringLiteral("image/") + name + QStringLiteral(".jpg")), "JPEG", 92)
            || !depth.save(dir.filePath(QStringLiteral("depth/") + name + QStringLiteral(".png")))) {
            *error = QStringLiteral("cannot write frame %1 into %2").arg(i).arg(folder);
            return false;
        }
        // `%1` appears twice and is filled by one `arg`, so frame 0 is headed "0 0 1". The four
        // rows of the camera-to-world matrix follow.
        log += QStringLiteral("%1 %1 %2\n").arg(i).arg(i + 1).toUtf8();
        for (int r = 0; r < 4; ++r)
            log += QStringLiteral("%1 %2 %3 %4\n").arg(pose(r, 0), 0, 'g', 10).arg(pose(r, 1), 0, 'g', 10)
                       .arg(pose(r, 2), 0, 'g', 10).arg(pose(r, 3), 0, 'g', 10).toUtf8();
    }
    // Open3D's PinholeCameraIntrinsic: the matrix column by column.
    const QJsonObject intrinsic{{QStringLiteral("width"), k.width}, {QStringLiteral("height"), k.height},
                                {QStringLiteral("intrinsic_matrix"), QJsonArray{k.fx, 0, 0, 0, k.fy, 0, k.cx, k.cy, 1}}};
    QFile trajectory(dir.filePath(QStringLiteral("trajectory.log"))), json(dir.filePath(QStringLiteral("camera_intrinsic.json")));
    if (!trajectory.open(QIODevice::WriteOnly) || trajectory.write(log) != log.size() || !json.open(QIODevice::WriteOnly)
        || json.write(QJsonDocument(intrinsic).toJson()) <= 0) {
        *error = QStringLiteral("cannot write the trajectory or intrinsics into %1").arg(folder);
        return false;
    }
    return true;
}
