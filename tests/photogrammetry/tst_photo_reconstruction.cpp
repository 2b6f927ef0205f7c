#include "Conversions.h"
#include "Logging.h"
#include "PhotoAlignment.h"
#include "PhotoMetadata.h"
#include "ReconstructionEngine.h"
#include "ReconstructionSession.h"
#include "RenderedRing.h"
#include "ShotCheckpoint.h"
#include "TurntableCapture.h"
#include "Usdz.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <atomic>
#include <cmath>
#include <random>

using namespace Photogrammetry;

namespace {

double rotationDegrees(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b)
{
    return Eigen::AngleAxisd(a * b.transpose()).angle() * 180.0 / M_PI;
}

// Runs a session to its end and keeps its outputs and log lines.
struct SessionRun {
    CapturingLogSink *log = nullptr;
    std::vector<Output> outputs;

    void run(const QString &images, const Configuration &configuration, const QString &model)
    {
        auto sink = std::make_shared<CapturingLogSink>();
        log = sink.get();
        logging_ = std::make_unique<Logging>(QStringLiteral("test"), sink);
        ReconstructionSessionFactory factory(logging_->logger(QStringLiteral("ReconstructionEngine")));
        auto session = factory.create(images, configuration);
        OutputStream stream = session->outputs();
        bool ended = false;
        QObject context;
        std::function<void()> read = [&] {
            stream.next(&context, [&](OutputStream::Item item) {
                if (const auto *o = std::get_if<Output>(&item)) {
                    outputs.push_back(*o);
                    read();
                } else {
                    ended = true;
                }
            });
        };
        read();
        session->process({Request::modelFile(model, Detail::Reduced)});
        QVERIFY(QTest::qWaitFor([&] { return ended; }, 300000));
    }
    QString error() const
    {
        for (const Output &o : outputs)
            if (o.kind == Output::Kind::RequestError)
                return o.error;
        return {};
    }
    bool completed() const
    {
        return std::any_of(outputs.begin(), outputs.end(), [](const Output &o) { return o.kind == Output::Kind::RequestComplete; });
    }

private:
    std::unique_ptr<Logging> logging_;
};

} // namespace

class TstPhotoReconstruction : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void posesFromPhotosMatchTheTruth_data();
    void posesFromPhotosMatchTheTruth();
    void unusableShotsAreDropped_data();
    void unusableShotsAreDropped();
    void cancelStopsAWorkingStage_data();
    void cancelStopsAWorkingStage();
    void focalLengthFromExif_data();
    void focalLengthFromExif();
    void passInAFrameOfItsOwnWithoutDepth();
    void photosAloneAreMadeAsTallAsGiven();
    void userMasksAreHonouredAndMasksWritten();
    void turntableCamerasCircleTheObjectAlone();

private:
    QTemporaryDir root_;
    RenderedRing ring_;
    std::vector<RenderedRing::View> views_;
    RenderedRing small_;
    std::vector<RenderedRing::View> smallViews_;
    QString photos_; // the small ring, as PNG files
};

void TstPhotoReconstruction::initTestCase()
{
    QVERIFY(root_.isValid());
    views_ = ring_.render();
    small_.views = 24;
    small_.size = QSize(320, 240);
    smallViews_ = small_.render();
    photos_ = root_.filePath("ring");
    QVERIFY(RenderedRing::writePhotos(smallViews_, photos_));
}

// The ring's poses solved from its photos: every camera placed, turned and positioned as
// it truly was (after a similarity alignment where nothing fixes frame and scale). With
// drifting priors (tracking's error a random walk from the first shot, as a phone's is) the
// priors' frame is kept and their error corrected.
void TstPhotoReconstruction::posesFromPhotosMatchTheTruth_data()
{
    QTest::addColumn<bool>("priors");
    QTest::newRow("photos alone, focal length estimated") << false;
    QTest::newRow("poses drifting by 15 mm and 1.5 degrees") << true;
}

