#include "CameraPreview.h"
#include "ScreenHarness.h"
#include "VideoRig.h"

#include <QBuffer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(Elomir_VideoPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ControlsPlugin)

namespace {
const QUrl captureForm(QStringLiteral("qrc:/Elomir/Video/qml/VideoCaptureViewForm.qml"));

// Pixels of `image` inside `area` (whole image when empty) close to `color`.
int pixelsNear(const QImage &image, QColor color, QRect area = {}, int tolerance = 40)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const QRect box = area.isEmpty() ? rgb.rect() : area.intersected(rgb.rect());
    int count = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c(line[x]);
            if (qAbs(c.red() - color.red()) + qAbs(c.green() - color.green()) + qAbs(c.blue() - color.blue()) < tolerance)
                ++count;
        }
    }
    return count;
}

// Whether a visible item of the window (popups included) shows exactly `text`.
bool textShown(QQuickWindow *window, const QString &text)
{
    for (QQuickItem *item : window->contentItem()->findChildren<QQuickItem *>())
        if (item->isVisible() && item->property("text").toString() == text)
            return true;
    return false;
}

// Waits until the code image of the result view has been decoded and drawn.
bool codeImageDrawn(QQuickWindow *window)
{
    return QTest::qWaitFor([window] {
        QQuickItem *code = ScreenHarness::findItem(window, QStringLiteral("codeImage"));
        return code && code->isVisible() && code->property("status").toInt() == 1; // Image.Ready
    }, 5000);
}

const QColor red("#ff3b30");
const QColor blue("#007aff");
const QRect bottomArea(0, 560, 390, 284); // record control, ring and time
} // namespace

// The video screens drawn on the simulated phone through a whole take: the screen is
// driven by its C++ class as a user would tap, and each state is rendered to a PNG.
class TestVideoScreenshots : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installTestLocalization(); }
    void takeToResult();
    void takeRefused_data();
    void takeRefused();
    void resultFailuresKeepTheTake();
    void shortWindowsKeepTheScreenApart_data();
    void shortWindowsKeepTheScreenApart();
};

