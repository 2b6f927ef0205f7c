/*
 * Photographs a turning object from a fixed camera at several heights and stores the photos as
 * JPEG files. `shots` works out names and poses without rendering; `write` walks the same list and
 * sets the turntable to the matching angle before it renders. Both turn a copy of the scene, so
 * the member stays as it was.
 */
#include "TurntableCapture.h"

#include "PhotoMetadata.h"
#include "RenderedRing.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>

#include <cmath>

std::vector<TurntableCapture::Shot> TurntableCapture::shots() const
{
    Scene turning = scene;
    std::vector<Shot> out;
    for (size_t turn = 0; turn < elevationDegrees.size(); ++turn) {
        // The tripod stands on one side of the table; only the turntable moves.
        const QMatrix4x4 worldFromCamera = RenderedRing::lookingAt(turning.objectCentreWorld(), distance, -M_PI / 2,
                                                                   elevationDegrees[turn] * M_PI / 180.0);
        for (int i = 0; i < shotsPerTurn; ++i) {
            // With 36 shots the steps are 10 degrees and the last shot stands at 350, so the
            // starting view is not taken twice.
            turning.setTurnDegrees(360.0 * i / shotsPerTurn);
            // The camera's world pose stays the same through a turn; undoing the object's rotation
            // makes it appear to circle the object.
            out.push_back({QStringLiteral("turn%1_%2.jpg").arg(turn + 1).arg(i, 3, 10, QLatin1Char('0')),
                           turning.worldFromObject().inverted() * worldFromCamera, worldFromCamera});
        }
    }
    return out;
}

// Stops at the first failure and leaves the photos already written. `error` must point to a
// string.
bool TurntableCapture::write(const QString &folder, QString *error) const
{
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot make %1").arg(folder);
        return false;
    }
    Scene turning = scene;
    const SceneRenderer renderer(turning);
    const CameraIntrinsics k = SceneRenderer::intrinsics(size);
    const int focal35mm = int(std::lround(PhotoMetadata::focal35mm(k.fx, k.width, k.height)));
    const std::vector<Shot> all = shots();
    for (size_t s = 0; s < all.size(); ++s) {
        // Must give the same angle as in `shots`, or the photos would not match their poses: shot
        // 37 of 36 per turn is index 1 of the second turn, at 10 degrees. With no shots per turn
        // the list is empty and the modulo is not reached.
        turning.setTurnDegrees(360.0 * double(s % size_t(shotsPerTurn)) / shotsPerTurn);
        RenderSettings settings;
        settings.colourFaults = colourFaults;
        settings.depthNoise = settings.depthHoles = false;
        // A seed of its own for each photo, so the random faults are not tied to one seed for the
        // whole series.
        settings.seed = quint32(s + 1);
        const QImage colour = renderer.renderColour(all[s].worldFromCamera, k, settings).convertToFormat(QImage::Format_RGB888);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(92);
        if (!writer.write(colour)) {
            *error = writer.errorString();
            return false;
        }
        // The focal length goes into the finished JPEG bytes, so the picture is not encoded a
        // second time.
        const QByteArray stamped = PhotoMetadata::withFocalLength35mm(jpeg, focal35mm);
        QFile file(QDir(folder).filePath(all[s].file));
        if (!file.open(QIODevice::WriteOnly) || file.write(stamped) != stamped.size()) {
            *error = QStringLiteral("cannot write %1").arg(file.fileName());
            return false;
        }
    }
    return true;
}
