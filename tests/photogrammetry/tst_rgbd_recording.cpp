/*
 * Renders eight clean, posed views of one simulated mug, writes them to a temporary folder in
 * several recording layouts, and checks that RgbdRecording::read brings the same frames back. The
 * fixture is built once and holds the truth; its writers turn that truth into files, and each test
 * reads the files and compares. A second group of cases starts from a good Open3D folder, takes
 * out or spoils one file, and looks for a telling error message. The last test goes all the way:
 * recording, capture folders, reconstruction session, USDZ, and then the height of the model
 * against the mug's.
 */
#include "Logging.h"
#include "ReconstructionSession.h"
#include "RenderedRing.h"
#include "RgbdCapture.h"
#include "RgbdRecording.h"
#include "Scene.h"
#include "SceneRenderer.h"
#include "Usdz.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <Eigen/Geometry>

#include <cmath>

using namespace Photogrammetry;

namespace {

// Eight views of the simulated mug with true poses, colour and depth, written in each
// layout people's recordings come in.
struct Fixture {
    // The expected counts and the "1 of 8 frames" note in the data table are written for this
    // number, so they change with it.
    static constexpr int frames = 8;
    Scene scene{SceneSettings{SceneObject::mug, false, false}};
    std::vector<RenderedView> views;
    // Runs parallel to views. These cameras look along +Z with +Y down; the writers for the other
    // convention negate the Y and Z columns.
    std::vector<Eigen::Matrix4d> cameraToWorld;

    Fixture()
    {
        const SceneRenderer renderer(scene);
        RenderSettings clean;
        // With the depth faults off, what is read back can be held to the rendered depth within
        // rounding.
        clean.depthNoise = clean.depthHoles = clean.correlatedDepthNoise = clean.mixedPixels = false;
        for (int i = 0; i < frames; ++i) {
            // Evenly spaced round the mug: step i is i eighths of a turn, so i = 2 is 90 degrees.
            const QMatrix4x4 pose = RenderedRing::lookingAt(scene.objectCentreWorld(), 0.45, 2 * M_PI * i / frames, 0.5);
            views.push_back(renderer.render(pose, QSize(320, 240), clean));
            Eigen::Matrix4d m;
            // Copied by (row, column), so the storage order of the two matrix types does not
            // matter. The values are floats widened to double.
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    m(r, c) = pose(r, c);
            cameraToWorld.push_back(m);
        }
    }