void TestVideoScreenshots::takeToResult()
{
    // The alert's "Cancel" is the catalogue's.
    TestTranslation french({{"Cancel (Alert)", QStringLiteral("Annuler")}});
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    CameraManager &camera = *view.cameraManager();

    ScreenHarness harness;
    harness.engine().addImportPath(QStringLiteral("qrc:/")); // as the application does
    QVERIFY2(harness.load(captureForm, {{QStringLiteral("view"), QVariant::fromValue(&view)}}), qPrintable(harness.error()));
    // The form makes the screen appear.
    QVERIFY(QTest::qWaitFor([&] { return camera.hasVideoOutput(); }, 5000));
    QVERIFY(view.isCameraReady());
    auto *preview = harness.rootObject()->findChild<CameraPreview *>();
    QVERIFY(preview);
    // The camera starts on its own queue: its preview runs once that start has landed.
    QVERIFY(QTest::qWaitFor([&] {
        rig.services.scheduler.advance(std::chrono::milliseconds(100));
        return preview->framesShown() > 0;
    }, 10000));

    // Idle: the large red disc of the record control, no time under it.
    const QImage idle = harness.capture(QStringLiteral("video-capture-idle"));
    const int idleRed = pixelsNear(idle, red, bottomArea);
    QVERIFY2(idleRed > 2500, qPrintable(QString::number(idleRed)));

    // The API key sheet over the screen.
    view.apiKeyTapped();
    const QImage sheet = harness.capture(QStringLiteral("video-capture-api-key"));
    QVERIFY(pixelsNear(sheet, blue) > 3000); // the "Save" button
    QCOMPARE(pixelsNear(sheet, red), 0);     // covers the screen
    // Without a secure store the sheet stays and says why, in red under the field.
    rig.services.credentials.failWrites = true;
    view.setEnteredAPIKey(DevService::userKey);
    view.saveAPIKeyTapped();
    const QImage notKept = harness.capture(QStringLiteral("video-capture-api-key-not-kept"));
    QVERIFY(view.showAPIKeyEntry());
    QVERIFY2(pixelsNear(notKept, red) > 200, qPrintable(QString::number(pixelsNear(notKept, red))));
    rig.services.credentials.failWrites = false;
    view.apiKeySheetCancelTapped();

    // The help pages over the screen.
    view.helpTapped();
    const QImage help = harness.capture(QStringLiteral("video-capture-help"));
    QCOMPARE(pixelsNear(help, red), 0); // covers the screen
    view.helpPageView()->close();
    QVERIFY(!view.showInfo());

    // Recording with half of the ring covered: the disc shrinks, the arc runs, ticks light.
    view.recordTapped();
    QVERIFY(camera.isRecording());
    for (int step = 0; step < 300; ++step) {
        rig.heading = -M_PI * std::min(1.0, step / 200.0);
        rig.services.scheduler.advance(std::chrono::milliseconds(100));
    }
    QCOMPARE(view.elapsedTimeText(), QStringLiteral("0:30"));
    QVERIFY(view.animatedSegments().size() >= 34 && view.animatedSegments().size() <= 38);
    const QImage recording = harness.capture(QStringLiteral("video-capture-recording"));
    const int recordingRed = pixelsNear(recording, red, bottomArea);
    QVERIFY2(recordingRed > 500 && recordingRed < idleRed / 2, qPrintable(QString::number(recordingRed)));
    const int litTicks = pixelsNear(recording, Qt::white, bottomArea.adjusted(0, 0, 0, -120), 30);
    QVERIFY2(litTicks > 300, qPrintable(QString::number(litTicks)));

    // The rest of the turn: every tick lit and the hint above the ring.
    for (int step = 300; step < 500; ++step) {
        rig.heading = -M_PI - M_PI * std::min(1.0, (step - 300) / 150.0);
        rig.services.scheduler.advance(std::chrono::milliseconds(100));
    }
    QVERIFY(view.isCoverageComplete());
    QCOMPARE(view.animatedSegments().size(), 72);
    const QImage covered = harness.capture(QStringLiteral("video-capture-recording-covered"));
    const int allTicks = pixelsNear(covered, Qt::white, bottomArea.adjusted(0, 0, 0, -120), 30);
    QVERIFY2(allTicks > litTicks * 3 / 2, qPrintable(QString::number(allTicks)));
    const int hint = pixelsNear(covered, Qt::white, QRect(0, 440, 390, 120), 30);
    QVERIFY2(hint > 150, qPrintable(QString::number(hint)));

    // The 60th second: the take is accepted.
    rig.services.scheduler.advanceSeconds(10);
    QVERIFY(camera.showPostRecordingAlert());
    QVERIFY(QTest::qWaitFor([&] { return !camera.recordedVideoURL().isEmpty(); }, 20000));
    const QImage complete = harness.capture(QStringLiteral("video-capture-recording-complete"));
    QVERIFY(pixelsNear(complete, blue) > 300); // the two alert buttons
    QVERIFY(textShown(harness.window(), QStringLiteral("Annuler")));

    // The result sheet: upload, modeling, result.
    view.generateModelTapped();
    QVERIFY(view.showUploadingSheet());
    UploadingVideoView *result = view.uploadingView();
    QVERIFY(result);
    const QImage uploading = harness.capture(QStringLiteral("video-result-uploading"));
    const int title = pixelsNear(uploading, Qt::black, QRect(0, 200, 390, 200), 60);
    QVERIFY2(title > 800, qPrintable(QString::number(title))); // the progress view's title
    QVERIFY(!camera.showPostRecordingAlert());

    QVERIFY(QTest::qWaitFor([&] { return camera.uploadCompleted(); }, 30000));
    rig.services.scheduler.advanceSeconds(60);
    QCOMPARE(result->stepText(), QStringLiteral("Generating Mesh\u2026"));
    const QImage modeling = harness.capture(QStringLiteral("video-result-modeling"));
    // The bar is filled to 65 %.
    const int filled = pixelsNear(modeling, blue, QRect(0, 300, 390, 500));
    QVERIFY2(filled > 150, qPrintable(QString::number(filled)));

    QSignalSpy saved(result, &UploadingVideoView::imageFileSaveFinished);
    rig.services.scheduler.advanceSeconds(60);
    QCOMPARE(result->body(), UploadingVideoView::Body::result);
    // Drawing the result saves the image file and loads the code image.
    QVERIFY(saved.wait(10000));
    QVERIFY(QTest::qWaitFor([&] { return result->hasLoadedImage(); }, 10000));
    QVERIFY(codeImageDrawn(harness.window()));
    const QImage shown = harness.capture(QStringLiteral("video-result"));
    const int dark = pixelsNear(shown, Qt::black, QRect(95, 250, 200, 400), 60);
    QVERIFY2(dark > 2000, qPrintable(QString::number(dark))); // the code's modules
    QVERIFY(pixelsNear(shown, blue) > 1500); // "View in AR"

    // The code image's menu, in its order.
    auto *menu = harness.rootObject()->findChild<QObject *>(QStringLiteral("codeMenu"));
    QVERIFY(menu);
    QVERIFY(QMetaObject::invokeMethod(menu, "open"));
    const QImage menuShot = harness.capture(QStringLiteral("video-result-menu"));
    QVERIFY(menu->property("visible").toBool());
    QCOMPARE(menu->property("count").toInt(), 6);
    for (int i = 0; i < 6; ++i) {
        QObject *item = nullptr;
        QVERIFY(QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem *, reinterpret_cast<QQuickItem *&>(item)), Q_ARG(int, i)));
        const QVariantMap expected = result->contextMenuItems().at(i).toMap();
        QCOMPARE(item->property("text").toString(), expected.value(QStringLiteral("title")).toString());
        // Each item draws its symbol at the trailing edge.
        auto *symbol = item->findChild<QQuickItem *>(QStringLiteral("menuSymbol"));
        QVERIFY2(symbol && symbol->isVisible(), qPrintable(expected.value(QStringLiteral("title")).toString()));
        QCOMPARE(symbol->property("name").toString(), expected.value(QStringLiteral("symbol")).toString());
        QVERIFY(!symbol->property("path").toString().isEmpty());
        const QRectF box = symbol->mapRectToScene(symbol->boundingRect());
        QVERIFY2(pixelsNear(menuShot, Qt::black, box.toAlignedRect(), 200) > 10, qPrintable(QString::number(i)));
    }
    QVERIFY(QMetaObject::invokeMethod(menu, "close"));

    // The code image is drawn from what the sheet fetched, not fetched by the drawing.
    auto *codeImage = ScreenHarness::findItem(harness.window(), QStringLiteral("codeImage"));
    QVERIFY(codeImage);
    QCOMPARE(codeImage->property("source").toUrl().scheme(), QStringLiteral("data"));

    // The share sheet's stand-in says what sharing did on this desktop.
    result->shareTapped();
    harness.capture(QStringLiteral("video-result-share"));
    QVERIFY(textShown(harness.window(), QStringLiteral("Your Elomir has been copied to the clipboard.")));
    result->shareSheetClosed();

    // An alert of the sheet over the result.
    result->saveInPhotosTapped();
    QVERIFY(QTest::qWaitFor([&] { return result->hasActiveAlert(); }, 5000));
    const QImage alert = harness.capture(QStringLiteral("video-result-alert"));
    QVERIFY(pixelsNear(alert, QColor("#f2f2f7")) > 10000);
    result->alertOKTapped();

    // The account panel replaces the message and "View in AR".
    result->saveOnElomirMenuTapped();
    const QImage panel = harness.capture(QStringLiteral("video-result-account"));
    QVERIFY(pixelsNear(panel, QColor("#8e8e93")) > 1000); // "Save on Elomir"
    QVERIFY(pixelsNear(panel, blue) < pixelsNear(shown, blue) - 1000);

    // Closing the sheet shows the idle screen again.
    result->topButtonTapped();
    QVERIFY(!view.showUploadingSheet());
    const QImage back = harness.capture(QStringLiteral("video-capture-after-result"));
    QVERIFY(pixelsNear(back, red, bottomArea) > 2500);
}

