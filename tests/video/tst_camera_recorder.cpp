/*
 * Drives the camera manager on a simulated camera through access, recording, discarding, stopping
 * and a write failure, and checks both its state and the files left in a temporary folder. The
 * manual clock decides how much is recorded, but finishing a file takes real time, so results are
 * awaited with qWaitFor. The last test leaves the manager out and checks the camera and motion
 * sensor made from a simulated world. The sixty second test also needs ffprobe and ffmpeg on the
 * path.
 */
#include "CameraManager.h"
#include "MotionTracker.h"
#include "SimulatedCamera.h"
#include "SimulatedVideoDevices.h"
#include "SimulatedWorld.h"
#include "TestServices.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

namespace {
// One manager on one simulated camera. The frame source captures `this` and reads `heading` for
// each picture, so a test can turn the phone during a take, and the rig must not move.
struct Rig {
    explicit Rig(SimulatedCamera::Profile profile = small())
    {
        tmp = QDir(services.temp.path()).filePath(QStringLiteral("tmp"));
        QDir().mkpath(tmp);
        auto session = std::make_unique<SimulatedCamera>(
            services.scheduler, [this](QSize size) { return SimulatedCamera::standInFrame(size, heading); }, profile);
        // Taken before the move: the manager owns the session from then on, and this pointer is
        // good only while the manager lives.
        camera = session.get();
        manager = std::make_unique<CameraManager>(
            std::move(session),
            CameraManager::Services{services.scheduler, services.console, services.uuids, tmp,
                                    VideoUploadAccount{QUrl(QStringLiteral("http://127.0.0.1:9/")), QStringLiteral("APPKEY123456"), {}}});
    }
    static SimulatedCamera::Profile small()
    {
        SimulatedCamera::Profile profile;
        profile.frameSize = QSize(160, 120);
        profile.framesPerSecond = 10;
        return profile;
    }
    // Turns the callback into a return value. False means either a refusal or no answer within
    // five seconds.
    bool requestAccess()
    {
        std::optional<bool> answer;
        manager->requestCameraAccess([&answer](bool granted) { answer = granted; });
        if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 5000))
            return false;
        return *answer;
    }
    // File names without the folder, whether the take was published or discarded.
    QStringList takes() const { return QDir(tmp).entryList({QStringLiteral("*.mov")}, QDir::Files); }

    TestServices services;
    QString tmp;
    double heading = 0.0;
    SimulatedCamera *camera = nullptr;
    // Declared last so that it is destroyed first, while the services and the heading its camera
    // uses still exist.
    std::unique_ptr<CameraManager> manager;
};

} // namespace

class TestCameraRecorder : public QObject {
    Q_OBJECT

private slots:
    void accessGrantedConfiguresAndRuns();
    void noRecordingWithoutOutput_data();
    void noRecordingWithoutOutput();
    void twoTogglesPublishOneTake();
    void discardedTakeIsNotPublished();
    void discardWithoutTakeOnlyMarks();
    void stopSessionStopsARunningSession();
    void recordingErrorIsReportedOnly();
    void sixtySecondTakeIsAPlayableMovie();
    void simulatedPhoneDrivesCameraAndMotion();
};

void TestCameraRecorder::accessGrantedConfiguresAndRuns()
{
    Rig rig;
    // There is no output until access has been granted, and the session is configured as part of
    // that answer.
    QVERIFY(!rig.manager->hasVideoOutput());
    QVERIFY(rig.requestAccess());
    QVERIFY(rig.camera->isRunning());
    QVERIFY(rig.manager->hasVideoOutput());
    QVERIFY(rig.camera->isPortrait());
    QCOMPARE(rig.camera->configurationCount(), 1);
    // Asking again rebuilds the graph: old input and output out, new ones in.
    QVERIFY(rig.requestAccess());
    QCOMPARE(rig.camera->configurationCount(), 2);
    QVERIFY(rig.camera->hasMovieOutput());
}

void TestCameraRecorder::noRecordingWithoutOutput_data()
{
    QTest::addColumn<bool>("granted");
    QTest::addColumn<bool>("hasCamera");
    QTest::addColumn<bool>("inputFails");
    QTest::addColumn<bool>("askAccess");
    // Each row takes away one condition for recording. Here the camera would grant access, but
    // nobody asks, so the session is never configured.
    QTest::newRow("access not asked yet") << true << true << false << false;
    QTest::newRow("access denied") << false << true << false << true;
    QTest::newRow("no back camera") << true << false << false << true;
    QTest::newRow("input cannot be created") << true << true << true << true;
}

