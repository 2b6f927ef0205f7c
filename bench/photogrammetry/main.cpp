// Photogrammetry benchmark: reconstruction where the capture gives no depth, or nothing but
// the photos.
//  1. The standard simulated mug (two autopilot passes, sensor faults on) reconstructed
//     from pose without depth and from the photos alone: time per stage, and accuracy
//     against the true surface (after a similarity alignment for the photos alone).
//  2. The Middlebury templeSparseRing photos: our structure from motion and COLMAP's
//     command line in the same run, cameras against the published calibration after a
//     similarity alignment, and our model written as USDZ; then the same photos as PNGs
//     without Exif, where the focal length must come from the images.
//  3. Real photos nobody here made, neither side given the intrinsics: Strecha's
//     Herz-Jesu-P8 (ground-truth cameras) and a phone video's fox frames (reference
//     cameras with distortion). Our whole pipeline to a textured model against COLMAP's
//     sparse model alone, with features at the same image size; cameras after a
//     similarity alignment, the lens found.
#include "BenchSupport.h"
#include "ModelRender.h"
#include "PhotoAlignment.h"
#include "PhotoMetadata.h"
#include "ReconstructionSession.h"
#include "RenderedRing.h"
#include "Scheduler.h"
#include "ShotCheckpoint.h"
#include "SimulatedCaptureSession.h"
#include "SimulatedWorld.h"
#include "SurfaceAccuracy.h"
#include "Usdz.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>


#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <map>

using namespace Photogrammetry;