void TestVideoScreenshots::takeRefused_data()
{
    QTest::addColumn<bool>("cameraAccess");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("name");
    QTest::newRow("no camera access") << false << QStringLiteral("Permissions Required") << QStringLiteral("video-capture-permission");
    QTest::newRow("incomplete coverage") << true << QStringLiteral("Incomplete Coverage") << QStringLiteral("video-capture-incomplete");
}

// The one-button alerts over the idle screen; their "OK" clears them.
void TestVideoScreenshots::takeRefused()
{
    QFETCH(bool, cameraAccess);
    QFETCH(QString, title);
    QFETCH(QString, name);
    // The alert's "OK" is the catalogue's.
    TestTranslation french({{"OK", QStringLiteral("D'accord")}});
    Rig rig(cameraAccess);
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    ScreenHarness harness;
    harness.engine().addImportPath(QStringLiteral("qrc:/"));
    QVERIFY2(harness.load(captureForm, {{QStringLiteral("view"), QVariant::fromValue(&view)}}), qPrintable(harness.error()));
    QVERIFY(QTest::qWaitFor([&] { return view.cameraManager()->hasVideoOutput() || view.showPermissionAlert(); }, 5000));
    if (cameraAccess) {
        view.recordTapped();
        rig.runTake(false);
        QVERIFY(view.showIncompleteCoverageAlert());
    }
    const QImage shot = harness.capture(name);
    QVERIFY(pixelsNear(shot, QColor("#f2f2f7")) > 10000);
    // The alert's title is drawn by a visible Text holding exactly it.
    auto titleShown = [&] { return textShown(harness.window(), title); };
    QVERIFY(titleShown());
    QVERIFY(textShown(harness.window(), QStringLiteral("D'accord")));
    if (cameraAccess)
        view.incompleteCoverageAlertOKTapped();
    else
        view.permissionAlertOKTapped();
    const QImage after = harness.capture(name + QStringLiteral("-closed"));
    QVERIFY(!titleShown());
    QVERIFY(pixelsNear(after, QColor("#f2f2f7")) < pixelsNear(shot, QColor("#f2f2f7")) / 2);
}