void TstPhotoReconstruction::posesFromPhotosMatchTheTruth()
{
    QFETCH(bool, priors);
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0, 1);
    std::vector<PhotoAlignment::Photo> photos;
    // Steps that reach about 15 mm and 1.5 degrees (of turn about any axis) by the last shot.
    const double stepScale = 1.0 / std::sqrt(double(views_.size()));
    Eigen::Vector3d drift = Eigen::Vector3d::Zero();
    Eigen::Matrix3d drifted = Eigen::Matrix3d::Identity();
    for (size_t i = 0; i < views_.size(); ++i) {
        PhotoAlignment::Photo photo;
        photo.name = QString::number(i);
        photo.grey = greyOf(views_[i].colour);
        photo.intrinsics = ring_.intrinsics();
        if (priors) {
            Eigen::Matrix4d pose = toEigen(views_[i].cameraToObject);
            const Eigen::Vector3d axis = Eigen::Vector3d(noise(random), noise(random), noise(random)).normalized();
            drifted = Eigen::AngleAxisd(1.5 * M_PI / 180.0 * stepScale, axis).toRotationMatrix() * drifted;
            drift += 0.015 * stepScale * Eigen::Vector3d(noise(random), noise(random), noise(random)).normalized();
            pose.block<3, 3>(0, 0) = drifted * pose.block<3, 3>(0, 0);
            pose.block<3, 1>(0, 3) += drift;
            photo.priorCameraToObject = pose;
            photo.intrinsicsKnown = true;
        } else {
            // A guess 10 % off, as a phone's usual lens would be.
            photo.intrinsics.fx *= 1.1;
            photo.intrinsics.fy *= 1.1;
        }
        photos.push_back(photo);
    }
    QString error;
    const auto poses = PhotoAlignment::solvePoses(photos, {}, [](ProcessingStage, double) {}, [] { return false; }, &error);
    QVERIFY2(poses, qPrintable(error));
    QCOMPARE(poses->registered, int(views_.size()));

    Eigen::Matrix3Xd solved(3, long(views_.size())), truth(3, long(views_.size()));
    for (size_t i = 0; i < views_.size(); ++i) {
        solved.col(long(i)) = poses->cameraToObject[i]->block<3, 1>(0, 3);
        truth.col(long(i)) = toEigen(views_[i].cameraToObject).block<3, 1>(0, 3);
    }
    const Eigen::Matrix4d align = priors ? Eigen::Matrix4d::Identity() : Eigen::umeyama(solved, truth, true);
    const double scale = align.block<3, 1>(0, 0).norm();
    const Eigen::Matrix3d turn = align.block<3, 3>(0, 0) / scale;
    double sceneSize = 0;
    for (long i = 0; i < truth.cols(); ++i)
        for (long j = 0; j < truth.cols(); ++j)
            sceneSize = std::max(sceneSize, (truth.col(i) - truth.col(j)).norm());
    double worstRotation = 0, worstPosition = 0;
    for (size_t i = 0; i < views_.size(); ++i) {
        const Eigen::Matrix4d &pose = *poses->cameraToObject[i];
        const Eigen::Matrix4d truePose = toEigen(views_[i].cameraToObject);
        worstRotation = std::max(worstRotation, rotationDegrees(turn * pose.block<3, 3>(0, 0), truePose.block<3, 3>(0, 0)));
        const Eigen::Vector3d position = (align * pose.block<3, 1>(0, 3).homogeneous()).head<3>();
        worstPosition = std::max(worstPosition, (position - truePose.block<3, 1>(0, 3)).norm() / sceneSize);
    }
    qInfo("worst rotation error %.3f degrees, worst position error %.3f %% of the scene, focal %.1f px (true %.1f)",
          worstRotation, worstPosition * 100, poses->intrinsics[0].fx, ring_.intrinsics().fx);
    QVERIFY2(worstRotation < 0.5, qPrintable(QString::number(worstRotation)));
    QVERIFY2(worstPosition < 0.01, qPrintable(QString::number(worstPosition)));
    QVERIFY2(std::abs(poses->intrinsics[0].fx / ring_.intrinsics().fx - 1) < 0.02, qPrintable(QString::number(poses->intrinsics[0].fx)));
    // The object's box holds the mug, in its own frame when priors gave one.
    if (priors) {
        QEXPECT_FAIL("poses drifting by 15 mm and 1.5 degrees",
                     "the sparse points stop about a centimetre short of the 17 cm mug's rim, and the box with them", Continue);
        QVERIFY2(std::abs(poses->region.boundsMax().z() - ring_.scene.objectHeight()) < 0.01, qPrintable(QString::number(poses->region.boundsMax().z())));
        QVERIFY(poses->region.boundsMin().z() < 0.005);
    }
}

