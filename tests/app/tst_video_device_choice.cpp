// The video mode's camera and motion sensor: the simulated phone's, or the machine's own
// when the profile says so. This machine has neither camera nor motion sensor, which is
// what the tests of the machine's own devices check: the failure is quiet and nothing hangs.
#include "CameraManager.h"
#include "MotionTracker.h"
#include "QtCameraSession.h"
#include "QtMotionManager.h"
#include "SimulatedCamera.h"
#include "SimulatedMotionManager.h"
#include "SimulatedWorld.h"
#include "TestServices.h"
#include "VideoDeviceChoice.h"

#include <QDir>
#include <QTest>

class TstVideoDeviceChoice : public QObject {
    Q_OBJECT

private slots:
    void profileChoosesTheBackend_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("system");
        QTest::newRow("default") << QByteArray("{}") << false;
        QTest::newRow("simulated") << QByteArray(R"({"camera":"simulated"})") << false;
        QTest::newRow("system") << QByteArray(R"({"camera":"system"})") << true;
    }
    void profileChoosesTheBackend()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, system);
        QString error;
        const auto profile = DeviceProfile::fromJson(json, &error);
        QVERIFY2(profile, qPrintable(error));
        ManualScheduler scheduler;
        const VideoDeviceChoice choice(profile->camera, scheduler, std::make_shared<SimulatedWorld>(*profile));
        const auto camera = choice.makeCameraSession();
        const auto motion = choice.makeMotionManager();
        QCOMPARE(dynamic_cast<QtCameraSession *>(camera.get()) != nullptr, system);
        QCOMPARE(dynamic_cast<SimulatedCamera *>(camera.get()) != nullptr, !system);
        QCOMPARE(dynamic_cast<QtMotionManager *>(motion.get()) != nullptr, system);
        QCOMPARE(dynamic_cast<SimulatedMotionManager *>(motion.get()) != nullptr, !system);
        // The machine's own camera is a video camera: the app takes the video path.
        QCOMPARE(VideoDeviceChoice::adjusted(*profile).isSupported, !system);
    }

    void machineWithoutACameraRecordsNothing()
    {
        TestServices services;
        const QString tmp = QDir(services.temp.path()).filePath("tmp");
        QDir().mkpath(tmp);
        auto makeManager = [&] {
            return std::make_unique<CameraManager>(
                std::make_unique<QtCameraSession>(),
                CameraManager::Services{services.scheduler, services.console, services.uuids, tmp, {}});
        };
        auto manager = makeManager();
        std::optional<bool> granted;
        manager->requestCameraAccess([&](bool answer) { granted = answer; });
        QTRY_VERIFY(granted.has_value());
        QVERIFY(*granted); // desktops grant access; there is just nothing to record with
        QVERIFY(!manager->hasVideoOutput());
        manager->toggleRecording();
        QVERIFY(!manager->isRecording());
        QVERIFY(QDir(tmp).isEmpty());

        // A screen that goes away while its queue talks to the camera must not hang.
        manager = makeManager();
        manager->requestCameraAccess({});
        manager->stopSession();
        manager.reset();
    }

    // Whether the desktop offers a rotation backend (Qt's dummy and generic plugins may) or
    // none, a machine at rest covers nothing.
    void machineAtRestCoversNothing()
    {
        MotionTracker tracker(std::make_unique<QtMotionManager>());
        tracker.startTracking();
        QCoreApplication::processEvents();
        QVERIFY(tracker.visitedSegments().isEmpty());
        QCOMPARE(tracker.progress(), 0.0);
    }
};

QTEST_MAIN(TstVideoDeviceChoice)
#include "tst_video_device_choice.moc"