namespace {

// --- the mug ------------------------------------------------------------------------------

struct Accuracy {
    Summary forward;      // reconstructed surface to true surface
    double within2mm = 0; // share of the measured true surface within 2 mm of the model
    double within3mm = 0;
};

struct Mesh {
    std::vector<QVector3D> points;
    std::vector<std::array<int, 3>> triangles;
};

std::optional<Mesh> readModel(const QString &path)
{
    QString error;
    const auto usdz = Usdz::read(path, &error);
    if (!usdz) {
        std::fprintf(stderr, "the model cannot be read back: %s\n", qPrintable(error));
        return std::nullopt;
    }
    Mesh mesh;
    for (const QVector3D &p : usdz->points)
        mesh.points.emplace_back(p.x(), -p.z(), p.y()); // Y up back to the capture's Z up
    for (size_t i = 0; i + 2 < usdz->faceVertexIndices.size(); i += 3)
        mesh.triangles.push_back({usdz->faceVertexIndices[i], usdz->faceVertexIndices[i + 1], usdz->faceVertexIndices[i + 2]});
    return mesh;
}

Accuracy accuracyOf(const Mesh &mesh, const Scene &scene, const std::vector<SurfaceSample> &measured)
{
    Accuracy a;
    const MeshDistance toTruth(scene.objectMesh().positions, scene.objectMesh().triangles);
    std::vector<double> forward;
    for (const QVector3D &p : sampleSurface(mesh.points, mesh.triangles, 100000))
        forward.push_back(toTruth.distance(p));
    a.forward = summarise(forward);
    const MeshDistance toModel(mesh.points, mesh.triangles);
    for (const SurfaceSample &s : measured) {
        const double d = toModel.distance(s.position);
        a.within2mm += d <= 0.002 ? 1.0 / double(measured.size()) : 0;
        a.within3mm += d <= 0.003 ? 1.0 / double(measured.size()) : 0;
    }
    return a;
}

// The capture's checkpoint as a phone without a depth sensor writes it: pose and
// intrinsics only. The photos are the same either way.
bool withoutDepth(const QString &snapshots, const QString &target)
{
    QString error;
    const auto shots = ShotCheckpoint::readAll(snapshots, &error);
    if (!shots)
        return false;
    for (ShotCheckpoint shot : *shots) {
        shot.depthFile.clear();
        shot.maskFile.clear();
        if (!shot.write(target, {}, {}, &error))
            return false;
    }
    return true;
}

bool benchmarkMug(const QString &folder, bool reuse)
{
    const QString images = QDir(folder).filePath("Images");
    const QString snapshots = QDir(folder).filePath("Snapshots");
    const QString posesOnly = QDir(folder).filePath("SnapshotsWithoutDepth");
    ManualScheduler scheduler;
    auto world = std::make_shared<SimulatedWorld>(DeviceProfile{});
    // Where detection put the capture's frame, which the model of the poses stands in.
    const QString framesFile = QDir(folder).filePath("tracking-frames.json");
    if (!reuse) {
        QDir().mkpath(images);
        SimulatedCaptureSession capture(scheduler, world);
        const int shots = captureStandardObject(scheduler, capture, images, snapshots, 2);
        if (shots < 0)
            return false;
        std::printf("mug capture: %d shots in 2 passes\n", shots);
        std::vector<QMatrix4x4> objectFromFrame;
        for (int f = 0; f < capture.trackingFrameCount(); ++f)
            objectFromFrame.push_back(capture.objectFromTrackingFrame(f));
        writeFrameTruth(framesFile, objectFromFrame);
    }
    const std::vector<QMatrix4x4> objectFromFrame = readFrameTruth(framesFile);
    QDir(posesOnly).removeRecursively();
    if (!withoutDepth(snapshots, posesOnly)) {
        std::fprintf(stderr, "cannot write the checkpoint without depth\n");
        return false;
    }
    // The true surface some shot's sensor measured: what any reconstruction can be asked for.
    const std::vector<SurfaceSample> samples = world->scene().sampleObjectSurface(60000);
    const std::vector<bool> observed = observedByShots(samples, snapshots, objectFromFrame);
    std::vector<SurfaceSample> measured;
    for (size_t i = 0; i < samples.size(); ++i)
        if (observed[i])
            measured.push_back(samples[i]);

    struct Case {
        const char *name;
        Configuration configuration;
        bool similarity;
    };
    const Case cases[] = {{"pose without depth", Configuration{posesOnly, std::nullopt}, false},
                          // The height as a user measures it with a ruler, 2 % over.
                          {"photos alone, the height given 2 % over", Configuration{QString(), world->scene().objectHeight() * 1.02}, true}};
    for (const Case &c : cases) {
        const QString model = QDir(folder).filePath(QStringLiteral("mug-%1.usdz").arg(c.similarity ? "photos" : "poses"));
        const TimedReconstruction run = reconstructTimed(images, c.configuration, model, Detail::Reduced);
        std::printf("\nmug, %s, at reduced detail:\n", c.name);
        if (!run.completed) {
            std::printf("  failed: %s\n", qPrintable(run.failure));
            continue;
        }
        run.print("under 60 s");
        auto mesh = readModel(model);
        if (!mesh)
            continue;
        if (c.similarity) {
            // A frame and scale of its own: aligned onto the truth by a similarity.
            QString error;
            const auto usdz = Usdz::read(model, &error);
            // Placed rigidly at the scale the given height set; the similarity beside it.
            const std::vector<bool> seen = observedByShots(world->scene().sampleObjectSurface(100000), snapshots, objectFromFrame);
            const SurfaceAccuracy::Report r = SurfaceAccuracy::afterRigidAlignment(*usdz, world->scene(), seen);
            const SurfaceAccuracy::Report similar = SurfaceAccuracy::afterSimilarityAlignment(*usdz, world->scene(), true, seen);
            std::printf("  the height given %.1f mm; after a rigid alignment at that scale: mean %.2f mm, 95th percentile %.2f mm "
                        "(goal: mean under 1.5 mm)\n",
                        *c.configuration.objectHeightMetres * 1000, r.toTruth.mean * 1000, r.toTruth.p95 * 1000);
            std::printf("  measured true surface within 2 mm of the model: %.1f %%, within 3 mm: %.1f %% (goal: 90 %% within 3 mm)\n",
                        r.fromSeen.within2mm * 100, r.fromSeen.within3mm * 100);
            std::printf("  for comparison, after a similarity alignment (scale free, %.3f): mean %.2f mm, within 3 mm %.1f %%\n",
                        similar.scale, similar.toTruth.mean * 1000, similar.fromSeen.within3mm * 100);
        } else {
            // Where the capture put it: in the frame detection made, whose truth is known.
            for (QVector3D &p : mesh->points)
                p = objectFromFrame.front().map(p);
            const Accuracy a = accuracyOf(*mesh, world->scene(), measured);
            std::printf("  unaligned: mean %.2f mm, 95th percentile %.2f mm (goal: mean under 1.5 mm)\n", a.forward.mean * 1000,
                        a.forward.p95 * 1000);
            std::printf("  measured true surface within 2 mm of the model: %.1f %%, within 3 mm: %.1f %% (goal: 90 %% within 3 mm)\n",
                        a.within2mm * 100, a.within3mm * 100);
        }
        std::printf("  model: %d triangles, %.1f MB\n", int(mesh->triangles.size()), QFileInfo(model).size() / 1e6);
    }
    return true;
}

// --- the temple ---------------------------------------------------------------------------

struct Pose {
    Eigen::Matrix3d rotation; // world to camera
    Eigen::Vector3d translation;
    Eigen::Vector3d centre() const { return -rotation.transpose() * translation; }
};

struct Calibration {
    QString image;
    Eigen::Matrix3d k;
    Pose pose;
    std::vector<double> distortion; // OpenCV's k1, k2, p1, p2, where the lens has them
};

std::vector<Calibration> readCalibration(const QString &path)
{
    std::vector<Calibration> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return out;
    QTextStream in(&file);
    const int count = in.readLine().trimmed().toInt();
    for (int i = 0; i < count && !in.atEnd(); ++i) {
        const QStringList f = in.readLine().split(' ', Qt::SkipEmptyParts);
        if (f.size() != 22)
            return {};
        Calibration c;
        c.image = f[0];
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
    const QByteArray stamped = PhotoMetadata::withFocalLength35mm(jpeg, focal35mm);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(stamped) == stamped.size();
}

struct PoseErrors {
    int registered = 0;
    double meanRotation = 0, maxRotation = 0; // degrees
    double meanPosition = 0, maxPosition = 0; // share of the ring's radius
};

// Errors of `solved` (by image name) against the calibration, after a similarity alignment
// (given in `solvedToTruth` when asked for).
PoseErrors compare(const std::map<QString, Pose> &solved, const std::vector<Calibration> &truth,
                   Eigen::Matrix4d *solvedToTruth = nullptr)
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
    const double scale = align.block<3, 1>(0, 0).norm();
    const Eigen::Matrix3d turn = align.block<3, 3>(0, 0) / scale;
    const Eigen::Vector3d ringCentre = to.rowwise().mean();
    double radius = 0;
    for (long i = 0; i < to.cols(); ++i)
        radius += (to.col(i) - ringCentre).norm() / double(to.cols());
    for (size_t i = 0; i < ours.size(); ++i) {
        // Camera to world rotations compared: ours carried into the calibration's frame.
        const Eigen::Matrix3d rotation = turn * ours[i].rotation.transpose();
        const double degrees = Eigen::AngleAxisd(rotation * matched[i]->pose.rotation).angle() * 180 / M_PI;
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

double childCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool runColmap(const QStringList &arguments, QString *output)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("colmap"), arguments);
    if (!process.waitForFinished(1800000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "colmap %s failed:\n%s\n", qPrintable(arguments.value(0)), process.readAll().right(2000).constData());
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return true;
}

struct Lens {
    QString model;
    double f = 0, cx = 0, cy = 0, k1 = 0, k2 = 0;
    int width = 0;
};

// Poses (by image base name) and the first camera of a COLMAP text model in `folder`.
bool readTextModel(const QString &folder, std::map<QString, Pose> *poses, Lens *lens)
{
    QFile cameras(QDir(folder).filePath("cameras.txt"));
    if (!cameras.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    for (const QString &line : QString::fromUtf8(cameras.readAll()).split('\n')) {
        const QStringList f = line.split(' ', Qt::SkipEmptyParts);
        if (f.size() < 5 || line.startsWith('#'))
            continue;
        lens->model = f[1];
        lens->width = f[2].toInt();
        std::vector<double> p;
        for (int i = 4; i < f.size(); ++i)
            p.push_back(f[i].toDouble());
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
    bool poseLine = true;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith('#'))
            continue;
        if (poseLine) {
            const QStringList f = line.split(' ', Qt::SkipEmptyParts);
            if (f.size() >= 10) {
                const Eigen::Quaterniond q(f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toDouble());
                (*poses)[QFileInfo(f[9]).completeBaseName()] = {q.toRotationMatrix(),
                                                                {f[5].toDouble(), f[6].toDouble(), f[7].toDouble()}};
            }
        }
        poseLine = !poseLine;
    }
    return true;
}

// COLMAP's command line on the same photos: features, every pair, the incremental mapper.
bool colmapPoses(const QString &images, const QString &work, double focal, std::map<QString, Pose> *poses, double *reprojection,
                 double *wall, double *cpu)
{
    QDir(work).removeRecursively();
    QDir().mkpath(QDir(work).filePath("sparse"));
    const QString database = QDir(work).filePath("database.db");
    const QImage first(QDir(images).entryInfoList(QDir::Files, QDir::Name).value(0).filePath());
    QElapsedTimer clock;
    clock.start();
    const double cpuStart = childCpuSeconds();
    // The same focal length prior ours reads from the files, refined like ours.
    const QString parameters = QStringLiteral("%1,%2,%3,0").arg(focal).arg(first.width() / 2.0).arg(first.height() / 2.0);
    if (!runColmap({"feature_extractor", "--database_path", database, "--image_path", images, "--ImageReader.single_camera", "1",
                    "--ImageReader.camera_model", "SIMPLE_RADIAL", "--ImageReader.camera_params", parameters,
                    "--SiftExtraction.use_gpu", "0", "--SiftExtraction.num_threads", "2"},
                   nullptr)
        || !runColmap({"exhaustive_matcher", "--database_path", database, "--SiftMatching.use_gpu", "0",
                       "--SiftMatching.num_threads", "2"},
                      nullptr)
        || !runColmap({"mapper", "--database_path", database, "--image_path", images, "--output_path",
                       QDir(work).filePath("sparse"), "--Mapper.num_threads", "2"},
                      nullptr))
        return false;
    *wall = double(clock.elapsed()) / 1000.0;
    *cpu = childCpuSeconds() - cpuStart;
    const QString model = QDir(work).filePath("sparse/0");
    QString analysis;
    if (!runColmap({"model_converter", "--input_path", model, "--output_path", work, "--output_type", "TXT"}, nullptr)
        || !runColmap({"model_analyzer", "--path", model}, &analysis))
        return false;
    const QRegularExpression meanError(QStringLiteral("Mean reprojection error: ([0-9.]+)"));
    *reprojection = meanError.match(analysis).captured(1).toDouble();
    Lens lens;
    return readTextModel(work, poses, &lens);
}

// --- real photo sets -------------------------------------------------------------------------

// Length of the path through the true camera centres, in name order.
double pathLength(const std::vector<Calibration> &truth)
{
    std::vector<const Calibration *> sorted;
    for (const Calibration &c : truth)
        sorted.push_back(&c);
    std::sort(sorted.begin(), sorted.end(), [](const auto *a, const auto *b) { return a->image < b->image; });
    double length = 0;
    for (size_t i = 1; i < sorted.size(); ++i)
        length += (sorted[i]->pose.centre() - sorted[i - 1]->pose.centre()).norm();
    return length;
}

void printRealErrors(const char *who, const PoseErrors &e, int total, double path, double radius, const Lens &lens,
                     double referenceK1, double wall, double cpu, const char *what)
{
    // `compare` gives positions as shares of the ring's radius; here of the camera path.
    std::printf("  %-7s %d of %d cameras; rotation mean %.3f / max %.3f deg; position mean %.3f %% / max %.3f %% of the path; "
                "%s f %.1f, c (%.1f, %.1f), k1 %.4f%s, k2 %.4f; %.1f s (CPU %.1f s) for %s\n",
                who, e.registered, total, e.meanRotation, e.maxRotation, e.meanPosition * radius / path * 100,
                e.maxPosition * radius / path * 100, qPrintable(lens.model), lens.f, lens.cx, lens.cy, lens.k1,
                referenceK1 != 0 ? qPrintable(QStringLiteral(" (%1 % of the reference)").arg(lens.k1 / referenceK1 * 100, 0, 'f', 0))
                                 : "",
                lens.k2, wall, cpu, what);
}

double ringRadius(const std::vector<Calibration> &truth)
{
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Calibration &c : truth)
        centre += c.pose.centre() / double(truth.size());
    double radius = 0;
    for (const Calibration &c : truth)
        radius += (c.pose.centre() - centre).norm() / double(truth.size());
    return radius;
}

// COLMAP without intrinsics (one camera, its own guess), features at `maxSide`: the
// sparse model only, timed; `sequential` for video frames.
bool colmapSparse(const QString &images, const QString &work, int maxSide, bool sequential, double *wall, double *cpu)
{
    QDir(work).removeRecursively();
    QDir().mkpath(QDir(work).filePath("sparse"));
    const QString database = QDir(work).filePath("database.db");
    QElapsedTimer clock;
    clock.start();
    const double cpuStart = childCpuSeconds();
    const QStringList matcher = sequential ? QStringList{"sequential_matcher", "--SequentialMatching.overlap", "10"}
                                           : QStringList{"exhaustive_matcher"};
    if (!runColmap({"feature_extractor", "--database_path", database, "--image_path", images, "--ImageReader.single_camera", "1",
                    "--SiftExtraction.use_gpu", "0", "--SiftExtraction.num_threads", "2", "--SiftExtraction.max_image_size",
                    QString::number(maxSide)},
                   nullptr)
        || !runColmap(matcher + QStringList{"--database_path", database, "--SiftMatching.use_gpu", "0", "--SiftMatching.num_threads", "2"},
                      nullptr)
        || !runColmap({"mapper", "--database_path", database, "--image_path", images, "--output_path",
                       QDir(work).filePath("sparse"), "--Mapper.num_threads", "2"},
                      nullptr))
        return false;
    *wall = double(clock.elapsed()) / 1000.0;
    *cpu = childCpuSeconds() - cpuStart;
    return runColmap({"model_converter", "--input_path", QDir(work).filePath("sparse/0"), "--output_path", work, "--output_type", "TXT"},
                     nullptr);
}

// The model seen from reference cameras, carried into its frame by `oursToTruth`, against
// their photos (distortion removed): PSNR over the pixels the model covers, which the
// model says are the object. The side-by-side renders are written beside the model.
void compareRenders(const QString &model, const QString &images, const std::vector<Calibration> &truth,
                    const Eigen::Matrix4d &oursToTruth, const QString &work)
{
    QString error;
    const auto usdz = Usdz::read(model, &error);
    if (!usdz) {
        std::printf("  renders: the model cannot be read: %s\n", qPrintable(error));
        return;
    }
    const double scale = oursToTruth.block<3, 1>(0, 0).norm();
    const Eigen::Matrix3d turn = oursToTruth.block<3, 3>(0, 0) / scale;
    const Eigen::Matrix4d truthToOurs = oursToTruth.inverse();
    std::vector<double> psnrs;
    double coveredShare = 0;
    const int count = std::min<int>(5, int(truth.size()));
    for (int v = 0; v < count; ++v) {
        const Calibration &c = truth[size_t(v * (int(truth.size()) - 1) / std::max(1, count - 1))];
        const QFileInfoList files = QDir(images).entryInfoList({c.image + ".*"}, QDir::Files);
        const QImage file = files.isEmpty() ? QImage() : QImage(files.front().filePath()).convertToFormat(QImage::Format_RGB888);
        if (file.isNull())
            continue;
        cv::Mat photo = cv::Mat(file.height(), file.width(), CV_8UC3, const_cast<uchar *>(file.constBits()), size_t(file.bytesPerLine())).clone();
        const cv::Matx33d k(c.k(0, 0), c.k(0, 1), c.k(0, 2), c.k(1, 0), c.k(1, 1), c.k(1, 2), 0, 0, 1);
        if (!c.distortion.empty()) {
            cv::Mat straight;
            cv::undistort(photo, straight, k, c.distortion);
            photo = straight;
        }
        // At most 960 pixels on the long side, the intrinsics with it.
        const double f = std::min(1.0, 960.0 / std::max(photo.cols, photo.rows));
        cv::resize(photo, photo, cv::Size(), f, f, cv::INTER_AREA);
        const CameraIntrinsics intrinsics{photo.cols, photo.rows, c.k(0, 0) * f, c.k(1, 1) * f, c.k(0, 2) * f, c.k(1, 2) * f};
        // The reference camera in the model's frame: rigid, in the model's metres.
        const Eigen::Matrix3d rotation = c.pose.rotation * turn;
        const Eigen::Vector3d centre = (truthToOurs * c.pose.centre().homogeneous()).head<3>();
        QMatrix4x4 cameraFromObject;
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col)
                cameraFromObject(r, col) = float(rotation(r, col));
            cameraFromObject(r, 3) = float(-(rotation * centre)(r));
        }
        std::vector<bool> covered;
        const QImage rendered = renderModel(*usdz, cameraFromObject, intrinsics, &covered);
        double squared = 0;
        int pixels = 0;
        QImage side(2 * photo.cols, photo.rows, QImage::Format_RGB32);
        for (int y = 0; y < photo.rows; ++y)
            for (int x = 0; x < photo.cols; ++x) {
                const cv::Vec3b p = photo.at<cv::Vec3b>(y, x);
                const QRgb shown = qRgb(p[0], p[1], p[2]);
                side.setPixel(x + photo.cols, y, shown);
                const bool on = covered[size_t(y) * size_t(photo.cols) + size_t(x)];
                side.setPixel(x, y, on ? rendered.pixel(x, y) : qRgb(qRed(shown) / 4, qGreen(shown) / 4, qBlue(shown) / 4));
                if (!on)
                    continue;
                const QRgb m = rendered.pixel(x, y);
                for (const int d : {qRed(m) - qRed(shown), qGreen(m) - qGreen(shown), qBlue(m) - qBlue(shown)})
                    squared += double(d) * d;
                ++pixels;
            }
        if (pixels == 0)
            continue;
        psnrs.push_back(10 * std::log10(255.0 * 255.0 / std::max(squared / (3.0 * pixels), 1e-9)));
        coveredShare += double(pixels) / (double(photo.cols) * photo.rows) / count;
        side.save(QDir(work).filePath(QStringLiteral("render-%1.png").arg(c.image)));
    }
    if (psnrs.empty()) {
        std::printf("  renders: the model covers no pixel of the reference views\n");
        return;
    }
    QStringList each;
    double mean = 0;
    for (const double p : psnrs) {
        each << QString::number(p, 'f', 1);
        mean += p / double(psnrs.size());
    }
    std::printf("  ours    the model from %d reference cameras against their photos: PSNR %s dB (mean %.2f dB) over the "
                "pixels the model covers, %.1f %% of the frame; renders (model left, photo right) in %s\n",
                int(psnrs.size()), qPrintable(each.join(QLatin1Char(' '))), mean, coveredShare * 100, qPrintable(work));
}

