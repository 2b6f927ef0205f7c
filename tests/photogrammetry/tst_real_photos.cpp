// Photos as cameras write them: Exif in JPEG and HEIC, pictures stored turned with an Exif
// orientation, lenses with an off-centre principal point and distortion, and the solved
// cameras written for other tools.
#include "Conversions.h"
#include "HeicImage.h"
#include "PhotoAlignment.h"
#include "PhotoMetadata.h"
#include "ReconstructionEngine.h"
#include "RenderedRing.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTransform>
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <map>

using namespace Photogrammetry;

namespace {

// Worst rotation error (degrees) of `solved` camera-to-world poses against the truth, after
// the similarity that best maps the solved centres onto the true ones.
double worstRotationDegrees(const std::vector<Eigen::Matrix4d> &solved, const std::vector<Eigen::Matrix4d> &truth)
{
    Eigen::Matrix3Xd a(3, long(solved.size())), b(3, long(solved.size()));
    for (size_t i = 0; i < solved.size(); ++i) {
        a.col(long(i)) = solved[i].block<3, 1>(0, 3);
        b.col(long(i)) = truth[i].block<3, 1>(0, 3);
    }
    const Eigen::Matrix4d align = Eigen::umeyama(a, b, true);
    const Eigen::Matrix3d turn = align.block<3, 3>(0, 0) / align.block<3, 1>(0, 0).norm();
    double worst = 0;
    for (size_t i = 0; i < solved.size(); ++i)
        worst = std::max(worst, Eigen::AngleAxisd(turn * solved[i].block<3, 3>(0, 0) * truth[i].block<3, 3>(0, 0).transpose()).angle()
                                    * 180.0 / M_PI);
    return worst;
}

QByteArray jpegOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "jpeg", 95);
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TstRealPhotos : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void exifOfPhotoFiles_data();
    void exifOfPhotoFiles();
    void lensFoundFromThePhotos_data();
    void lensFoundFromThePhotos();
    void orientedPhotosReconstructAsUpright_data();
    void orientedPhotosReconstructAsUpright();
    void ringFocalFoundWithoutExif();

private:
    QTemporaryDir root_;
    RenderedRing small_;
    std::vector<RenderedRing::View> smallViews_;
};

void TstRealPhotos::initTestCase()
{
    QVERIFY(root_.isValid());
    small_.views = 24;
    small_.size = QSize(320, 240);
    smallViews_ = small_.render();
}

// What the file says, read back from JPEG and HEIC files as cameras write them: the focal
// length from millimetres and the sensor's pitch where both are given (at the size the
// picture is used), else from the 35 mm equivalent, and the camera's names.
void TstRealPhotos::exifOfPhotoFiles_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("millimetres");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<double>("focal"); // pixels at 320 x 240; 0: none
    // 4 mm at 200 pixels per mm on a 640-wide sensor image: 800 px there, 400 px at 320.
    QTest::newRow("JPEG, 35 mm equivalent") << "jpg" << false << 1 << 28 / 43.27 * 400;
    QTest::newRow("JPEG, millimetres and pitch, turned") << "jpg" << true << 6 << 400.0;
    QTest::newRow("HEIC, 35 mm equivalent") << "heic" << false << 1 << 28 / 43.27 * 400;
    QTest::newRow("HEIC, millimetres and pitch") << "heic" << true << 8 << 400.0;
    QTest::newRow("HEIC without Exif") << "heic" << false << 0 << 0.0;
}

void TstRealPhotos::exifOfPhotoFiles()
{
    QFETCH(QString, format);
    QFETCH(bool, millimetres);
    QFETCH(int, orientation);
    QFETCH(double, focal);
    PhotoMetadata::Exif written;
    written.make = QStringLiteral("Phone Maker");
    written.model = QStringLiteral("Phone 7");
    written.lens = QStringLiteral("back camera 3.99mm f/1.8");
    written.orientation = std::max(1, orientation);
    if (millimetres) {
        written.focalMillimetres = 4.0;
        written.pixelsPerMillimetre = 200.0;
        written.pixelSize = QSize(640, 480);
    } else {
        written.focal35mm = 28;
    }
    const QByteArray tiff = orientation > 0 ? PhotoMetadata::tiffBlock(written) : QByteArray();
    const QImage picture = smallViews_.front().colour;
    const QString path = root_.filePath(QStringLiteral("exif-%1.%2").arg(QTest::currentDataTag()).arg(format).replace(' ', '-'));
    QString error;
    if (format == QLatin1String("heic"))
        QVERIFY2(HeicImage::write(picture, path, 80, &error, tiff), qPrintable(error));
    else
        QVERIFY(writeFile(path, tiff.isEmpty() ? jpegOf(picture) : PhotoMetadata::withExif(jpegOf(picture), tiff)));

    const PhotoMetadata::Exif read = PhotoMetadata::read(path);
    const auto pixels = read.focalPixels(320, 240);
    QCOMPARE(pixels.value_or(0.0), focal);
    if (focal > 0) {
        QCOMPARE(read.make, written.make);
        QCOMPARE(read.model, written.model);
        QCOMPARE(read.lens, written.lens);
        QCOMPARE(read.orientation, written.orientation);
        QCOMPARE(read.cameraKey(), written.cameraKey());
    }
}