void TestCameraRecorder::noRecordingWithoutOutput()
{
    QFETCH(bool, granted);
    QFETCH(bool, hasCamera);
    QFETCH(bool, inputFails);
    QFETCH(bool, askAccess);
    auto profile = Rig::small();
    profile.accessGranted = granted;
    profile.hasBackCamera = hasCamera;
    profile.inputFails = inputFails;
    Rig rig(profile);
    if (askAccess) {
        // Permission and configuration are separate results: without a back camera or with a
        // failing input the answer is still true and one configuration is counted, while a refusal
        // gives false and none.
        QCOMPARE(rig.requestAccess(), granted);
        // The configuration is committed on the failure paths too.
        QCOMPARE(rig.camera->configurationCount(), granted ? 1 : 0);
    }
    // Toggled twice, because a first call that wrongly flipped the flag could be hidden by the
    // second; the flag is therefore checked after each.
    rig.manager->toggleRecording();
    QVERIFY(!rig.manager->isRecording());
    rig.services.scheduler.advanceSeconds(1);
    rig.manager->toggleRecording();
    QVERIFY(!rig.manager->isRecording());
    // Gives a late file or callback the chance to show up before its absence is checked.
    QTest::qWait(50);
    QVERIFY(rig.takes().isEmpty());
    QVERIFY(rig.manager->recordedVideoURL().isEmpty());
}

void TestCameraRecorder::twoTogglesPublishOneTake()
{
    Rig rig;
    QVERIFY(rig.requestAccess());
    rig.manager->toggleRecording();
    QVERIFY(rig.manager->isRecording());
    rig.services.scheduler.advanceSeconds(2);
    rig.manager->toggleRecording();
    // The flag follows the request, not the platform.
    QVERIFY(!rig.manager->isRecording());
    // The stop only asks for the end of the take; the alert shows once the file is finished, which
    // happens in real time.
    QVERIFY(QTest::qWaitFor([&] { return rig.manager->showPostRecordingAlert(); }, 20000));

    const QStringList takes = rig.takes();
    QCOMPARE(takes.size(), 1);
    // Upper-case hex without braces, unlike the default text of a QUuid, so the name has to be
    // converted.
    QVERIFY2(QRegularExpression(QStringLiteral("^video_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.mov$")).match(takes.first()).hasMatch(),
             qPrintable(takes.first()));
    // The published URL must name the very file found in the folder, not just any file there.
    QCOMPARE(rig.manager->recordedVideoURL(), QUrl::fromLocalFile(QDir(rig.tmp).filePath(takes.first())));
    QCOMPARE(rig.manager->outputURL(), rig.manager->recordedVideoURL());
    QVERIFY(QFileInfo(rig.manager->recordedVideoURL().toLocalFile()).size() > 0);
}

void TestCameraRecorder::discardedTakeIsNotPublished()
{
    Rig rig;
    QVERIFY(rig.requestAccess());
    rig.manager->toggleRecording();
    rig.services.scheduler.advanceSeconds(1);
    rig.manager->toggleRecording();
    QVERIFY(QTest::qWaitFor([&] { return !rig.manager->recordedVideoURL().isEmpty(); }, 20000));
    const QString first = rig.manager->recordedVideoURL().toLocalFile();

    // A second take, discarded while it runs: the earlier take's file goes, the new
    // one is stopped, never published, and stays in the temporary folder.
    rig.manager->setShowPostRecordingAlert(false);
    rig.manager->toggleRecording();
    rig.services.scheduler.advanceSeconds(1);
    // Read from outputURL() while the take runs, since a discarded take never appears in
    // recordedVideoURL().
    const QString second = rig.manager->outputURL().toLocalFile();
    rig.manager->discardRecording();
    // Checked without waiting: the earlier file is deleted within the discardRecording() call
    // itself.
    QVERIFY(!QFile::exists(first));
    QVERIFY(rig.manager->recordedVideoURL().isEmpty());
    rig.manager->setShowPostRecordingAlert(true); // the delegate must clear it again
    // Discarding only marks the running take; this toggle is what stops it. The alert was raised
    // just before so that the wait below cannot succeed until the end of the take has cleared it.
    rig.manager->toggleRecording();
    QVERIFY(QTest::qWaitFor([&] { return !rig.manager->showPostRecordingAlert(); }, 20000));
    QVERIFY(rig.manager->recordedVideoURL().isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo(second).size() > 0; }, 5000));
    // One file is left of two takes: the first was deleted, the discarded second remains.
    QCOMPARE(rig.takes().size(), 1);

    // The next take clears the mark and is published as usual.
    rig.manager->toggleRecording();
    // The mark goes when a take starts, not when it ends; left standing, it would make this take
    // count as discarded too.
    QVERIFY(!rig.manager->wasCancelled());
    rig.services.scheduler.advanceSeconds(1);
    rig.manager->toggleRecording();
    QVERIFY(QTest::qWaitFor([&] { return rig.manager->showPostRecordingAlert(); }, 20000));
    QCOMPARE(rig.manager->recordedVideoURL(), rig.manager->outputURL());
}