// One real set: our engine to a textured model with its cameras written, COLMAP's sparse
// model beside it, both against `truth`.
void benchmarkRealSet(const char *name, const QString &images, const std::vector<Calibration> &truth, double referenceK1,
                      bool sequential, const QString &folder, bool withColmap)
{
    const QString work = QDir(folder).filePath(QString::fromLatin1(name));
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    const double path = pathLength(truth), radius = ringRadius(truth);
    Configuration configuration;
    configuration.camerasDirectory = QDir(work).filePath("ours");
    const QString model = QDir(work).filePath("model.usdz");
    const TimedReconstruction run = reconstructTimed(images, configuration, model, Detail::Reduced);
    std::printf("\n%s: %d photos, cameras against the reference after a similarity alignment; model %s\n", name, int(truth.size()),
                qPrintable(model));
    std::map<QString, Pose> ours;
    Lens ourLens;
    if (!run.completed || !readTextModel(configuration.camerasDirectory, &ours, &ourLens))
        std::printf("  ours    failed: %s\n", qPrintable(run.failure));
    else {
        Eigen::Matrix4d oursToTruth;
        printRealErrors("ours", compare(ours, truth, &oursToTruth), int(truth.size()), path, radius, ourLens, referenceK1,
                        run.wallSeconds, run.cpuSeconds, "the textured model");
        compareRenders(model, images, truth, oursToTruth, work);
    }
    if (run.completed) {
        std::printf("  ours    peak memory %.0f MB", run.peakMegabytes);
        if (const auto mesh = readModel(model))
            std::printf(", %d triangles", int(mesh->triangles.size()));
        std::printf("\n");
    }
    if (!withColmap)
        return;
    double wall = 0, cpu = 0;
    std::map<QString, Pose> theirs;
    Lens theirLens;
    if (colmapSparse(images, QDir(work).filePath("colmap"), 1600, sequential, &wall, &cpu)
        && readTextModel(QDir(work).filePath("colmap"), &theirs, &theirLens))
        printRealErrors("COLMAP", compare(theirs, truth), int(truth.size()), path, radius, theirLens, referenceK1, wall, cpu,
                        "the sparse model");
    else
        std::printf("  COLMAP  failed\n");
}