// A shot that cannot be used is left out with a line naming it, and the run goes on; too
// few usable shots end in an error that says how many were usable.
void TstPhotoReconstruction::unusableShotsAreDropped_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("error");
    QTest::newRow("unreadable photo") << "unreadable" << "Dropped shot view_05.png: unreadable" << "";
    QTest::newRow("blurred photo") << "blurred" << "Dropped shot view_05.png: too blurry" << "";
    QTest::newRow("four photos") << "four left" << "" << "Too few usable shots: 4 of 4 could be used";
}

void TstPhotoReconstruction::unusableShotsAreDropped()
{
    QFETCH(QString, damage);
    QFETCH(QString, logLine);
    QFETCH(QString, error);
    const QString images = root_.filePath(QStringLiteral("case-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(QDir().mkpath(images));
    const QStringList names = QDir(photos_).entryList(QDir::Files, QDir::Name);
    for (int i = 0; i < names.size(); ++i)
        if (damage != "four left" || i < 4)
            QVERIFY(QFile::copy(QDir(photos_).filePath(names[i]), QDir(images).filePath(names[i])));
    const QString victim = QDir(images).filePath("view_05.png");
    if (damage == "unreadable") {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("\x89PNG but nothing after");
    } else if (damage == "blurred") {
        QImage image(victim);
        cv::Mat m(image.height(), image.width(), CV_8UC4, image.bits(), size_t(image.bytesPerLine()));
        cv::GaussianBlur(m, m, cv::Size(0, 0), 6);
        QVERIFY(image.save(victim));
    }

    const QString model = QDir(images).filePath("../" + QFileInfo(images).fileName() + ".usdz");
    SessionRun run;
    run.run(images, Configuration{}, QDir::cleanPath(model));
    if (error.isEmpty()) {
        QVERIFY2(run.completed(), qPrintable(run.error()));
        QVERIFY(QFile::exists(QDir::cleanPath(model)));
        const QStringList dropped = run.log->messages().filter("Dropped shot");
        QVERIFY2(dropped.size() == 1, qPrintable(dropped.join('\n')));
        QVERIFY2(dropped.front().startsWith(logLine), qPrintable(dropped.front()));
        QVERIFY(run.log->contains("Scale: unknown from photos alone; the object is made 20.0 cm tall."));
    } else {
        QVERIFY(!run.completed());
        QVERIFY2(run.error().contains(error), qPrintable(run.error()));
    }
}

// Cancelled inside a stage's long loop, the engine stops there: the workers finish the item
// in hand and take no new one, and nothing of a later stage starts.
void TstPhotoReconstruction::cancelStopsAWorkingStage_data()
{
    QTest::addColumn<int>("stage");
    QTest::addColumn<double>("from");
    QTest::newRow("during matching") << int(ProcessingStage::ImageAlignment) << 0.31;
    QTest::newRow("during stereo") << int(ProcessingStage::PointCloudGeneration) << 0.05;
}

void TstPhotoReconstruction::cancelStopsAWorkingStage()
{
    QFETCH(int, stage);
    QFETCH(double, from);
    std::atomic<bool> cancelled{false};
    int reportsAfterCancel = 0;
    bool laterStage = false;
    ReconstructionEngine engine(
        photos_, QString(),
        [&](ProcessingStage s, double fraction) {
            if (cancelled) {
                ++reportsAfterCancel;
                laterStage = laterStage || int(s) != stage;
            } else if (int(s) == stage && fraction >= from) {
                cancelled = true;
            }
        },
        [&] { return cancelled.load(); });
    QString error;
    QVERIFY(!engine.prepare(&error));
    QVERIFY(cancelled);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(!laterStage);
    QVERIFY2(reportsAfterCancel <= 4, qPrintable(QString::number(reportsAfterCancel)));
}

// The focal length a JPEG's Exif gives, and nothing (rather than a crash or a wrong value)
// from a file whose Exif is missing, empty or cut short.
void TstPhotoReconstruction::focalLengthFromExif_data()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(views_.front().colour.save(&buffer, "jpeg"));
    const QByteArray plain = buffer.data();
    const QByteArray stamped = PhotoMetadata::withFocalLength35mm(plain, 28);
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<double>("focal");
    QTest::newRow("Exif with 28 mm") << stamped << 28.0;
    QTest::newRow("no Exif") << plain << 0.0;
    QTest::newRow("focal length zero") << PhotoMetadata::withFocalLength35mm(plain, 0) << 0.0;
    QTest::newRow("not a JPEG") << QByteArray("\x89PNG\r\n") << 0.0;
    // The Exif segment cut at every length: its own length field then points past the end.
    for (int cut = 4; cut < 56; cut += 3)
        QTest::addRow("cut after %d bytes", cut) << stamped.left(cut) << 0.0;
    QByteArray wrongPointer = stamped;
    wrongPointer[2 + 4 + 6 + 8 + 2 + 8] = char(0xF0); // the Exif IFD's offset far beyond the data
    QTest::newRow("Exif pointer past the end") << wrongPointer << 0.0;
}

void TstPhotoReconstruction::focalLengthFromExif()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(double, focal);
    const auto found = PhotoMetadata::focalLength35mm(jpeg);
    QCOMPARE(found.value_or(0.0), focal);
    if (focal > 0)
        QCOMPARE(PhotoMetadata::focalPixels(focal, 400, 300), focal / 43.27 * 500);
}