void TestCameraRecorder::discardWithoutTakeOnlyMarks()
{
    Rig rig;
    // The URL is empty before and after, so no change may be signalled.
    QSignalSpy url(rig.manager.get(), &CameraManager::recordedVideoURLChanged);
    rig.manager->discardRecording();
    QVERIFY(rig.manager->wasCancelled());
    QCOMPARE(url.count(), 0);
}

void TestCameraRecorder::stopSessionStopsARunningSession()
{
    Rig rig;
    rig.manager->stopSession(); // not running: nothing happens
    QVERIFY(rig.requestAccess());
    QVERIFY(rig.camera->isRunning());
    rig.manager->stopSession();
    // The session stops some time after the call returns, hence the wait.
    QVERIFY(QTest::qWaitFor([&] { return !rig.camera->isRunning(); }, 5000));
}

void TestCameraRecorder::recordingErrorIsReportedOnly()
{
    Rig rig;
    QVERIFY(rig.requestAccess());
    // Must come after the rig, whose constructor creates the folder, and before the take begins.
    QDir(rig.tmp).removeRecursively(); // the movie cannot be written
    rig.manager->toggleRecording();
    rig.services.scheduler.advanceSeconds(1);
    rig.manager->toggleRecording();
    QVERIFY(QTest::qWaitFor([&] { return rig.services.console.anyContains(QStringLiteral("Recording error: ")); }, 20000));
    // The error line may be printed before other queued work is done; an alert raised by that work
    // would appear in this pause.
    QTest::qWait(20);
    QVERIFY(!rig.manager->showPostRecordingAlert());
    QVERIFY(rig.manager->recordedVideoURL().isEmpty());
}

void TestCameraRecorder::sixtySecondTakeIsAPlayableMovie()
{
    auto profile = Rig::small();
    profile.frameSize = QSize(320, 240);
    profile.framesPerSecond = 15;
    Rig rig(profile);
    QVERIFY(rig.requestAccess());
    rig.manager->toggleRecording();
    // 600 steps of 100 ms are the 60 seconds, with one full turn spread over them: step 150 is at
    // -pi/2. The changing heading keeps the frames from being all alike.
    for (int step = 0; step < 600; ++step) {
        rig.heading = -2 * M_PI * step / 600.0;
        rig.services.scheduler.advance(std::chrono::milliseconds(100));
    }
    rig.manager->toggleRecording();
    QVERIFY(QTest::qWaitFor([&] { return rig.manager->showPostRecordingAlert(); }, 60000));
    const QString path = rig.manager->recordedVideoURL().toLocalFile();

    QProcess probe;
    // Prints bare key=value lines without section headers, which the checks below search as plain
    // text. Duration is requested for the container only, so there is a single such line to match.
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("format=format_name,duration:stream=codec_name,width,height,nb_frames:stream_side_data=rotation"),
                                            QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"), path});
    // Also false when ffprobe cannot be started, so a machine without it fails here.
    QVERIFY(probe.waitForFinished(30000));
    const QString info = QString::fromUtf8(probe.readAllStandardOutput());
    QCOMPARE(probe.exitCode(), 0);
    qInfo().noquote() << info;
    QVERIFY(info.contains(QStringLiteral("format_name=mov")));
    QVERIFY(info.contains(QStringLiteral("codec_name=mjpeg")));
    // Portrait as a phone stores it: the sensor's landscape pixels and a quarter turn for
    // the player.
    QVERIFY(info.contains(QStringLiteral("width=320")));
    QVERIFY(info.contains(QStringLiteral("height=240")));
    // Either sign of the quarter turn is accepted, and the word boundary keeps 900 from matching.
    QVERIFY2(QRegularExpression(QStringLiteral("rotation=-?90\\b")).match(info).hasMatch(), qPrintable(info));
    // With no match the captured text is empty and converts to 0, which fails the range check
    // below; the frame count works the same way.
    const double duration = QRegularExpression(QStringLiteral("duration=([0-9.]+)")).match(info).captured(1).toDouble();
    QVERIFY2(std::abs(duration - 60.0) < 0.5, qPrintable(QString::number(duration)));
    const int frames = QRegularExpression(QStringLiteral("nb_frames=([0-9]+)")).match(info).captured(1).toInt();
    // 15 frames a second for 60 seconds make 900; the range leaves room for a few missing or extra
    // at the ends.
    QVERIFY2(frames >= 880 && frames <= 910, qPrintable(QString::number(frames)));

    // Every frame decodes.
    QProcess decode;
    // Decodes the whole movie and throws the result away. ffmpeg can get past a damaged frame and
    // still exit with 0, so the error output must be empty as well.
    decode.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                            QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    QVERIFY(decode.waitForFinished(60000));
    QCOMPARE(decode.exitCode(), 0);
    QCOMPARE(decode.readAllStandardError(), QByteArray());
}