bool benchmarkHerzJesu(const QString &folder, bool withColmap)
{
    const QString data = QStringLiteral(ELOMIR_SOURCE_DIR "/../shared/data/strecha-herzjesu-p8");
    std::vector<Calibration> truth;
    for (const QFileInfo &file : QDir(QDir(data).filePath("cameras")).entryInfoList({"*.camera"}, QDir::Files, QDir::Name)) {
        QFile f(file.filePath());
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            return false;
        const QStringList v = QString::fromUtf8(f.readAll()).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        if (v.size() < 26)
            return false;
        Calibration c;
        c.image = QFileInfo(file.completeBaseName()).completeBaseName(); // NAME.jpg.camera
        Eigen::Matrix3d r;
        for (int k = 0; k < 9; ++k) {
            c.k(k / 3, k % 3) = v[k].toDouble();
            r(k / 3, k % 3) = v[12 + k].toDouble();
        }
        const Eigen::Vector3d centre(v[21].toDouble(), v[22].toDouble(), v[23].toDouble());
        c.pose = {r.transpose(), -r.transpose() * centre};
        truth.push_back(c);
    }
    if (truth.size() != 8) {
        std::fprintf(stderr, "the Herz-Jesu data is missing at %s\n", qPrintable(data));
        return false;
    }
    std::printf("\nHerz-Jesu-P8: reference K f %.1f, c (%.1f, %.1f) at 3072 x 2048; goals: 8 of 8, rotation mean and max below "
                "COLMAP's, position under 1 %% of the path, our whole pipeline faster than COLMAP's sparse model\n",
                truth[0].k(0, 0), truth[0].k(0, 2), truth[0].k(1, 2));
    benchmarkRealSet("herzjesu", QDir(data).filePath("images"), truth, 0, false, folder, withColmap);
    return true;
}