    // Four lines of four numbers with 12 significant digits, more than the float poses carry, so
    // the text costs no accuracy that the tests could notice.
    static QString matrixText(const Eigen::Matrix4d &m)
    {
        QString out;
        for (int r = 0; r < 4; ++r)
            out += QStringLiteral("%1 %2 %3 %4\n").arg(m(r, 0), 0, 'g', 12).arg(m(r, 1), 0, 'g', 12).arg(m(r, 2), 0, 'g', 12).arg(m(r, 3), 0, 'g', 12);
        return out;
    }
    // False if the file does not open or fewer bytes go out than the UTF-8 text has. An existing
    // file is replaced, which the broken-trajectory case needs.
    static bool writeText(const QString &path, const QString &text)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Text) && f.write(text.toUtf8()) == text.toUtf8().size();
    }
    // Metres become whole millimetres in 16 bits: 0.4567 m is stored as 457. Rounding moves a
    // depth by at most half a millimetre, and zero stays zero. Depths must stay below 65.536 m to
    // fit.
    QImage depthImage(int i) const
    {
        const DepthMap &d = views[size_t(i)].depth;
        QImage image(d.width, d.height, QImage::Format_Grayscale16);
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x)
                reinterpret_cast<quint16 *>(image.scanLine(y))[x] = quint16(std::lround(d.at(x, y) * 1000));
        return image;
    }
    // All views are rendered at one size with the same settings, so the first one's intrinsics
    // serve for the whole recording.
    const CameraIntrinsics &k() const { return views.front().colourIntrinsics; }

    // image/, depth/, a .log and Open3D's intrinsic JSON; `openGlPoses` writes the
    // trajectory looking down -Z, as some tools do.
    bool writeOpen3D(const QString &folder, bool openGlPoses) const
    {
        QDir dir(folder);
        // Saving an image does not create its folder, so both must exist first; mkpath also
        // creates the recording folder itself if needed.
        dir.mkpath(QStringLiteral("image"));
        dir.mkpath(QStringLiteral("depth"));
        QString log;
        // Multiplied on the right of a pose, this negates the camera's own Y and Z axes and leaves
        // its position alone. On the left it would turn the world instead.
        const Eigen::Matrix4d flip = Eigen::Vector4d(1, -1, -1, 1).asDiagonal();
        for (int i = 0; i < frames; ++i) {
            // Padding to six digits (3 becomes 000003) makes the order by name the order by
            // number.
            const QString name = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
            if (!views[size_t(i)].colour.save(dir.filePath("image/" + name + ".png")) || !depthImage(i).save(dir.filePath("depth/" + name + ".png")))
                return false;
            // Each pose is a header line, "0 0 1" for the first frame, followed by the four matrix
            // rows. The cast gives both branches of the conditional the same type.
            log += QStringLiteral("%1 %1 %2\n").arg(i).arg(i + 1) + matrixText(openGlPoses ? Eigen::Matrix4d(cameraToWorld[size_t(i)] * flip) : cameraToWorld[size_t(i)]);
        }
        // The nine values go column by column: fx leads the first column, fy sits in the middle of
        // the second, and cx, cy, 1 form the third.
        const QJsonObject intrinsic{{"width", k().width}, {"height", k().height},
                                    {"intrinsic_matrix", QJsonArray{k().fx, 0, 0, 0, k().fy, 0, k().cx, k().cy, 1}}};
        return writeText(dir.filePath("trajectory.log"), log)
               && writeText(dir.filePath("camera_intrinsic.json"), QJsonDocument(intrinsic).toJson());
    }

    // frame-NNNNNN.*; the last frame lost tracking (its pose is infinite).
    bool writePerFrame(const QString &folder) const
    {
        const QDir dir(folder);
        for (int i = 0; i < frames; ++i) {
            const QString stem = dir.filePath(QStringLiteral("frame-%1").arg(i, 6, 10, QLatin1Char('0')));
            // The lost frame still gets its colour and depth, so the reader must return eight
            // frames of which seven have a pose.
            const QString pose = i == frames - 1 ? QStringLiteral("-inf -inf -inf -inf\n").repeated(4) : matrixText(cameraToWorld[size_t(i)]);
            if (!views[size_t(i)].colour.save(stem + ".color.png") || !depthImage(i).save(stem + ".depth.png") || !writeText(stem + ".pose.txt", pose))
                return false;
        }
        // Row by row here, unlike the JSON, hence the order fx, cx, fy, cy. The image size is not
        // in this file.
        return writeText(dir.filePath("camera-intrinsics.txt"),
                         QStringLiteral("%1 0 %2\n0 %3 %4\n0 0 1\n").arg(k().fx, 0, 'g', 12).arg(k().cx, 0, 'g', 12).arg(k().fy, 0, 'g', 12).arg(k().cy, 0, 'g', 12));
    }

    // A phone LiDAR app's export: a video, depth at its own size, confidence with a patch
    // of low confidence, and the phone's poses (looking down -Z, +Y up) as position and
    // quaternion.
    bool writeStrayScanner(const QString &folder) const
    {
        QDir dir(folder);
        dir.mkpath(QStringLiteral("depth"));
        dir.mkpath(QStringLiteral("confidence"));
        dir.mkpath(QStringLiteral("png"));
        QString odometry = QStringLiteral("timestamp, frame, x, y, z, qx, qy, qz, qw\n");
        for (int i = 0; i < frames; ++i) {
            const QString name = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
            // Same size as the depth image, so a confidence pixel belongs to the depth pixel at
            // the same place. The 20 x 20 corner set to 0 is where the test expects the depth to
            // read as zero.
            QImage confidence(views[size_t(i)].depth.width, views[size_t(i)].depth.height, QImage::Format_Grayscale8);
            confidence.fill(2);
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 20; ++x)
                    confidence.setPixel(x, y, 0);
            if (!views[size_t(i)].colour.save(dir.filePath("png/" + name + ".png")) || !depthImage(i).save(dir.filePath("depth/" + name + ".png"))
                || !confidence.save(dir.filePath("confidence/" + name + ".png")))
                return false;
            Eigen::Matrix4d phone = cameraToWorld[size_t(i)];
            // Negating two axes keeps the determinant at +1, so the block is still a rotation and
            // has a quaternion; negating one alone would make it a mirror image.
            phone.block<3, 1>(0, 1) *= -1;
            phone.block<3, 1>(0, 2) *= -1;
            const Eigen::Quaterniond q(Eigen::Matrix3d(phone.block<3, 3>(0, 0)));
            // The timestamps step by 0.1 s to match the 10 frames per second given to the encoder:
            // frame 3 is at 0.3 s in both.
            odometry += QStringLiteral("%1, %2, %3, %4, %5, %6, %7, %8, %9\n").arg(i * 0.1).arg(i)
                            .arg(phone(0, 3), 0, 'g', 12).arg(phone(1, 3), 0, 'g', 12).arg(phone(2, 3), 0, 'g', 12)
                            .arg(q.x(), 0, 'g', 12).arg(q.y(), 0, 'g', 12).arg(q.z(), 0, 'g', 12).arg(q.w(), 0, 'g', 12);
        }
        QProcess ffmpeg;
        // The video is lossy even at this quality setting, which is why this layout gets a wider
        // colour tolerance than the PNG ones.
        ffmpeg.start(QStringLiteral("ffmpeg"), {"-loglevel", "error", "-y", "-framerate", "10", "-i", dir.filePath("png/%06d.png"),
                                                "-c:v", "mpeg4", "-q:v", "1", dir.filePath("rgb.mp4")});
        // Also false when ffmpeg cannot be started or takes over a minute, so the test fails
        // instead of hanging.
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
            return false;
        // Must come after the encoder has exited, since it reads these files.
        QDir(dir.filePath("png")).removeRecursively(); // keep only what the app exports
        return writeText(dir.filePath("odometry.csv"), odometry)
               && writeText(dir.filePath("camera_matrix.csv"),
                            QStringLiteral("%1,0,%2\n0,%3,%4\n0,0,1\n").arg(k().fx, 0, 'g', 12).arg(k().cx, 0, 'g', 12).arg(k().fy, 0, 'g', 12).arg(k().cy, 0, 'g', 12));
    }
};

