/*
 * Moves photos, masks, models and cameras between disk and the benchmark's own types, and measures
 * solved cameras against reference ones. The photo writers encode a JPEG in memory, add Exif data
 * and then save it. Cameras come either from a calibration file or from a COLMAP text model, and
 * `compare` joins the two kinds by image name, so both sides must use the same form of name. The
 * functions keep no state between calls, and the readers report failure through an empty result or
 * false.
 */
#include "PhotogrammetryBench.h"
#include "MeshTopology.h"

#include "PhotoMetadata.h"
#include "Usdz.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QTextStream>

#include <Eigen/Geometry>

#include <opencv2/core.hpp>

#include <cstdio>

QString sharedData(const char *set)
{
    return QStringLiteral(ELOMIR_SOURCE_DIR "/../shared/data/") + QString::fromLatin1(set);
}

cv::Mat readMask(const QString &folder, const QString &name)
{
    const QString path = QDir(folder).filePath(name + ".png");
    // Converting a null image gives a null image, so the one check below covers a missing file as
    // well as an unreadable one.
    const QImage mask = QImage(path).convertToFormat(QImage::Format_Grayscale8);
    if (mask.isNull()) {
        std::fprintf(stderr, "no region mask at %s: measured over the whole frame\n", qPrintable(path));
        return {};
    }
    // Cloned because `mask` frees its pixels on return.
    return cv::Mat(mask.height(), mask.width(), CV_8U, const_cast<uchar *>(mask.constBits()), size_t(mask.bytesPerLine())).clone();
}

std::optional<Mesh> readModel(const QString &path)
{
    QString error;
    const auto usdz = Usdz::read(path, &error);
    if (!usdz) {
        std::fprintf(stderr, "the model cannot be read back: %s\n", qPrintable(error));
        return std::nullopt;
    }
    Mesh mesh;
    // A quarter turn about x: the point (0, 2, 0), two up in the file, becomes (0, 0, 2). It is a
    // rotation without mirroring, so the triangles keep their winding.
    for (const QVector3D &p : usdz->points)
        mesh.points.emplace_back(p.x(), -p.z(), p.y()); // Y up back to the capture's Z up
    // Takes the indices in threes, so the faces must already be triangles. Writing the test as `i
    // + 2 < size` avoids unsigned wrap-around on an empty list and drops an incomplete last group.
    for (size_t i = 0; i + 2 < usdz->faceVertexIndices.size(); i += 3)
        mesh.triangles.push_back({usdz->faceVertexIndices[i], usdz->faceVertexIndices[i + 1], usdz->faceVertexIndices[i + 2]});
    mesh.openEdges = MeshTopology::of(*usdz).boundaryEdges;
    return mesh;
}

std::vector<Calibration> readCalibration(const QString &path)
{
    std::vector<Calibration> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return out;
    QTextStream in(&file);
    // The first line holds the number of cameras. A file that ends sooner gives the cameras read
    // up to then.
    const int count = in.readLine().trimmed().toInt();
    for (int i = 0; i < count && !in.atEnd(); ++i) {
        const QStringList f = in.readLine().split(' ', Qt::SkipEmptyParts);
        // One name, nine values of K, nine of R and three of t make 22. A line of another length
        // discards everything read so far, so the caller gets no partly parsed set.
        if (f.size() != 22)
            return {};
        Calibration c;
        c.image = f[0];
        // Both matrices are stored row by row: k = 5 is row 1, column 2, taken from fields 6 and
        // 15.
        for (int k = 0; k < 9; ++k) {
            c.k(k / 3, k % 3) = f[1 + k].toDouble();
            c.pose.rotation(k / 3, k % 3) = f[10 + k].toDouble();
        }
        c.pose.translation = {f[19].toDouble(), f[20].toDouble(), f[21].toDouble()};
        out.push_back(c);
    }
    return out;
}

// A JPEG with the Exif focal length in 35 mm terms, as a camera writes it.
bool writeJpegWithFocal(const QImage &image, int focal35mm, const QString &path)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(95);
    if (!writer.write(image))
        return false;
    // The tag is added to the finished JPEG bytes, which is why the image is encoded to memory and
    // not straight to the file.
    const QByteArray stamped = PhotoMetadata::withFocalLength35mm(jpeg, focal35mm);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(stamped) == stamped.size();
}