// A lens as phones have: the focal length unknown (no Exif) and far from the usual guess,
// the principal point off the centre and barrel distortion. The photos alone place every
// camera and find the lens.
void TstRealPhotos::lensFoundFromThePhotos_data()
{
    QTest::addColumn<QPointF>("offset");
    QTest::addColumn<double>("k1");
    QTest::addColumn<double>("k2");
    QTest::addColumn<double>("guess"); // the starting focal length, times the true one
    QTest::addColumn<int>("views");
    QTest::addColumn<QSize>("size");
    QTest::newRow("off-centre, barrel distortion") << QPointF(14, -9) << -0.06 << 0.01 << 0.8 << 24 << QSize(480, 360);
    QTest::newRow("pinhole, guess 2.5 times too short") << QPointF() << 0.0 << 0.0 << 0.4 << 24 << QSize(480, 360);
    // Close neighbours over a textured table: most pairs are nearly planar, which once drove
    // the focal length found from the pairs to the shortest one tried.
    QTest::newRow("46 close views, guess 1.5 times too long") << QPointF() << 0.0 << 0.0 << 1.5 << 46 << QSize(640, 480);
}

void TstRealPhotos::lensFoundFromThePhotos()
{
    QFETCH(QPointF, offset);
    QFETCH(double, k1);
    QFETCH(double, k2);
    QFETCH(double, guess);
    QFETCH(int, views);
    QFETCH(QSize, size);
    RenderedRing ring;
    ring.views = views;
    ring.size = size;
    // Framed as the lens cases were made: the 20 cm mug at 45 cm.
    ring.distance = 0.45 * ring.scene.objectHeight() / 0.20;
    ring.principalOffset = offset;
    ring.k1 = k1;
    ring.k2 = k2;
    const auto rendered = ring.render();
    const CameraIntrinsics truth = ring.intrinsics();
    std::vector<PhotoAlignment::Photo> photos;
    for (size_t i = 0; i < rendered.size(); ++i) {
        PhotoAlignment::Photo photo;
        photo.name = QString::number(i);
        photo.grey = greyOf(rendered[i].colour);
        const double f = truth.fx * guess;
        photo.intrinsics = {truth.width, truth.height, f, f, truth.width / 2.0, truth.height / 2.0};
        photos.push_back(photo);
    }
    QString error;
    const auto poses = PhotoAlignment::solvePoses(photos, {}, [](ProcessingStage, double) {}, [] { return false; }, &error);
    QVERIFY2(poses, qPrintable(error));
    QCOMPARE(poses->registered, int(rendered.size()));
    std::vector<Eigen::Matrix4d> solved, truePoses;
    for (size_t i = 0; i < rendered.size(); ++i) {
        solved.push_back(*poses->cameraToObject[i]);
        truePoses.push_back(toEigen(rendered[i].cameraToObject));
    }
    const double rotation = worstRotationDegrees(solved, truePoses);
    const CameraIntrinsics &k = poses->intrinsics[0];
    const PhotoAlignment::Radial &d = poses->distortion[0];
    // The renderer's pixel centres lie at half pixels, the features' at whole ones.
    qInfo("rotation %.3f degrees; focal %.2f (true %.2f), principal point (%.2f, %.2f) (true (%.2f, %.2f)), k1 %.4f (true "
          "%.4f), k2 %.4f",
          rotation, k.fx, truth.fx, k.cx, k.cy, truth.cx - 0.5, truth.cy - 0.5, d.k1, k1, d.k2);
    QVERIFY2(rotation < 0.3, qPrintable(QString::number(rotation)));
    QVERIFY2(std::abs(k.fx / truth.fx - 1) < 0.015, qPrintable(QString::number(k.fx)));
    QVERIFY2(std::abs(k.cx - (truth.cx - 0.5)) < 3 && std::abs(k.cy - (truth.cy - 0.5)) < 3,
             qPrintable(QStringLiteral("%1 %2").arg(k.cx).arg(k.cy)));
    if (k1 != 0)
        QVERIFY2(std::abs(d.k1 / k1 - 1) < 0.2, qPrintable(QString::number(d.k1)));
    else
        QVERIFY2(std::abs(d.k1) < 0.02, qPrintable(QString::number(d.k1)));
}