// Mean absolute difference per channel, 0 to 255: one pixel off by 3 in red alone gives 1. The
// loop follows a's size, so b must be at least as large. An empty a gives NaN, which fails the
// caller's "less than" check.
double meanColourDifference(const QImage &a, const QImage &b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

} // namespace

class TstRgbdRecording : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyLayoutReadsTheSameFrames_data();
    void everyLayoutReadsTheSameFrames();
    void unreadableRecordingsSayWhy_data();
    void unreadableRecordingsSayWhy();
    void aRecordingReconstructsAtItsTrueSize();

private:
    // Shared by all tests to render only once. The writers are const and each test has its own
    // temporary folder, so no test changes another's input.
    Fixture fixture_;
};

void TstRgbdRecording::everyLayoutReadsTheSameFrames_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("posed");           // frames with a pose
    QTest::addColumn<double>("colourTolerance"); // mean difference, 0..255
    QTest::addColumn<QString>("note");        // a note the reading must give, if any
    QTest::newRow("Open3D") << "open3d" << 8 << 0.5 << QString();
    // The poses are still compared with the unflipped truth, so the reader has to notice the
    // convention, convert it and say so.
    QTest::newRow("Open3D, poses looking down -Z") << "open3d-gl" << 8 << 0.5 << "looking down -Z";
    QTest::newRow("per frame, one frame lost tracking") << "perframe" << 7 << 0.5 << "1 of 8 frames have no pose";
    QTest::newRow("Stray Scanner") << "stray" << 8 << 10.0 << "Colour is 320 x 240 and depth 256 x 192";
}