bool benchmarkFox(const QString &folder, bool withColmap)
{
    const QString data = QStringLiteral(ELOMIR_SOURCE_DIR "/../shared/data/phone-video-fox");
    QFile file(QDir(data).filePath("reference-cameras.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "the fox data is missing at %s\n", qPrintable(data));
        return false;
    }
    const QJsonObject reference = QJsonDocument::fromJson(file.readAll()).object();
    std::vector<Calibration> truth;
    for (const QJsonValue &frame : reference.value("frames").toArray()) {
        Calibration c;
        c.image = QFileInfo(frame.toObject().value("file_path").toString()).completeBaseName();
        Eigen::Matrix4d m;
        const QJsonArray rows = frame.toObject().value("transform_matrix").toArray();
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                m(r, k) = rows[r].toArray()[k].toDouble();
        m = m * Eigen::Vector4d(1, -1, -1, 1).asDiagonal(); // OpenGL camera axes to ours
        const Eigen::Matrix3d r = m.block<3, 3>(0, 0).transpose();
        c.pose = {r, -r * m.block<3, 1>(0, 3)};
        c.k << reference.value("fl_x").toDouble(), 0, reference.value("cx").toDouble(), 0, reference.value("fl_y").toDouble(),
            reference.value("cy").toDouble(), 0, 0, 1;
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
    benchmarkRealSet("fox", QDir(data).filePath("images"), truth, k1, true, folder, withColmap);
    return true;
}

bool benchmarkTemple(const QString &folder, bool withColmap)
{
    const QString data = QStringLiteral(ELOMIR_SOURCE_DIR "/../shared/data/middlebury-temple-sparse-ring");
    const std::vector<Calibration> truth = readCalibration(QDir(data).filePath("templeSR_par.txt"));
    if (truth.empty()) {
        std::fprintf(stderr, "the temple data is missing at %s\n", qPrintable(data));
        return false;
    }
    // The photos as a camera would hand them over: JPEG with the focal length in its Exif.
    const QString images = QDir(folder).filePath("temple/images");
    QDir(images).removeRecursively();
    QDir().mkpath(images);
    QSize size;
    int focal35mm = 0;
    for (const Calibration &c : truth) {
        const QImage image(QDir(data).filePath(c.image));
        size = image.size();
        focal35mm = int(std::lround(c.k(0, 0) / std::hypot(size.width(), size.height()) * 43.27));
        if (image.isNull() || !writeJpegWithFocal(image, focal35mm, QDir(images).filePath(QFileInfo(c.image).completeBaseName() + ".jpg")))
            return false;
    }
    std::vector<Calibration> named = truth;
    for (Calibration &c : named)
        c.image = QFileInfo(c.image).completeBaseName();
    const double focal = PhotoMetadata::focalPixels(focal35mm, size.width(), size.height());
    std::printf("\ntemple: %d photos %d x %d, Exif focal length %d mm (35 mm terms) = %.1f px, calibrated %.1f px\n",
                int(truth.size()), size.width(), size.height(), focal35mm, focal, truth[0].k(0, 0));

    // Ours: the poses alone, timed like COLMAP's mapper, from the same photos.
    std::vector<PhotoAlignment::Photo> photos;
    QElapsedTimer clock;
    clock.start();
    const double cpuStart = cpuSeconds();
    for (const QFileInfo &file : QDir(images).entryInfoList(QDir::Files, QDir::Name)) {
        PhotoAlignment::Photo photo;
        photo.name = file.completeBaseName();
        const QImage grey = QImage(file.filePath()).convertToFormat(QImage::Format_Grayscale8);
        photo.grey = cv::Mat(grey.height(), grey.width(), CV_8U, const_cast<uchar *>(grey.constBits()), size_t(grey.bytesPerLine())).clone();
        // As the engine reads a photo: the file's focal length, refined near it.
        const auto given = PhotoMetadata::focalLength35mm(file.filePath());
        const double f = PhotoMetadata::focalPixels(given.value_or(26), photo.grey.cols, photo.grey.rows);
        photo.intrinsics = {photo.grey.cols, photo.grey.rows, f, f, photo.grey.cols / 2.0, photo.grey.rows / 2.0};
        photo.focalGiven = given.has_value();
        photos.push_back(photo);
    }
    QString error;
    const auto poses = PhotoAlignment::solvePoses(photos, {}, [](ProcessingStage, double) {}, [] { return false; }, &error);
    const double ourWall = double(clock.elapsed()) / 1000.0, ourCpu = cpuSeconds() - cpuStart;
    std::map<QString, Pose> ours;
    if (poses)
        for (size_t i = 0; i < photos.size(); ++i)
            if (poses->cameraToObject[i]) {
                const Eigen::Matrix4d worldToCamera = poses->cameraToObject[i]->inverse();
                ours[photos[i].name] = {worldToCamera.block<3, 3>(0, 0), worldToCamera.block<3, 1>(0, 3)};
            }
    std::printf("structure from motion against the published calibration (similarity alignment); goals: all 16, under 1 degree, "
                "under 2 %% of the radius, less time than COLMAP\n");
    if (!poses)
        std::printf("  ours     failed: %s\n", qPrintable(error));
    else
        printErrors("ours", compare(ours, named), int(truth.size()), poses->meanReprojectionError, ourWall, ourCpu);

    if (withColmap) {
        std::map<QString, Pose> theirs;
        double reprojection = 0, wall = 0, cpu = 0;
        if (colmapPoses(images, QDir(folder).filePath("temple/colmap"), focal, &theirs, &reprojection, &wall, &cpu)) {
            printErrors("COLMAP", compare(theirs, named), int(truth.size()), reprojection, wall, cpu);
            std::printf("  time ratio ours / COLMAP: %.2f (wall), %.2f (CPU)\n", ourWall / wall, ourCpu / std::max(cpu, 1e-9));
        }
    }

    // The whole engine on the same photos, to a USDZ.
    const QString model = QDir(folder).filePath("temple.usdz");
    const TimedReconstruction run = reconstructTimed(images, Configuration{}, model, Detail::Reduced);
    std::printf("temple model at reduced detail (%s):\n", qPrintable(model));
    if (!run.completed) {
        std::printf("  failed: %s\n", qPrintable(run.failure));
        return true;
    }
    run.print("none");
    if (const auto mesh = readModel(model))
        std::printf("  model: %d triangles, %.1f MB\n", int(mesh->triangles.size()), QFileInfo(model).size() / 1e6);

    // The published PNGs, no Exif: the focal length comes from the images alone.
    const QString pngs = QDir(folder).filePath("temple/png");
    QDir(pngs).removeRecursively();
    QDir().mkpath(pngs);
    for (const Calibration &c : truth)
        QFile::copy(QDir(data).filePath(c.image), QDir(pngs).filePath(c.image));
    Configuration configuration;
    configuration.camerasDirectory = QDir(folder).filePath("temple/png-cameras");
    const QString pngModel = QDir(folder).filePath("temple-png.usdz");
    const TimedReconstruction pngRun = reconstructTimed(pngs, configuration, pngModel, Detail::Reduced);
    std::printf("temple as PNGs without Exif (%s); goal: 16 of 16, as complete as with the Exif focal length:\n", qPrintable(pngModel));
    std::map<QString, Pose> found;
    Lens lens;
    if (!pngRun.completed || !readTextModel(configuration.camerasDirectory, &found, &lens)) {
        std::printf("  failed: %s\n", qPrintable(pngRun.failure));
        return true;
    }
    pngRun.print("none");
    const PoseErrors e = compare(found, named);
    std::printf("  cameras %d of %d, rotation error mean %.3f / max %.3f degrees, focal found %.1f px (calibrated %.1f)\n", e.registered,
                int(truth.size()), e.meanRotation, e.maxRotation, lens.f, truth[0].k(0, 0));
    if (const auto mesh = readModel(pngModel))
        std::printf("  model: %d triangles\n", int(mesh->triangles.size()));
    return true;
}

} // namespace

// --- phone-size photos and cost growth ------------------------------------------------------

// An upright photo written as a phone does: a JPEG stored turned a quarter to the left with
// Exif orientation 6, and its 35 mm equivalent focal length.
bool writePhonePhoto(const QImage &upright, double focal35mm, const QString &path)
{
    PhotoMetadata::Exif exif;
    exif.make = QStringLiteral("Bench");
    exif.model = QStringLiteral("Phone");
    exif.orientation = 6;
    exif.focal35mm = int(std::lround(focal35mm));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    upright.transformed(QTransform().rotate(-90)).save(&buffer, "jpeg", 92);
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(PhotoMetadata::withExif(jpeg, PhotoMetadata::tiffBlock(exif))) >= 0;
}

// Phone photos as a phone stores them: 12 MP of landscape pixels turned by Exif orientation
// 6, with a 35 mm equivalent focal length. Made from the fox's frames (cropped to 3:4 and
// scaled up), every second one.
bool benchmarkPhoneSize(const QString &folder)
{
    const QString data = QStringLiteral(ELOMIR_SOURCE_DIR "/../shared/data/phone-video-fox");
    QFile file(QDir(data).filePath("reference-cameras.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "the fox data is missing at %s\n", qPrintable(data));
        return false;
    }
    const double focal = QJsonDocument::fromJson(file.readAll()).object().value("fl_x").toDouble();
    const QString images = QDir(folder).filePath("phone-size");
    QDir(images).removeRecursively();
    QDir().mkpath(images);
    const QFileInfoList frames = QDir(QDir(data).filePath("images")).entryInfoList({"*.jpg"}, QDir::Files, QDir::Name);
    int written = 0;
    for (int i = 0; i < frames.size() && written < 23; i += 2) {
        const QImage frame(frames[i].filePath());
        if (frame.isNull())
            return false;
        const int height = frame.width() * 4 / 3;
        const QImage upright = frame.copy(0, (frame.height() - height) / 2, frame.width(), height)
                                   .scaled(3024, 4032, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!writePhonePhoto(upright, focal / std::hypot(frame.width(), height) * 43.27,
                             QDir(images).filePath(QStringLiteral("IMG_%1.JPG").arg(written + 1, 4, 10, QLatin1Char('0')))))
            return false;
        ++written;
    }
    const QString model = QDir(folder).filePath("phone-size.usdz");
    const TimedReconstruction run = reconstructTimed(images, Configuration{}, model, Detail::Reduced);
    std::printf("\n%d phone-size photos (4032 x 3024 JPEG, Exif orientation 6) made from the fox's frames, photos alone, "
                "reduced detail:\n", written);
    if (!run.completed) {
        std::printf("  failed: %s\n", qPrintable(run.failure));
        return true;
    }
    run.print("peak memory under 3 GB");
    if (const auto mesh = readModel(model))
        std::printf("  model: %d triangles\n", int(mesh->triangles.size()));
    return true;
}

// Memory at a real capture's size: 200 phone photos (12 MP JPEG, Exif orientation 6) of
// the mug on a ring, rendered and written one at a time.
bool benchmarkManyPhonePhotos(const QString &folder)
{
    RenderedRing ring;
    ring.views = 200;
    ring.size = QSize(3024, 4032); // upright
    const QString images = QDir(folder).filePath("phone-200");
    QDir(images).removeRecursively();
    QDir().mkpath(images);
    const SceneRenderer renderer(ring.scene);
    const CameraIntrinsics k = ring.intrinsics();
    for (int i = 0; i < ring.views; ++i)
        if (!writePhonePhoto(ring.render(renderer, i).colour, k.fx / std::hypot(k.width, k.height) * 43.27,
                             QDir(images).filePath(QStringLiteral("IMG_%1.JPG").arg(i + 1, 4, 10, QLatin1Char('0')))))
            return false;
    const QString model = QDir(folder).filePath("phone-200.usdz");
    const TimedReconstruction run = reconstructTimed(images, Configuration{}, model, Detail::Reduced);
    std::printf("\n200 phone photos of the mug (4032 x 3024 JPEG, Exif orientation 6), photos alone, reduced detail:\n");
    if (!run.completed) {
        std::printf("  failed: %s\n", qPrintable(run.failure));
        return true;
    }
    run.print("peak memory under 3 GB");
    return true;
}

// Photos alone of the mug from rings of 46, 92 and 184 views: matching in capture order
// and by retrieval should make the cost grow about linearly.
bool benchmarkCostGrowth(const QString &folder)
{
    std::printf("\ncost growth: photos alone of the mug on a ring at two heights, 640 x 480, reduced detail; goal: "
                "time at 184 under 2.2 x the time at 92\n");
    std::map<int, double> wall;
    for (const int views : {46, 92, 184}) {
        RenderedRing ring;
        ring.views = views;
        ring.size = QSize(640, 480);
        const QString images = QDir(folder).filePath(QStringLiteral("ring-%1").arg(views));
        QDir(images).removeRecursively();
        if (!RenderedRing::writePhotos(ring.render(), images))
            return false;
        const TimedReconstruction run =
            reconstructTimed(images, Configuration{}, QDir(folder).filePath(QStringLiteral("ring-%1.usdz").arg(views)), Detail::Reduced);
        if (!run.completed) {
            std::printf("  %3d photos: failed: %s\n", views, qPrintable(run.failure));
            continue;
        }
        wall[views] = run.wallSeconds;
        std::printf("  %3d photos: %6.1f s wall, %6.1f s CPU, peak %5.0f MB", views, run.wallSeconds, run.cpuSeconds,
                    run.peakMegabytes);
        if (wall.count(views / 2))
            std::printf("; %.2f x the time at %d", run.wallSeconds / wall[views / 2], views / 2);
        std::printf("\n");
    }
    return true;
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // --work DIR keeps the captures and models in DIR (the mug's capture is reused when
    // there); --no-mug, --no-temple, --no-herzjesu, --no-fox, --no-phone-size, --no-200-phone,
    // --no-growth and --no-colmap leave a part out.
    QTemporaryDir temp;
    const QString folder = argumentAfter(arguments, QStringLiteral("--work"), temp.path());
    QDir().mkpath(folder);
    const bool reuse = QFileInfo::exists(QDir(folder).filePath("Snapshots/shots"));
    bool ok = true;
    if (!arguments.contains(QStringLiteral("--no-mug")))
        ok = benchmarkMug(folder, reuse) && ok;
    const bool colmap = !arguments.contains(QStringLiteral("--no-colmap"));
    if (!arguments.contains(QStringLiteral("--no-temple")))
        ok = benchmarkTemple(folder, colmap) && ok;
    if (!arguments.contains(QStringLiteral("--no-herzjesu")))
        ok = benchmarkHerzJesu(folder, colmap) && ok;
    if (!arguments.contains(QStringLiteral("--no-fox")))
        ok = benchmarkFox(folder, colmap) && ok;
    if (!arguments.contains(QStringLiteral("--no-200-phone")))
        ok = benchmarkManyPhonePhotos(folder) && ok;
    if (!arguments.contains(QStringLiteral("--no-phone-size")))
        ok = benchmarkPhoneSize(folder) && ok;
    if (!arguments.contains(QStringLiteral("--no-growth")))
        ok = benchmarkCostGrowth(folder) && ok;
    return ok ? 0 : 1;
}