// Matches cameras by name, fits rotation, scale and shift between the two sets of centres by
// Umeyama's least squares method, and measures what remains of each pose after that fit.
PoseErrors compare(const std::map<QString, Pose> &solved, const std::vector<Calibration> &truth,
                   Eigen::Matrix4d *solvedToTruth)
{
    PoseErrors e;
    std::vector<const Calibration *> matched;
    std::vector<Pose> ours;
    for (const Calibration &c : truth)
        if (const auto it = solved.find(c.image); it != solved.end()) {
            matched.push_back(&c);
            ours.push_back(it->second);
        }
    e.registered = int(matched.size());
    // Three centres are the least that can fix a similarity in space. Below that the errors stay 0
    // and `solvedToTruth` is not written, so read `registered` before trusting the zeros.
    if (matched.size() < 3)
        return e;
    Eigen::Matrix3Xd from(3, long(ours.size())), to(3, long(ours.size()));
    for (size_t i = 0; i < ours.size(); ++i) {
        from.col(long(i)) = ours[i].centre();
        to.col(long(i)) = matched[i]->pose.centre();
    }
    const Eigen::Matrix4d align = Eigen::umeyama(from, to, true);
    if (solvedToTruth)
        *solvedToTruth = align;
    // The upper left block is scale times rotation, so each column is as long as the scale: a
    // first column of (0, 2, 0) means 2. Dividing by it leaves a pure rotation for the angles.
    const double scale = align.block<3, 1>(0, 0).norm();
    const Eigen::Matrix3d turn = align.block<3, 3>(0, 0) / scale;
    const Eigen::Vector3d ringCentre = to.rowwise().mean();
    double radius = 0;
    for (long i = 0; i < to.cols(); ++i)
        radius += (to.col(i) - ringCentre).norm() / double(to.cols());
    for (size_t i = 0; i < ours.size(); ++i) {
        // Camera to world rotations compared: ours carried into the calibration's frame.
        const Eigen::Matrix3d rotation = turn * ours[i].rotation.transpose();
        // Our camera-to-world rotation times the true world-to-camera one is the identity when
        // they agree, so the angle of the product is the error.
        const double degrees = Eigen::AngleAxisd(rotation * matched[i]->pose.rotation).angle() * 180 / M_PI;
        // Divided by the radius to be free of units: 0.1 off on a ring of radius 2 is 0.05.
        const double position = ((align * from.col(long(i)).homogeneous()).head<3>() - to.col(long(i))).norm() / radius;
        e.meanRotation += degrees / double(ours.size());
        e.maxRotation = std::max(e.maxRotation, degrees);
        e.meanPosition += position / double(ours.size());
        e.maxPosition = std::max(e.maxPosition, position);
    }
    return e;
}

void printErrors(const char *who, const PoseErrors &e, int total, double reprojection, double wall, double cpu)
{
    std::printf("  %-8s cameras registered %d of %d, rotation error mean %.3f / max %.3f degrees, position error mean %.2f %% / max %.2f %% "
                "of the ring's radius, mean reprojection error %.3f px, %.1f s (CPU %.1f s)\n",
                who, e.registered, total, e.meanRotation, e.maxRotation, e.meanPosition * 100, e.maxPosition * 100, reprojection,
                wall, cpu);
}

bool readTextModel(const QString &folder, std::map<QString, Pose> *poses, Lens *lens)
{
    QFile cameras(QDir(folder).filePath("cameras.txt"));
    if (!cameras.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    for (const QString &line : QString::fromUtf8(cameras.readAll()).split('\n')) {
        const QStringList f = line.split(' ', Qt::SkipEmptyParts);
        // A camera line is id, model, width, height and then the parameters, so fewer than five
        // fields cannot describe a lens.
        if (f.size() < 5 || line.startsWith('#'))
            continue;
        lens->model = f[1];
        lens->width = f[2].toInt();
        std::vector<double> p;
        for (int i = 4; i < f.size(); ++i)
            p.push_back(f[i].toDouble());
        // OPENCV lists fx, fy, cx, cy, k1, k2, and fx alone is kept as `f`. The radial models have
        // a single focal length, so their centre starts one place earlier, and only RADIAL has a
        // k2. Another model leaves just its name and width.
        if (lens->model == "OPENCV" && p.size() >= 6)
            *lens = {lens->model, p[0], p[2], p[3], p[4], p[5], lens->width};
        else if ((lens->model == "SIMPLE_RADIAL" || lens->model == "RADIAL") && p.size() >= 4)
            *lens = {lens->model, p[0], p[1], p[2], p[3], p.size() > 4 ? p[4] : 0.0, lens->width};
        break;
    }
    QFile file(QDir(folder).filePath("images.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&file);
    // Each image takes two lines, its pose and its 2D points. The points line may be empty and
    // must still be counted, so blank lines are not skipped; doing so would shift every later
    // pose.
    bool poseLine = true;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith('#'))
            continue;
        if (poseLine) {
            const QStringList f = line.split(' ', Qt::SkipEmptyParts);
            if (f.size() >= 10) {
                // The file gives the quaternion with w first, the order Eigen's constructor takes.
                // The key drops the folder and the last extension to match the photo base names of
                // the reference.
                const Eigen::Quaterniond q(f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toDouble());
                (*poses)[QFileInfo(f[9]).completeBaseName()] = {q.toRotationMatrix(),
                                                                {f[5].toDouble(), f[6].toDouble(), f[7].toDouble()}};
            }
        }
        poseLine = !poseLine;
    }
    return true;
}

bool writePhonePhoto(const QImage &upright, double focal35mm, const QString &path)
{
    PhotoMetadata::Exif exif;
    exif.make = QStringLiteral("Bench");
    exif.model = QStringLiteral("Phone");
    exif.orientation = 6;
    // The Exif tag is a whole number, so 26.6 mm is stored as 27.
    exif.focal35mm = int(std::lround(focal35mm));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // Negative angles turn counter-clockwise in Qt, so an upright 3024 x 4032 photo is stored as
    // 4032 x 3024. Orientation 6 tells a reader to turn it a quarter clockwise, which undoes this;
    // the two must change together.
    upright.transformed(QTransform().rotate(-90)).save(&buffer, "jpeg", 92);
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(PhotoMetadata::withExif(jpeg, PhotoMetadata::tiffBlock(exif))) >= 0;
}

