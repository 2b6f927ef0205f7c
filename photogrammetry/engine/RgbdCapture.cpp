/*
 * Thins an RGB-D recording to a limited set of posed frames and writes each as a JPEG with a
 * checkpoint holding its depth. It goes over the recording three times: first to pick frames by
 * camera motion and sharpness, then to gather cameras and world points that fix the object's
 * frame, and last to write the picked frames. The order matters, since no shot's pose can be
 * written before the object's frame is known.
 */
#include "RgbdCapture.h"

#include "ObjectRegion.h"
#include "ShotReader.h"

#include <QDir>

#include <opencv2/imgproc.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace RgbdCapture {

namespace {

// The trace of a relative rotation is 1 + 2 cos(angle), so a trace of 2.97 gives 0.985, about 10
// degrees. Rounding can push the cosine past 1 for equal poses, where acos would return NaN; the
// clamp prevents it.
double turnDegrees(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b)
{
    const Eigen::Matrix3d r = a.block<3, 3>(0, 0).transpose() * b.block<3, 3>(0, 0);
    return std::acos(std::clamp((r.trace() - 1) / 2, -1.0, 1.0)) * 180.0 / M_PI;
}

double sharpnessOf(const QImage &colour)
{
    const QImage grey = colour.convertToFormat(QImage::Format_Grayscale8);
    // The view shares the pixels of `grey`, which must outlive it; the stride is passed because
    // QImage pads its rows.
    const cv::Mat view(grey.height(), grey.width(), CV_8U, const_cast<uchar *>(grey.constBits()), size_t(grey.bytesPerLine()));
    return ShotReader::sharpness(view);
}

QMatrix4x4 toQt(const Eigen::Matrix4d &m)
{
    QMatrix4x4 q;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            q(r, c) = float(m(r, c));
    return q;
}

} // namespace