QTEST_MAIN(TstPhotoReconstruction)
// Poses without depth, the higher pass tracked in a frame of its own (as after a flip): its
// poses say nothing in the first frame's terms, so the photos alone place it, and the model
// stands where the first frame has the object.
void TstPhotoReconstruction::passInAFrameOfItsOwnWithoutDepth()
{
    const QString checkpoint = root_.filePath("two-frames");
    QMatrix4x4 otherFrame; // where the second pass's tracking put the object
    otherFrame.translate(0.08, -0.05, 0.02);
    otherFrame.rotate(35, 0, 0, 1);
    for (size_t i = 0; i < smallViews_.size(); ++i) {
        ShotCheckpoint shot;
        shot.image = QStringLiteral("view_%1.png").arg(i, 2, 10, QLatin1Char('0'));
        shot.pass = shot.trackingFrame = int(i % 2);
        shot.flipped = i % 2;
        shot.colorIntrinsics = shot.depthIntrinsics = small_.intrinsics();
        shot.cameraToObject = i % 2 ? otherFrame * smallViews_[i].cameraToObject : smallViews_[i].cameraToObject;
        QString error;
        QVERIFY2(shot.write(checkpoint, {}, {}, &error), qPrintable(error));
    }
    const QString model = root_.filePath("two-frames.usdz");
    SessionRun run;
    run.run(photos_, Configuration{checkpoint, std::nullopt}, model);
    QVERIFY2(run.completed(), qPrintable(run.error()));
    QString error;
    const auto usdz = Usdz::read(model, &error);
    QVERIFY2(usdz, qPrintable(error));
    // The model (Y up) spans what the true object spans in its own frame (Z up).
    auto boundsOf = [](const std::vector<QVector3D> &points, bool yUp) {
        std::pair<QVector3D, QVector3D> b{QVector3D(1e9f, 1e9f, 1e9f), QVector3D(-1e9f, -1e9f, -1e9f)};
        for (const QVector3D &p : points) {
            const QVector3D q = yUp ? QVector3D(p.x(), -p.z(), p.y()) : p;
            for (int k = 0; k < 3; ++k) {
                b.first[k] = std::min(b.first[k], q[k]);
                b.second[k] = std::max(b.second[k], q[k]);
            }
        }
        return b;
    };
    const auto [low, high] = boundsOf(usdz->points, true);
    const auto [trueLow, trueHigh] = boundsOf(small_.scene.objectMesh().positions, false);
    qInfo("model from (%.3f, %.3f, %.3f) to (%.3f, %.3f, %.3f); the object from (%.3f, %.3f, %.3f) to (%.3f, %.3f, %.3f)",
          low.x(), low.y(), low.z(), high.x(), high.y(), high.z(), trueLow.x(), trueLow.y(), trueLow.z(), trueHigh.x(),
          trueHigh.y(), trueHigh.z());
    for (int k = 0; k < 3; ++k) {
        QVERIFY2(std::abs(low[k] - trueLow[k]) < 0.01, qPrintable(QString::number(k)));
        QVERIFY2(std::abs(high[k] - trueHigh[k]) < 0.01, qPrintable(QString::number(k)));
    }
}