void TstRgbdRecording::everyLayoutReadsTheSameFrames()
{
    QFETCH(QString, layout);
    QFETCH(int, posed);
    QFETCH(double, colourTolerance);
    QFETCH(QString, note);
    QTemporaryDir dir;
    bool written = false;
    // Covers both Open3D rows; only the second one asks for flipped poses.
    if (layout.startsWith("open3d"))
        written = fixture_.writeOpen3D(dir.path(), layout == "open3d-gl");
    else if (layout == "perframe")
        written = fixture_.writePerFrame(dir.path());
    else
        written = fixture_.writeStrayScanner(dir.path());
    QVERIFY(written);

    QString error;
    const auto recording = RgbdRecording::read(dir.path(), {}, &error);
    QVERIFY2(recording, qPrintable(error));
    QCOMPARE(int(recording->frames.size()), Fixture::frames);
    if (!note.isEmpty())
        QVERIFY2(recording->notes.join(' ').contains(note), qPrintable(recording->notes.join('\n')));
    const CameraIntrinsics &k = recording->colourIntrinsics, &truth = fixture_.k();
    QVERIFY(k.width == truth.width && std::abs(k.fx - truth.fx) < 1e-6 && std::abs(k.cy - truth.cy) < 1e-6);
    // No writer stores intrinsics for the depth image, so the reader must work them out. From
    // width 320 to 256 the factor is 0.8, so an fx of 300 would become 240. Half a pixel leaves
    // room for differing pixel-centre conventions.
    const CameraIntrinsics &dk = recording->depthIntrinsics, &depthTruth = fixture_.views[0].depthIntrinsics;
    QVERIFY2(dk.width == depthTruth.width && std::abs(dk.fx - depthTruth.fx) < 0.5 && std::abs(dk.cx - depthTruth.cx) < 0.5,
             qPrintable(QString("%1 %2 / %3 %4").arg(dk.fx).arg(dk.cx).arg(depthTruth.fx).arg(depthTruth.cx)));

    RgbdRecording::FrameReader reader(*recording);
    int withPose = 0;
    for (size_t i = 0; i < recording->frames.size(); ++i) {
        const auto &pose = recording->frames[i].cameraToWorld;
        // A missing pose is no failure here, as the frame's images are still checked; the count
        // after the loop catches a wrong number of them.
        if (pose) {
            ++withPose;
            QVERIFY2(pose->isApprox(fixture_.cameraToWorld[i], 1e-5), qPrintable(QString::number(i)));
        }
        const auto images = reader.read(i, &error);
        QVERIFY2(images, qPrintable(error));
        const double difference = meanColourDifference(images->colour, fixture_.views[i].colour);
        QVERIFY2(difference < colourTolerance, qPrintable(QString("frame %1: %2").arg(i).arg(difference)));
        const DepthMap &truthDepth = fixture_.views[i].depth;
        // Every seventh pixel keeps this quick and still lands in the low-confidence corner, at 0,
        // 7 and 14 each way.
        for (int y = 0; y < truthDepth.height; y += 7)
            for (int x = 0; x < truthDepth.width; x += 7) {
                const float expected = layout == "stray" && x < 20 && y < 20 ? 0.0f : truthDepth.at(x, y);
                // Half a millimetre from rounding to whole millimetres, plus a little for float
                // arithmetic.
                QVERIFY(std::abs(images->depth.at(x, y) - expected) < 0.0006f);
            }
    }
    QCOMPARE(withPose, posed);
}

void TstRgbdRecording::unreadableRecordingsSayWhy_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");
    QTest::newRow("no layout") << "empty" << "is not an RGB-D recording";
    QTest::newRow("no intrinsics") << "intrinsics" << "--intrinsics";
    QTest::newRow("no trajectory") << "trajectory" << "no .log trajectory";
    QTest::newRow("a broken trajectory") << "broken" << "is not a trajectory";
}