void TestCameraRecorder::simulatedPhoneDrivesCameraAndMotion()
{
    TestServices services;
    auto world = std::make_shared<SimulatedWorld>();
    world->phone().placeOnCircle();

    // Live frames of the scene from the phone's pose, at the profile's rate.
    SimulatedCamera::Profile profile;
    profile.frameSize = QSize(160, 120);
    profile.previewFramesPerSecond = 10;
    auto camera = SimulatedVideoDevices::makeCamera(services.scheduler, world, profile);
    QList<QImage> frames;
    connect(camera.get(), &CameraSession::frameAvailable, this, [&frames](const QImage &frame) { frames << frame; });
    camera->startRunning();
    // Frames are sent only while a preview is wanted, and at 10 per second each 100 ms advance
    // below yields one.
    camera->setPreviewWanted(true);
    QTest::qWait(10); // the session starts on the main thread
    services.scheduler.advance(std::chrono::milliseconds(100));
    // Turned between the two frames, so they differ only if each is drawn from the pose at its own
    // time.
    world->phone().turn(40);
    services.scheduler.advance(std::chrono::milliseconds(100));
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames.first().size(), QSize(160, 120));
    QVERIFY(frames.first() != frames.last());
    camera->setPreviewWanted(false);
    services.scheduler.advanceSeconds(1);
    QCOMPARE(frames.size(), 2);

    // The motion sensor reports the phone's yaw: a quarter turn clockwise is segment 18.
    MotionTracker tracker(SimulatedVideoDevices::makeMotionManager(services.scheduler, world));
    tracker.startTracking();
    // A first reading before the turn gives segment 0; the second, 90 degrees on, gives 18, which
    // is five degrees a segment.
    services.scheduler.advance(std::chrono::milliseconds(20));
    world->phone().turn(-90);
    services.scheduler.advance(std::chrono::milliseconds(20));
    QCOMPARE(tracker.visitedSegments(), (QSet<int>{0, 18}));

    // Access and motion come from the device profile.
    DeviceProfile denied;
    denied.cameraAccessGranted = false;
    denied.motionAvailable = false;
    auto deniedWorld = std::make_shared<SimulatedWorld>(denied);
    std::optional<bool> answer;
    // The camera is a temporary that is gone at the end of this statement, and the answer is
    // compared at once, so the refusal has to arrive during the call.
    SimulatedVideoDevices::makeCamera(services.scheduler, deniedWorld)->requestAccess([&answer](bool granted) { answer = granted; });
    QCOMPARE(answer, std::optional<bool>(false));
    QVERIFY(!SimulatedVideoDevices::makeMotionManager(services.scheduler, deniedWorld)->isDeviceMotionAvailable());
}

// No window is opened here, so a core application is enough and the test runs without a display.
QTEST_GUILESS_MAIN(TestCameraRecorder)
#include "tst_camera_recorder.moc"