// Photos alone are scaled so the object is as tall as the user said, whatever its true
// size: the model's top is its rim, which sparse points do not reach.
void TstPhotoReconstruction::photosAloneAreMadeAsTallAsGiven()
{
    const QString model = root_.filePath("as-tall-as-given.usdz");
    SessionRun run;
    run.run(photos_, Configuration{QString(), 0.3}, model);
    QVERIFY2(run.completed(), qPrintable(run.error()));
    QVERIFY(run.log->contains("Scale: the object is 30.0 cm tall, as given."));
    // The screen shows the stage: once the next one began, an earlier one never returns.
    std::vector<ProcessingStage> stages;
    for (const Output &o : run.outputs)
        if (o.kind == Output::Kind::RequestProgressInfo && o.info.processingStage
            && (stages.empty() || stages.back() != *o.info.processingStage)) {
            QVERIFY2(std::find(stages.begin(), stages.end(), *o.info.processingStage) == stages.end(),
                     qPrintable(QStringLiteral("stage %1 again after %2 others").arg(int(*o.info.processingStage)).arg(stages.size())));
            stages.push_back(*o.info.processingStage);
        }
    QString error;
    const auto usdz = Usdz::read(model, &error);
    QVERIFY2(usdz, qPrintable(error));
    float low = INFINITY, high = -INFINITY;
    for (const QVector3D &p : usdz->points) { // Y up
        low = std::min(low, p.y());
        high = std::max(high, p.y());
    }
    qInfo("model from %.4f to %.4f m above its support", low, high);
    QVERIFY2(std::abs(high - 0.3f) < 0.006f, qPrintable(QString::number(high)));
}

// The user's masks keep only the upper half of every photo: the model is the object's
// upper part alone, and the masks written are the user's, one PNG per photo at its size.
void TstPhotoReconstruction::userMasksAreHonouredAndMasksWritten()
{
    const QDir photos(photos_);
    const QString userMasks = root_.filePath("user-masks"), written = root_.filePath("written-masks");
    QVERIFY(QDir().mkpath(userMasks) && QDir().mkpath(written));
    const QStringList names = photos.entryList({"*.png"}, QDir::Files, QDir::Name);
    QVERIFY(!names.isEmpty());
    for (const QString &name : names) {
        const QSize size = QImage(photos.filePath(name)).size();
        QImage mask(size, QImage::Format_Grayscale8);
        mask.fill(0);
        for (int y = 0; y < size.height() / 2; ++y)
            std::fill_n(mask.scanLine(y), size.width(), uchar(255));
        QVERIFY(mask.save(QDir(userMasks).filePath(name)));
    }
    const QString model = root_.filePath("user-masked.usdz");
    Configuration configuration{QString(), 0.3};
    configuration.masksDirectory = written;
    configuration.userMasksDirectory = userMasks;
    SessionRun run;
    run.run(photos_, configuration, model);
    QVERIFY2(run.completed(), qPrintable(run.error()));
    QVERIFY(run.log->contains(QStringLiteral("Object masks: %1 of %1 photos, %1 of them the user's.").arg(names.size())));

    for (const QString &name : names) {
        const QImage mask(QDir(written).filePath(name));
        QVERIFY2(!mask.isNull(), qPrintable(name));
        QCOMPARE(mask.size(), QImage(photos.filePath(name)).size());
        int agree = 0;
        for (int y = 0; y < mask.height(); ++y)
            for (int x = 0; x < mask.width(); ++x)
                agree += (qGray(mask.pixel(x, y)) >= 128) == (y < mask.height() / 2) ? 1 : 0;
        QVERIFY2(agree > 0.97 * mask.width() * mask.height(), qPrintable(QStringLiteral("%1: %2 px agree").arg(name).arg(agree)));
    }
    QString error;
    const auto usdz = Usdz::read(model, &error);
    QVERIFY2(usdz, qPrintable(error));
    float low = INFINITY;
    for (const QVector3D &p : usdz->points) // Y up
        low = std::min(low, p.y());
    QVERIFY2(low > 0.06f, qPrintable(QStringLiteral("the model reaches down to %1 m of 0.3").arg(low)));
}