// Each case except the empty folder begins as a complete recording with a single file damaged, so
// the error can only stem from that file.
void TstRgbdRecording::unreadableRecordingsSayWhy()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);
    QTemporaryDir dir;
    if (damage != "empty") {
        // The "broken" case keeps a valid header but only two of the four matrix rows.
        QVERIFY(fixture_.writeOpen3D(dir.path(), false));
        if (damage == "intrinsics")
            QVERIFY(QFile::remove(dir.filePath("camera_intrinsic.json")));
        else if (damage == "trajectory")
            QVERIFY(QFile::remove(dir.filePath("trajectory.log")));
        else
            QVERIFY(Fixture::writeText(dir.filePath("trajectory.log"), "0 0 1\n1 0 0 0\n0 1 0\n"));
    }
    QString error;
    QVERIFY(!RgbdRecording::read(dir.path(), {}, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
}

// The recording becomes a capture with depth: the model stands on its support at the
// sensor's scale, its height the mug's.
void TstRgbdRecording::aRecordingReconstructsAtItsTrueSize()
{
    QTemporaryDir dir;
    QVERIFY(fixture_.writeOpen3D(dir.filePath("recording"), false));
    QString error;
    const auto recording = RgbdRecording::read(dir.filePath("recording"), {}, &error);
    QVERIFY2(recording, qPrintable(error));
    // Writes the two folders the session is given below: images as its input, and the checkpoint
    // through the configuration.
    const auto summary = RgbdCapture::write(*recording, {}, dir.filePath("images"), dir.filePath("checkpoint"), &error);
    QVERIFY2(summary, qPrintable(error));
    QCOMPARE(summary->shotsWritten, Fixture::frames);

    Configuration configuration;
    configuration.checkpointDirectory = dir.filePath("checkpoint");
    auto session = ReconstructionSessionFactory().create(dir.filePath("images"), configuration);
    OutputStream stream = session->outputs();
    bool ended = false, completed = false;
    QObject context;
    // Each call asks for one item and its callback asks for the next, so the function needs a name
    // to call itself by. An item that is not an Output ends the chain. The lambdas capture locals
    // by reference, so these must live until the stream ends.
    std::function<void()> next = [&] {
        stream.next(&context, [&](OutputStream::Item item) {
            const auto *o = std::get_if<Output>(&item);
            if (!o) {
                ended = true;
                return;
            }
            // Once set it stays set, whatever outputs follow the completed request.
            completed = completed || o->kind == Output::Kind::RequestComplete;
            if (o->kind == Output::Kind::RequestError)
                error = o->error;
            next();
        });
    };
    // Listening starts before the request goes in, so a reader is already waiting for the first
    // output.
    next();
    const QString modelPath = dir.filePath("model.usdz");
    session->process({Request::modelFile(modelPath, Detail::Reduced)});
    // Runs the event loop that the callbacks need and returns as soon as the stream ends. A failed
    // request may end it too, so completion is checked separately.
    QVERIFY(QTest::qWaitFor([&] { return ended; }, 300000));
    QVERIFY2(completed, qPrintable(error));
    const auto model = Usdz::read(modelPath, &error);
    QVERIFY2(model && model->triangleCount() > 1000, qPrintable(error));
    // Starting from opposite extremes, the first point sets both. Without points the difference
    // stays hugely negative and the height check fails.
    float low = 1e9f, high = -1e9f; // our USDZ is Y up
    for (const QVector3D &p : model->points) {
        low = std::min(low, p.y());
        high = std::max(high, p.y());
    }
    // Comparing extent, not top, ignores where the model's origin lies. For a 100 mm mug, anything
    // between 90 and 110 mm passes.
    QVERIFY2(std::abs((high - low) - fixture_.scene.objectHeight()) < 0.1f * fixture_.scene.objectHeight(),
             qPrintable(QString("%1 m tall, the mug %2 m").arg(high - low).arg(fixture_.scene.objectHeight())));
}

// Runs on a core application without a display, which still provides the event loop for the wait
// above.
QTEST_GUILESS_MAIN(TstRgbdRecording)
#include "tst_rgbd_recording.moc"