// Photos stored turned with an Exif orientation reconstruct as their upright copies do:
// the same cameras (against the truth), the upright size in the exported cameras. The
// exported COLMAP model is consistent: its points project where its images saw them.
void TstRealPhotos::orientedPhotosReconstructAsUpright_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("orientation");
    QTest::newRow("upright JPEG") << "jpg" << 1;
    QTest::newRow("JPEG stored turned, orientation 6") << "jpg" << 6;
    QTest::newRow("JPEG stored turned, orientation 8") << "jpg" << 8;
    QTest::newRow("HEIC") << "heic" << 1;
}

void TstRealPhotos::orientedPhotosReconstructAsUpright()
{
    QFETCH(QString, format);
    QFETCH(int, orientation);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove(',');
    const QString images = root_.filePath(tag), cameras = root_.filePath(tag + "-cameras");
    QVERIFY(QDir().mkpath(images));
    const CameraIntrinsics truth = small_.intrinsics();
    PhotoMetadata::Exif exif;
    exif.model = QStringLiteral("Ring camera");
    exif.orientation = orientation;
    exif.focalMillimetres = truth.fx / 200.0;
    exif.pixelsPerMillimetre = 200.0;
    exif.pixelSize = orientation >= 5 ? small_.size.transposed() : small_.size;
    const QByteArray tiff = PhotoMetadata::tiffBlock(exif);
    for (size_t i = 0; i < smallViews_.size(); ++i) {
        // Orientation 6: shown turned a quarter clockwise, so stored a quarter the other way.
        const QImage upright = smallViews_[i].colour;
        const QImage stored = orientation == 6 ? upright.transformed(QTransform().rotate(-90))
            : orientation == 8                 ? upright.transformed(QTransform().rotate(90))
                                               : upright;
        const QString path = QDir(images).filePath(QStringLiteral("view_%1.%2").arg(i, 2, 10, QLatin1Char('0')).arg(format));
        QString error;
        if (format == QLatin1String("heic"))
            QVERIFY2(HeicImage::write(stored, path, 90, &error, tiff), qPrintable(error));
        else
            QVERIFY(writeFile(path, PhotoMetadata::withExif(jpegOf(stored), tiff)));
    }

    QStringList log;
    ReconstructionEngine::Options options;
    options.camerasFolder = cameras;
    options.log = [&log](const QString &line) { log << line; };
    ReconstructionEngine engine(images, QString(), [](ProcessingStage, double) {}, [] { return false; }, options);
    QString error;
    QVERIFY2(engine.prepare(&error), qPrintable(error));
    const QStringList intrinsics = log.filter(QStringLiteral("Intrinsics of 24 photos at 320 x 240"));
    QVERIFY2(intrinsics.size() == 1 && intrinsics.front().contains(QStringLiteral("(from the file)")), qPrintable(log.join('\n')));

    // nerfstudio's cameras: upright size, every frame, poses as true (OpenGL axes).
    QFile json(QDir(cameras).filePath("transforms.json"));
    QVERIFY(json.open(QIODevice::ReadOnly));
    const QJsonObject transforms = QJsonDocument::fromJson(json.readAll()).object();
    QCOMPARE(transforms.value("w").toInt(), 320);
    QCOMPARE(transforms.value("h").toInt(), 240);
    QVERIFY2(std::abs(transforms.value("fl_x").toDouble() / truth.fx - 1) < 0.02, qPrintable(QString::number(transforms.value("fl_x").toDouble())));
    const QJsonArray frames = transforms.value("frames").toArray();
    QCOMPARE(frames.size(), qsizetype(smallViews_.size()));
    std::vector<Eigen::Matrix4d> solved, truePoses;
    for (const QJsonValue &frame : frames) {
        const QString file = frame.toObject().value("file_path").toString();
        QVERIFY2(QFile::exists(QDir(cameras).filePath(file)), qPrintable(file));
        const int index = QFileInfo(file).completeBaseName().mid(5).toInt();
        Eigen::Matrix4d m;
        const QJsonArray rows = frame.toObject().value("transform_matrix").toArray();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m(r, c) = rows[r].toArray()[c].toDouble();
        solved.push_back(m * Eigen::Vector4d(1, -1, -1, 1).asDiagonal());
        truePoses.push_back(toEigen(smallViews_[size_t(index)].cameraToObject));
    }
    const double rotation = worstRotationDegrees(solved, truePoses);
    QVERIFY2(rotation < 1.0, qPrintable(QString::number(rotation)));

    // COLMAP's text model: each observation is where its point projects.
    auto lines = [&](const QString &name) {
        QFile file(QDir(cameras).filePath(name));
        QStringList out;
        if (file.open(QIODevice::ReadOnly))
            for (const QString &line : QString::fromUtf8(file.readAll()).split('\n'))
                if (!line.startsWith('#'))
                    out << line;
        return out;
    };
    const QStringList camera = lines("cameras.txt").filter(QRegularExpression("\\S")).front().split(' ');
    QCOMPARE(camera.mid(1, 3), (QStringList{"OPENCV", "320", "240"}));
    const double fx = camera[4].toDouble(), fy = camera[5].toDouble(), cx = camera[6].toDouble(), cy = camera[7].toDouble();
    std::map<int, Eigen::Vector3d> points;
    for (const QString &line : lines("points3D.txt")) {
        const QStringList v = line.split(' ', Qt::SkipEmptyParts);
        if (v.size() >= 8)
            points[v[0].toInt()] = {v[1].toDouble(), v[2].toDouble(), v[3].toDouble()};
    }
    QVERIFY(points.size() > 100);
    const QStringList imageLines = lines("images.txt");
    int checked = 0;
    double worst = 0;
    for (int i = 0; i + 1 < imageLines.size(); i += 2) {
        const QStringList pose = imageLines[i].split(' ', Qt::SkipEmptyParts);
        if (pose.size() < 10)
            continue;
        const Eigen::Quaterniond q(pose[1].toDouble(), pose[2].toDouble(), pose[3].toDouble(), pose[4].toDouble());
        const Eigen::Vector3d t(pose[5].toDouble(), pose[6].toDouble(), pose[7].toDouble());
        const QStringList seen = imageLines[i + 1].split(' ', Qt::SkipEmptyParts);
        for (int k = 0; k + 2 < seen.size(); k += 3) {
            const Eigen::Vector3d p = q.toRotationMatrix() * points.at(seen[k + 2].toInt()) + t;
            // Distortion is small here: the lens is a pinhole one.
            const Eigen::Vector2d projected(fx * p.x() / p.z() + cx, fy * p.y() / p.z() + cy);
            worst = std::max(worst, (projected - Eigen::Vector2d(seen[k].toDouble(), seen[k + 1].toDouble())).norm());
            ++checked;
        }
    }
    QVERIFY(checked > 300);
    QVERIFY2(worst < 3.0, qPrintable(QString::number(worst)));
}

