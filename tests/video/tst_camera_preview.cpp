/*
 * Checks the preview item in two ways: the geometry of its crop against a table of rectangles, and
 * a real QML item fed by a simulated camera. Frames come only as the manual clock advances, so the
 * number shown can be compared exactly.
 */
#include "CameraPreview.h"
#include "ScreenHarness.h"
#include "SimulatedCamera.h"
#include "TestServices.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Links the statically built QML module in; without it the inline `import Elomir.Video` would not
// resolve.
Q_IMPORT_QML_PLUGIN(Elomir_VideoPlugin)

class TestCameraPreview : public QObject {
    Q_OBJECT

private slots:
    void fillKeepsAspectAndCrops_data();
    void fillKeepsAspectAndCrops();
    void showsLiveFramesOfTheSession();
};

void TestCameraPreview::fillKeepsAspectAndCrops_data()
{
    QTest::addColumn<QSizeF>("frame");
    QTest::addColumn<QSizeF>("item");
    QTest::addColumn<QRectF>("rect");
    // The larger ratio wins: 844/480 = 1.7583 beats 390/640 = 0.609, so the width is 640 * 1.7583
    // = 1125.333 and x is (390 - 1125.333) / 2, centred.
    QTest::newRow("landscape frame, portrait item") << QSizeF(640, 480) << QSizeF(390, 844) << QRectF(-367.666, 0, 1125.333, 844);
    QTest::newRow("same aspect") << QSizeF(480, 640) << QSizeF(390, 520) << QRectF(0, 0, 390, 520);
    QTest::newRow("tall frame, wide item") << QSizeF(100, 400) << QSizeF(200, 200) << QRectF(0, -300, 200, 800);
}

void TestCameraPreview::fillKeepsAspectAndCrops()
{
    QFETCH(QSizeF, frame);
    QFETCH(QSizeF, item);
    QFETCH(QRectF, rect);
    const QRectF got = CameraPreview::fillRect(frame, item);
    QVERIFY2(std::abs(got.x() - rect.x()) < 0.01 && std::abs(got.y() - rect.y()) < 0.01 && std::abs(got.width() - rect.width()) < 0.01
                 && std::abs(got.height() - rect.height()) < 0.01,
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(got.x()).arg(got.y()).arg(got.width()).arg(got.height())));
}

void TestCameraPreview::showsLiveFramesOfTheSession()
{
    TestServices services;
    SimulatedCamera::Profile profile;
    profile.frameSize = QSize(320, 240);
    profile.previewFramesPerSecond = 10;
    SimulatedCamera camera(services.scheduler, [](QSize size) { return SimulatedCamera::standInFrame(size, 0.7); }, profile);
    camera.startRunning();

    ScreenHarness harness;
    QVERIFY2(harness.loadInline("import QtQuick\nimport Elomir.Video\nCameraPreview { anchors.fill: parent }\n", {}, QSize(390, 844)),
             qPrintable(harness.error()));
    auto *preview = qobject_cast<CameraPreview *>(harness.rootObject());
    QVERIFY(preview);
    preview->setSession(&camera);
    // Lets the session start before the clock moves; the next 100 ms are then exactly one frame at
    // 10 per second.
    QTest::qWait(10);
    services.scheduler.advance(std::chrono::milliseconds(100));
    QCOMPARE(preview->framesShown(), 1);

    const QImage shot = harness.capture(QStringLiteral("video-camera-preview"));
    QCOMPARE(shot.size(), QSize(390, 844));
    // The frame fills the item: the table's brown at the bottom edge, no black bars.
    const QColor bottom = shot.pixelColor(195, 840);
    QVERIFY2(bottom.red() > bottom.blue() + 30, qPrintable(bottom.name()));
    const QColor top = shot.pixelColor(5, 5);
    QVERIFY2(top != QColor(Qt::black), qPrintable(top.name()));

    // Without the item, the session stops sending frames.
    preview->setSession(nullptr);
    // A second would bring ten more frames if the session were still sending.
    services.scheduler.advanceSeconds(1);
    QCOMPARE(preview->framesShown(), 1);
}

QTEST_MAIN(TestCameraPreview)
#include "tst_camera_preview.moc"