// A failed upload and a code image that cannot be shown: each is said, with "Try again",
// and trying again gets to the code.
void TestVideoScreenshots::resultFailuresKeepTheTake()
{
    Rig rig;
    QVERIFY(rig.startWithPeer());
    QImage code(210, 210, QImage::Format_RGB32);
    code.fill(Qt::white);
    for (int y = 0; y < 210; ++y)
        for (int x = 0; x < 210; ++x)
            if ((x / 30 + y / 30) % 2)
                code.setPixel(x, y, qRgb(0, 0, 0));
    QByteArray codePng;
    QBuffer buffer(&codePng);
    buffer.open(QIODevice::WriteOnly);
    code.save(&buffer, "PNG");
    bool networkDown = true;
    bool imageBroken = true;
    const QByteArray address = (rig.peer.baseUrl().toString() + QStringLiteral("code1/ar?default=1&size=1000")).toUtf8();
    rig.peer.answer = [&](const RecordingPeer::Request &request) {
        if (request.chunkIndex >= 0)
            return networkDown ? RecordingPeer::drop() : RecordingPeer::reply(address);
        if (imageBroken)
            return RecordingPeer::reply("<html><body>Elomir</body></html>");
        RecordingPeer::Answer answer = RecordingPeer::reply(codePng);
        answer.contentType = "image/png";
        return answer;
    };
    VideoCaptureView &view = *rig.view;
    CameraManager &camera = *view.cameraManager();
    ScreenHarness harness;
    harness.engine().addImportPath(QStringLiteral("qrc:/"));
    QVERIFY2(harness.load(captureForm, {{QStringLiteral("view"), QVariant::fromValue(&view)}}), qPrintable(harness.error()));
    QVERIFY(QTest::qWaitFor([&] { return camera.hasVideoOutput(); }, 5000));
    rig.recordAcceptedTake();
    const QString take = camera.recordedVideoURL().toLocalFile();
    view.generateModelTapped();
    UploadingVideoView *result = view.uploadingView();
    QVERIFY(QTest::qWaitFor([&] { return result->hasActiveAlert(); }, 30000));

    // The upload failed: both buttons drawn, the take kept.
    harness.capture(QStringLiteral("video-result-upload-failed"));
    QVERIFY(textShown(harness.window(), result->alertMessage()));
    QVERIFY(textShown(harness.window(), QStringLiteral("Try again")));
    QVERIFY(!textShown(harness.window(), QStringLiteral("OK")));
    QVERIFY(QFile::exists(take));

    networkDown = false;
    result->alertTryAgainTapped();
    QVERIFY(QTest::qWaitFor([&] { return camera.uploadCompleted(); }, 30000));
    QSignalSpy fetched(result, &UploadingVideoView::imageFileSaveFinished);
    rig.services.scheduler.advanceSeconds(120);
    QCOMPARE(result->body(), UploadingVideoView::Body::result);
    QVERIFY(fetched.wait(10000));

    // The code image is an HTML page: the sheet says so where the code would be.
    const QImage broken = harness.capture(QStringLiteral("video-result-code-not-loaded"));
    QVERIFY(textShown(harness.window(), QStringLiteral("Your Elomir could not be loaded.")));
    auto *retry = ScreenHarness::findItem(harness.window(), QStringLiteral("retryButton"));
    QVERIFY(retry && retry->isVisible());
    QCOMPARE(pixelsNear(broken, Qt::black, QRect(95, 250, 200, 400), 60) < 2000, true);

    imageBroken = false;
    QVERIFY(QMetaObject::invokeMethod(retry, "clicked"));
    QVERIFY(fetched.wait(10000));
    QVERIFY(codeImageDrawn(harness.window()));
    const QImage shown = harness.capture(QStringLiteral("video-result-code-loaded-again"));
    QVERIFY(!textShown(harness.window(), QStringLiteral("Your Elomir could not be loaded.")));
    const int dark = pixelsNear(shown, Qt::black, QRect(95, 250, 200, 400), 60);
    QVERIFY2(dark > 5000, qPrintable(QString::number(dark))); // the checkered code
}