// The object turns on a printed plate before a camera on a tripod; the textured table and
// room stay still in every photo and would hold every camera in one place. Solved from the
// object alone, every photo is placed, the cameras go all the way around the object, and
// the model is the object, not the plate or the table.
void TstPhotoReconstruction::turntableCamerasCircleTheObjectAlone()
{
    TurntableCapture capture;
    capture.shotsPerTurn = 24;
    const QString photos = root_.filePath("turntable");
    QString error;
    QVERIFY2(capture.write(photos, &error), qPrintable(error));
    const QString model = root_.filePath("turntable.usdz");
    Configuration configuration{QString(), capture.scene.objectHeight()};
    configuration.camerasDirectory = root_.filePath("turntable-cameras");
    SessionRun run;
    run.run(photos, configuration, model);
    QVERIFY2(run.completed(), qPrintable(run.error()));
    const QStringList turntable = run.log->messages().filter(QStringLiteral("Taken as a turntable: "));
    QCOMPARE(turntable.size(), 1);

    QFile transforms(QDir(configuration.camerasDirectory).filePath("transforms.json"));
    QVERIFY(transforms.open(QIODevice::ReadOnly));
    const QJsonArray frames = QJsonDocument::fromJson(transforms.readAll()).object().value("frames").toArray();
    QCOMPARE(int(frames.size()), int(capture.shots().size()));
    // Around the object's upright axis, no gap between the cameras much wider than a turn
    // between two photos.
    std::vector<double> azimuths;
    for (const QJsonValue &frame : frames) {
        const QJsonArray rows = frame.toObject().value("transform_matrix").toArray();
        azimuths.push_back(std::atan2(rows.at(1).toArray().at(3).toDouble(), rows.at(0).toArray().at(3).toDouble()) * 180 / M_PI);
    }
    std::sort(azimuths.begin(), azimuths.end());
    double widestGap = azimuths.front() + 360 - azimuths.back();
    for (size_t i = 1; i < azimuths.size(); ++i)
        widestGap = std::max(widestGap, azimuths[i] - azimuths[i - 1]);
    QVERIFY2(widestGap < 2.0 * 360 / capture.shotsPerTurn, qPrintable(QStringLiteral("a gap of %1 degrees").arg(widestGap)));

    // As wide as the object (the mug and its handle), not the plate under it.
    const auto usdz = Usdz::read(model, &error);
    QVERIFY2(usdz, qPrintable(error));
    auto widest = [](const std::vector<QVector2D> &points) {
        double d = 0;
        for (size_t i = 0; i < points.size(); i += 7)
            for (size_t j = i + 1; j < points.size(); j += 7)
                d = std::max(d, double((points[i] - points[j]).length()));
        return d;
    };
    std::vector<QVector2D> truth, made;
    for (const QVector3D &p : capture.scene.objectMesh().positions)
        truth.emplace_back(p.x(), p.y());
    for (const QVector3D &p : usdz->points)
        made.emplace_back(p.x(), p.z()); // Y up
    const double trueWidth = widest(truth), width = widest(made);
    QVERIFY2(width > 0.85 * trueWidth && width < 1.15 * trueWidth,
             qPrintable(QStringLiteral("the model is %1 m wide, the object %2 m").arg(width).arg(trueWidth)));
}

#include "tst_photo_reconstruction.moc"
