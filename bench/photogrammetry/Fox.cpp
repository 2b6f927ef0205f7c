// A phone video's fox frames: reference cameras with a lens that distorts.
#include "PhotogrammetryBench.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

// Reads one shared lens and a camera-to-world matrix per frame from JSON, turns each matrix into
// the world-to-camera pose that Calibration holds, and keeps the frames whose photo is on disk.
// The result goes to benchmarkRealSet with the reference k1 and a mask lookup by frame name. False
// means only that the JSON file could not be opened.
bool benchmarkFox(const BenchOptions &options)
{
    const QString data = sharedData("phone-video-fox");
    QFile file(QDir(data).filePath("reference-cameras.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "the fox data is missing at %s\n", qPrintable(data));
        return false;
    }
    const QJsonObject reference = QJsonDocument::fromJson(file.readAll()).object();
    std::vector<Calibration> truth;
    for (const QJsonValue &frame : reference.value("frames").toArray()) {
        Calibration c;
        // Folder and extension are dropped, because this name is the key for both the photo and
        // its mask.
        c.image = QFileInfo(frame.toObject().value("file_path").toString()).completeBaseName();
        Eigen::Matrix4d m;
        const QJsonArray rows = frame.toObject().value("transform_matrix").toArray();
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                m(r, k) = rows[r].toArray()[k].toDouble();
        // Multiplying on the right negates the camera's y and z columns and leaves its position
        // alone; on the left it would flip the world instead.
        m = m * Eigen::Vector4d(1, -1, -1, 1).asDiagonal(); // OpenGL camera axes to ours
        // The rigid inverse: the rotation is transposed and the translation is minus that times
        // the camera's position. An unrotated OpenGL camera at (0, 0, 5) gets rotation diag(1, -1,
        // -1) and translation (0, 0, 5), so the world's origin lies 5 in front of it.
        const Eigen::Matrix3d r = m.block<3, 3>(0, 0).transpose();
        c.pose = {r, -r * m.block<3, 1>(0, 3)};
        c.k << reference.value("fl_x").toDouble(), 0, reference.value("cx").toDouble(), 0, reference.value("fl_y").toDouble(),
            reference.value("cy").toDouble(), 0, 0, 1;
        // The coefficients are stored by position, so this order matters; a key absent from the
        // file counts as 0.
        for (const char *key : {"k1", "k2", "p1", "p2"})
            c.distortion.push_back(reference.value(QLatin1String(key)).toDouble());
        // The reference solved more frames of the video than the set keeps.
        if (!QDir(QDir(data).filePath("images")).entryList({c.image + ".*"}, QDir::Files).isEmpty())
            truth.push_back(c);
    }
    const double k1 = reference.value("k1").toDouble();
    std::printf("\nfox: reference f %.1f, c (%.1f, %.1f), k1 %.4f, k2 %.4f at 1080 x 1920; goals: 50 of 50, rotation under 0.3 "
                "degrees mean, k1 within 20 %%\n",
                reference.value("fl_x").toDouble(), reference.value("cx").toDouble(), reference.value("cy").toDouble(), k1,
                reference.value("k2").toDouble());
    RealSet set{"fox", QDir(data).filePath("images"), truth, k1, true};
    const QString masks = QStringLiteral(ELOMIR_SOURCE_DIR "/bench/photogrammetry/data/fox-masks");
    set.region = [masks](const Calibration &c, const cv::Mat &) { return readMask(masks, c.image); };
    set.regionSource = QStringLiteral("the fox and its plaque, masks made once for the held-out frames (%1)").arg(masks);
    set.heldOutGoal = QStringLiteral("covered >= 95 %, PSNR >= 23 dB, outside <= 3 %");
    benchmarkRealSet(set, options);
    return true;
}

