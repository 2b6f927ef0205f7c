/*
 * Builds the text of four files in memory from the solved cameras, images and points, and only
 * then writes them. The pass over the images comes before the one over the points, since it also
 * gathers which images see a point, and the points' lines print that. Ids in the text files are
 * vector indices plus one, so the files agree only while the vectors keep their order.
 */
#include "CameraExport.h"

#include "AtomicWrite.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <Eigen/Geometry>

#include <map>

namespace CameraExport {

namespace {

// Twelve significant digits, where a stream's default of six would cut 3024.12345 to 3024.12.
// QString::number takes no notice of the locale, so the decimal mark is a point.
QString number(double v)
{
    return QString::number(v, 'g', 12);
}

} // namespace

bool write(const QString &folder, const std::vector<Camera> &cameras, const std::vector<Image> &images,
           const std::vector<Point> &points, QString *error)
{
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot make the folder %1").arg(folder);
        return false;
    }
    const QDir dir(folder);

    QByteArray camerasText;
    {
        // The stream's scope ends before the text is used: its destructor flushes what is still
        // buffered into the byte array.
        QTextStream out(&camerasText);
        out << "# Camera list with one line of data per camera:\n"
            << "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n"
            << "# Number of cameras: " << cameras.size() << "\n";
        for (size_t c = 0; c < cameras.size(); ++c) {
            const Camera &k = cameras[c];
            out << c + 1 << " OPENCV " << k.width << ' ' << k.height << ' ' << number(k.fx) << ' ' << number(k.fy) << ' '
                << number(k.cx) << ' ' << number(k.cy) << ' ' << number(k.k1) << ' ' << number(k.k2) << " 0 0\n";
        }
    }

    // Each point's track: the image and the index of the observation in its list.
    std::map<int, std::vector<std::pair<size_t, size_t>>> tracks;
    QByteArray imagesText;
    {
        QTextStream out(&imagesText);
        size_t observations = 0;
        for (const Image &image : images)
            observations += image.observations.size();
        out << "# Image list with two lines of data per image:\n"
            << "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
            << "#   POINTS2D[] as (X, Y, POINT3D_ID)\n"
            << "# Number of images: " << images.size() << ", mean observations per image: "
            << (images.empty() ? 0.0 : double(observations) / double(images.size())) << "\n";
        for (size_t i = 0; i < images.size(); ++i) {
            const Image &image = images[i];
            // The text model wants world to camera, the inverse of the pose held here. A
            // rotation's inverse is its transpose, so the pose must have no scale. A camera at (0,
            // 0, -5) without rotation gets t = (0, 0, 5).
            const Eigen::Matrix3d r = image.cameraToWorld.block<3, 3>(0, 0).transpose();
            const Eigen::Vector3d t = -r * image.cameraToWorld.block<3, 1>(0, 3);
            Eigen::Quaterniond q(r);
            q.normalize();
            // q and -q are the same rotation; a w that is not negative gives each pose one form.
            if (q.w() < 0)
                q.coeffs() *= -1;
            out << i + 1 << ' ' << number(q.w()) << ' ' << number(q.x()) << ' ' << number(q.y()) << ' ' << number(q.z()) << ' '
                << number(t.x()) << ' ' << number(t.y()) << ' ' << number(t.z()) << ' ' << image.camera + 1 << ' '
                << QFileInfo(image.path).fileName() << "\n";
            QStringList line;
            for (size_t k = 0; k < image.observations.size(); ++k) {
                const auto &[point, pixel] = image.observations[k];
                line << number(pixel.x()) << number(pixel.y()) << QString::number(point + 1);
                // The track keeps the image's id, which counts from 1, and the place in this line,
                // which counts from 0: the third observation of the first image is stored as 1 and
                // 2.
                tracks[point].emplace_back(i + 1, k);
            }
            // Written even when empty: the format takes lines in pairs, and a missing one would
            // make the next image's pose pass for observations.
            out << line.join(' ') << "\n";
        }
    }

    QByteArray pointsText;
    {
        QTextStream out(&pointsText);
        out << "# 3D point list with one line of data per point:\n"
            << "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n"
            << "# Number of points: " << points.size() << "\n";
        for (size_t p = 0; p < points.size(); ++p) {
            const Point &point = points[p];
            out << p + 1 << ' ' << number(point.position.x()) << ' ' << number(point.position.y()) << ' '
                << number(point.position.z()) << ' ' << int(point.colour[0]) << " " << int(point.colour[1]) << " " << int(point.colour[2])
                << " 0";
            // A point that no image observes gets an empty track here, and its line ends after the
            // error, written as 0.
            for (const auto &[image, index] : tracks[int(p)])
                out << ' ' << image << ' ' << index;
            out << "\n";
        }
    }

    // nerfstudio: camera to world with the camera looking down -Z, +Y up.
    QJsonObject transforms;
    auto intrinsics = [](QJsonObject &o, const Camera &k) {
        o.insert(QStringLiteral("fl_x"), k.fx);
        o.insert(QStringLiteral("fl_y"), k.fy);
        o.insert(QStringLiteral("cx"), k.cx);
        o.insert(QStringLiteral("cy"), k.cy);
        o.insert(QStringLiteral("w"), k.width);
        o.insert(QStringLiteral("h"), k.height);
        o.insert(QStringLiteral("k1"), k.k1);
        o.insert(QStringLiteral("k2"), k.k2);
        o.insert(QStringLiteral("p1"), 0.0);
        o.insert(QStringLiteral("p2"), 0.0);
    };
    transforms.insert(QStringLiteral("camera_model"), QStringLiteral("OPENCV"));
    if (cameras.size() == 1)
        intrinsics(transforms, cameras.front());
    QJsonArray frames;
    // Multiplied from the right, it negates the camera's y and z axes (columns 1 and 2) and leaves
    // the position, column 3, alone: a forward axis of (0, 0, 1) becomes (0, 0, -1).
    const Eigen::Matrix4d flip = Eigen::Vector4d(1, -1, -1, 1).asDiagonal();
    for (const Image &image : images) {
        QJsonObject frame;
        frame.insert(QStringLiteral("file_path"), dir.relativeFilePath(QFileInfo(image.path).absoluteFilePath()));
        if (cameras.size() != 1)
            intrinsics(frame, cameras[size_t(image.camera)]);
        const Eigen::Matrix4d m = image.cameraToWorld * flip;
        QJsonArray rows;
        for (int r = 0; r < 4; ++r) {
            QJsonArray row;
            for (int c = 0; c < 4; ++c)
                row.append(m(r, c));
            rows.append(row);
        }
        frame.insert(QStringLiteral("transform_matrix"), rows);
        frames.append(frame);
    }
    transforms.insert(QStringLiteral("frames"), frames);

    return writeAtomically(dir.filePath(QStringLiteral("cameras.txt")), camerasText, error)
        && writeAtomically(dir.filePath(QStringLiteral("images.txt")), imagesText, error)
        && writeAtomically(dir.filePath(QStringLiteral("points3D.txt")), pointsText, error)
        && writeAtomically(dir.filePath(QStringLiteral("transforms.json")), QJsonDocument(transforms).toJson(), error);
}

} // namespace CameraExport