void TestVideoScreenshots::shortWindowsKeepTheScreenApart_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("small window") << QSize(390, 320);
    QTest::newRow("phone landscape") << QSize(844, 390);
    QTest::newRow("tall") << QSize(390, 844);
}

// Idle and during a take, down to 320 points of height: nothing the user reads or taps
// overlaps anything else, and all of it lies inside the window.
void TestVideoScreenshots::shortWindowsKeepTheScreenApart()
{
    QFETCH(QSize, size);
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    ScreenHarness harness;
    harness.engine().addImportPath(QStringLiteral("qrc:/"));
    QVERIFY2(harness.load(captureForm, {{QStringLiteral("view"), QVariant::fromValue(&view)}}, size), qPrintable(harness.error()));
    QVERIFY(QTest::qWaitFor([&] { return view.cameraManager()->hasVideoOutput(); }, 5000));
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QRectF window(QPointF(0, 0), QSizeF(size));
    auto rectOf = [&](const char *name) {
        QQuickItem *item = ScreenHarness::findItemNamed(harness.window(), QString::fromLatin1(name));
        return item && item->isVisible() ? item->mapRectToScene(item->boundingRect()) : QRectF();
    };
    auto apart = [&](const QStringList &names) {
        for (int i = 0; i < names.size(); ++i) {
            const QRectF a = rectOf(qPrintable(names[i]));
            if (a.isEmpty() || !window.contains(a))
                return names[i] + " missing or outside the window";
            for (int j = i + 1; j < names.size(); ++j)
                if (a.intersects(rectOf(qPrintable(names[j]))))
                    return names[i] + " meets " + names[j];
        }
        return QString();
    };

    harness.capture(QStringLiteral("video-capture-idle-%1").arg(tag));
    QString fault = apart({"idleRow", "idleGuide", "recordControl"});
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    // Late in a full turn: the hint above the ring shows too.
    view.recordTapped();
    rig.runTake(true, 50);
    QVERIFY(view.isCoverageComplete());
    harness.capture(QStringLiteral("video-capture-recording-%1").arg(tag));
    fault = apart({"takeInstruction", "coverageRing", "recordControl", "elapsedTime", "cancelTake"});
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // Top to bottom: instruction, ring, control.
    QVERIFY(rectOf("takeInstruction").bottom() <= rectOf("coverageRing").top());
    QVERIFY(rectOf("coverageRing").bottom() <= rectOf("recordControl").top());
}

QTEST_MAIN(TestVideoScreenshots)
#include "tst_video_screenshots.moc"