QTEST_MAIN(TstRealPhotos)
// The temple's 16 photos as they are published, without Exif: a ring whose cameras all look
// at one point, which leaves the focal length undetermined by any pair. Every photo is
// placed and the focal length found near the calibrated one (1520.4 px).
void TstRealPhotos::ringFocalFoundWithoutExif()
{
    const QDir data(QStringLiteral(ELOMIR_DATA_DIR "/middlebury-temple-sparse-ring"));
    const QStringList names = data.entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    if (names.size() != 16)
        QSKIP("the temple photos are not beside the source tree");
    std::vector<PhotoAlignment::Photo> photos;
    for (const QString &name : names) {
        const QImage image = QImage(data.filePath(name)).convertToFormat(QImage::Format_RGB888);
        QVERIFY(!image.isNull());
        PhotoAlignment::Photo photo;
        photo.name = name;
        photo.grey = greyOf(image);
        // What the engine starts from without Exif: a phone's usual 26 mm lens.
        const double f = PhotoMetadata::focalPixels(26.0, image.width(), image.height());
        photo.intrinsics = {image.width(), image.height(), f, f, image.width() / 2.0, image.height() / 2.0};
        photos.push_back(photo);
    }
    QString error;
    const auto poses = PhotoAlignment::solvePoses(photos, {}, [](ProcessingStage, double) {}, [] { return false; }, &error);
    QVERIFY2(poses, qPrintable(error));
    qInfo("%d of 16 placed, focal %.1f px", poses->registered, poses->intrinsics[0].fx);
    QCOMPARE(poses->registered, 16);
    QVERIFY2(std::abs(poses->intrinsics[0].fx / 1520.4 - 1) < 0.03, qPrintable(QString::number(poses->intrinsics[0].fx)));
}

#include "tst_real_photos.moc"