std::optional<Summary> write(const RgbdRecording::Recording &recording, const Settings &settings,
                             const QString &imagesFolder, const QString &checkpointFolder, QString *error)
{
    Summary summary;
    summary.notes = recording.notes;
    summary.framesRead = int(recording.frames.size());
    RgbdRecording::FrameReader reader(recording);

    // Frames that add a view: the sharpest of each stretch the camera moves or turns through.
    std::vector<size_t> kept;
    std::optional<size_t> candidate;
    double candidateSharpness = -1;
    std::optional<Eigen::Matrix4d> lastKept;
    int unreadable = 0;
    // With a 10 cm step and frames at 0, 4, 8 and 12 cm, the first is kept at once, those at 4 and
    // 8 compete on sharpness, and the one at 12 gets the winner kept and becomes the next
    // stretch's first candidate.
    for (size_t i = 0; i < recording.frames.size(); ++i) {
        const auto &pose = recording.frames[i].cameraToWorld;
        if (!pose)
            continue;
        const bool newView = !lastKept || (pose->block<3, 1>(0, 3) - lastKept->block<3, 1>(0, 3)).norm() >= settings.newViewMetres
                             || turnDegrees(*lastKept, *pose) >= settings.newViewDegrees;
        // Judged on the pose before the images are read, so an unreadable frame can still end a
        // stretch. Motion is then measured from the frame kept, not from the one that ended the
        // stretch.
        if (newView && candidate) {
            kept.push_back(*candidate);
            lastKept = recording.frames[*candidate].cameraToWorld;
            candidate.reset();
            candidateSharpness = -1;
        }
        QString readError;
        const auto images = reader.read(i, &readError);
        if (!images) {
            ++unreadable;
            continue;
        }
        const double s = sharpnessOf(images->colour);
        if (s > candidateSharpness) {
            candidate = i;
            candidateSharpness = s;
        }
        if (!lastKept) {
            kept.push_back(i);
            lastKept = pose;
            candidate.reset();
            candidateSharpness = -1;
        }
    }
    if (candidate)
        kept.push_back(*candidate);
    if (unreadable)
        summary.notes << QStringLiteral("%1 frames could not be read and are left out.").arg(unreadable);
    // Even picks that keep both ends: 100 frames cut to 60 take positions 0, 2, 3 and so on up to
    // 99.
    if (int(kept.size()) > settings.maximumShots) {
        std::vector<size_t> even;
        for (int k = 0; k < settings.maximumShots; ++k)
            even.push_back(kept[size_t(std::lround(double(k) * double(kept.size() - 1) / (settings.maximumShots - 1)))]);
        kept = even;
    }
    if (kept.size() < 3) {
        *error = QStringLiteral("the recording has %1 frames with a pose and depth: at least 3 are needed.").arg(kept.size());
        return std::nullopt;
    }
    summary.notes << QStringLiteral("Used %1 of %2 frames: one per %3 cm or %4 degrees of camera motion, the sharpest of "
                                    "each stretch%5.")
                         .arg(kept.size()).arg(recording.frames.size())
                         .arg(settings.newViewMetres * 100, 0, 'f', 0).arg(settings.newViewDegrees, 0, 'f', 0)
                         .arg(int(kept.size()) == settings.maximumShots
                                  ? QStringLiteral(", at most %1 spread over the recording").arg(settings.maximumShots)
                                  : QString());

    // The object frame from the cameras and a sample of the depth they saw.
    const CameraIntrinsics &dk = recording.depthIntrinsics;
    std::vector<ObjectRegion::Camera> cameras;
    std::vector<Eigen::Vector3d> points;
    for (const size_t i : kept) {
        const Eigen::Matrix4d &pose = *recording.frames[i].cameraToWorld;
        cameras.push_back({pose, recording.colourIntrinsics});
        QString readError;
        const auto images = reader.read(i, &readError);
        if (!images)
            continue;
        const DepthMap &d = images->depth;
        // A map 640 wide is sampled every 16 pixels, starting at 8. Pixels without depth are
        // skipped; the others are unprojected, so column 400 with cx 320, fx 500 and z 2 gives x =
        // 0.32 before the pose moves it to the world.
        const int step = std::max(4, d.width / 40);
        for (int y = step / 2; y < d.height; y += step)
            for (int x = step / 2; x < d.width; x += step)
                if (const double z = d.at(x, y); z > 0)
                    points.push_back((pose * Eigen::Vector4d((x - dk.cx) / dk.fx * z, (y - dk.cy) / dk.fy * z, z, 1)).head<3>());
    }
    auto region = ObjectRegion::inNewFrame(cameras, points, 1.0);
    if (!region) {
        *error = QStringLiteral("no object was found where the recording's camera looked.");
        return std::nullopt;
    }
    // Must precede the cameraToObject calls below, so that the summary's transform and the shots'
    // poses share one scale.
    region->scaleBy(1.0 / region->scale()); // the sensor's depth is in metres already
    // A camera with the identity pose has the recording's world as its own frame, so its
    // cameraToObject is world to object.
    summary.objectToWorld = region->cameraToObject(Eigen::Matrix4d::Identity()).inverse();

    if (!QDir().mkpath(imagesFolder) || !QDir().mkpath(checkpointFolder)) {
        *error = QStringLiteral("cannot make the folders for the shots.");
        return std::nullopt;
    }
    for (const size_t i : kept) {
        QString readError;
        const auto images = reader.read(i, &readError);
        if (!images) {
            *error = readError;
            return std::nullopt;
        }
        // Numbered by position in the recording, not among the kept frames: frame 42 becomes
        // frame_000042, and names sort in recording order.
        const QString stem = QStringLiteral("frame_%1").arg(i, 6, 10, QLatin1Char('0'));
        ShotCheckpoint shot;
        shot.image = stem + QStringLiteral(".jpg");
        shot.colorIntrinsics = recording.colourIntrinsics;
        shot.depthIntrinsics = dk;
        shot.cameraToObject = toQt(region->cameraToObject(*recording.frames[i].cameraToWorld));
        shot.depthFile = stem + QStringLiteral(".depth.png");
        shot.depthUnitMeters = 0.001; // a room's far wall fits in 16 bits
        if (!images->colour.save(QDir(imagesFolder).filePath(shot.image), "JPEG", 95)) {
            *error = QStringLiteral("cannot write %1.").arg(shot.image);
            return std::nullopt;
        }
        if (!shot.write(checkpointFolder, images->depth, QImage(), error))
            return std::nullopt;
        ++summary.shotsWritten;
    }
    return summary;
}

} // namespace RgbdCapture
