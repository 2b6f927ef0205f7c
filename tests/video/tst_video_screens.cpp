#include "ChunkUploader.h"
#include "PercentText.h"
#include "ResultTexts.h"
#include "VideoRig.h"

#include <QBuffer>
#include <QDir>
#include <QSignalSpy>
#include <QtTest>

class TestVideoScreens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installTestLocalization(); }
    void fullTakeToSavedElomir();
    void incompleteCoverageDiscardsTake();
    void cancelDuringTake();
    void permissionDenied();
    void takeThatWasNeverWritten_data();
    void takeThatWasNeverWritten();
    void refusalClosesSheet();
    void resetBeforeImageFileSaved();
    void secondTakeIsUploadedAfresh_data();
    void secondTakeIsUploadedAfresh();
    void secondTakeWhileTheFirstIsKept();
    void uploadFailureKeepsTheTake_data();
    void uploadFailureKeepsTheTake();
    void noCodeAddress_data();
    void noCodeAddress();
    void percentFollowsTheLocale_data();
    void percentFollowsTheLocale();
    void credentialStoreFailure();
    void hostileResultReplies();
    void apiKeySheet();
    void helpSheet();
    void generateBeforeTheTakeIsWritten();
    void leavingDuringTakeStopsSession();
};

// The whole way through without a fault: take, upload, processing, result, code image, Photos,
// sharing, account and reset. The order matters, since later checks read state that earlier steps
// left, such as the stored key and the last opened address.
void TestVideoScreens::fullTakeToSavedElomir()
{
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    CameraManager &camera = *view.cameraManager();
    rig.appear();
    QCOMPARE(rig.services.device->appRatingRequests(), 1);
    QVERIFY(view.isCameraReady());
    QVERIFY(!view.showPermissionAlert());

    view.recordTapped();
    QVERIFY(camera.isRecording());
    QCOMPARE(rig.services.device->hapticImpacts(), 1);
    // A tap during the take only fires the haptic.
    rig.services.scheduler.advanceSeconds(1);
    view.recordTapped();
    QVERIFY(camera.isRecording());
    QCOMPARE(view.recordingTime(), 1);
    QCOMPARE(rig.services.device->hapticImpacts(), 2);

    // The walk round the object: the tracker fills the ring, the ticks follow 0.1 s later.
    rig.runTake(true, 40);
    QVERIFY(view.isCoverageComplete());
    QCOMPARE(view.animatedSegments().size(), 72);
    // 1 s before the second tap, 40 s of turning and 18 s without turning make 59 s, one second
    // short of the limit, so the take must still be running.
    rig.runTake(false, 18);
    QCOMPARE(view.elapsedTimeText(), QStringLiteral("0:59"));
    QCOMPARE(view.arcFraction(), 59 / 60.0);
    QVERIFY(camera.isRecording());
    rig.services.scheduler.advanceSeconds(1);

    // 60 s: the take stops, the coverage is accepted and the alert comes up.
    QVERIFY(!camera.isRecording());
    QVERIFY(!view.isTimerRunning());
    // The counter and the ring go back to empty at the limit, ready for another take, while the
    // alert carries the outcome.
    QCOMPARE(view.recordingTime(), 0);
    QVERIFY(view.animatedSegments().isEmpty());
    QVERIFY(camera.showPostRecordingAlert());
    // The file is finished in real time and not on the scheduler, so its address arrives after the
    // alert.
    QVERIFY(QTest::qWaitFor([&] { return !camera.recordedVideoURL().isEmpty(); }, 20000));
    QCOMPARE(VideoCaptureView::postRecordingAlertTitle(), QStringLiteral("Video Recording Complete"));
    QCOMPARE(VideoCaptureView::generateModelButtonTitle(), QStringLiteral("Generate the 3D Model"));

    view.generateModelTapped();
    QVERIFY(view.showUploadingSheet());
    UploadingVideoView *sheet = view.uploadingView();
    QVERIFY(sheet);
    // The device is kept awake while the sheet is up; the last check of this test shows that
    // closing the sheet ends it.
    QVERIFY(rig.services.device->isIdleTimerDisabled());
    QCOMPARE(sheet->body(), UploadingVideoView::Body::progress);
    QCOMPARE(sheet->statusText(), QStringLiteral("Uploading Video\u2026"));
    QCOMPARE(sheet->stepText(), QStringLiteral("Uploading\u2026"));
    QCOMPARE(sheet->topButtonTitle(), QStringLiteral("Cancel"));
    QCOMPARE(sheet->remainingTimeText(), QStringLiteral("Keep app running while processing. Estimated time remaining: 03:00"));

    // The scheduler stands still during the upload, and processing counts from the upload's end:
    // 30% now, 65% after 60 s, which is halfway from 30 to 100, and the result after 120 s.
    QVERIFY(QTest::qWaitFor([&] { return camera.uploadCompleted(); }, 30000));
    QCOMPARE(sheet->statusText(), QStringLiteral("3D Modeling\u2026"));
    QCOMPARE(sheet->percentText(), QStringLiteral("30%"));
    QCOMPARE(sheet->stepText(), QStringLiteral("Pre-Processing\u2026"));
    rig.services.scheduler.advanceSeconds(60);
    QCOMPARE(sheet->stepText(), QStringLiteral("Generating Mesh\u2026"));
    QCOMPARE(sheet->percentText(), QStringLiteral("65%"));
    rig.services.scheduler.advanceSeconds(60);
    QCOMPARE(sheet->body(), UploadingVideoView::Body::result);
    QCOMPARE(sheet->topButtonTitle(), QStringLiteral("Reset"));
    QCOMPARE(sheet->generatedMessage(), QStringLiteral("Your Elomir has been successfully generated. Tap it to access customization options."));

    const QString imageAddress = camera.imageURL().toString();
    const QString base = rig.service.baseUrl().toString();
    // The code is what lies between the base and the fixed ending: base, "code1" and the ending
    // give "code1". Both ends are checked first, because mid() and chopped() cut by length,
    // whatever the text is.
    QVERIFY(imageAddress.startsWith(base) && imageAddress.endsWith(QStringLiteral("/ar?default=1&size=1000")));
    const QString code = imageAddress.mid(base.size()).chopped(QStringLiteral("/ar?default=1&size=1000").size());
    QCOMPARE(sheet->viewInARURL(), std::optional<QUrl>(QUrl(base + code)));
    sheet->viewInARTapped();
    QCOMPARE(rig.services.device->openedUrls().last(), QUrl(base + code));

    // The result view fetches the code image once: it is shown, saved as a file and kept
    // for Photos and sharing.
    QVERIFY(!sheet->hasLoadedImage());
    QSignalSpy saved(sheet, &UploadingVideoView::imageFileSaveFinished);
    sheet->resultViewAppeared();
    QVERIFY(saved.wait(10000));
    QVERIFY(sheet->hasLoadedImage());
    // The view gets the picture as inline PNG data, although the file on disk is a JPEG.
    QVERIFY(sheet->loadedImageSource().toString().startsWith(QStringLiteral("data:image/png;base64,")));
    QVERIFY(sheet->codeImageError().isEmpty());
    const QDir documents(QDir(rig.services.userDocumentsPath()).filePath(QStringLiteral("Elomir")));
    const QStringList files = documents.entryList({QStringLiteral("Elomir-*.jpg")}, QDir::Files);
    QCOMPARE(files.size(), 1);
    // left(16) keeps "Elomir-", eight date digits and a dash, 7 + 8 + 1 characters. So the date is
    // compared with the scheduler's clock, while the time of day is taken from the file name
    // itself and only its form is checked, by the pattern below.
    QCOMPARE(files.first(), UploadingVideoView::fileNameForSavedImage(rig.services.scheduler.now().toLocalTime()).left(16) + files.first().mid(16));
    QVERIFY(QRegularExpression(QStringLiteral("^Elomir-\\d{8}-\\d{6}\\.jpg$")).match(files.first()).hasMatch());
    QVERIFY(rig.services.console.anyContains(QStringLiteral("Image saved at: file://")));
    QImage fromFile(documents.filePath(files.first()));
    QVERIFY(!fromFile.isNull());

    sheet->saveInPhotosTapped();
    QVERIFY(QTest::qWaitFor([&] { return sheet->hasActiveAlert(); }, 5000));
    QCOMPARE(sheet->alertTitle(), QStringLiteral("Elomir"));
    QCOMPARE(sheet->alertMessage(), QStringLiteral("Your Elomir has been saved successfully in your Photos library."));
    // Dismissed here because the later wait for the account save polls the same flag and would
    // return at once on an old alert.
    sheet->alertOKTapped();
    QVERIFY(!sheet->hasActiveAlert());

    sheet->openPage(int(CustomisationPage::scaleModel));
    QVERIFY(sheet->isWebViewPresented());
    // The page address is made of the service's base, the page's script and the bare code, without
    // the "/ar" ending.
    QCOMPARE(sheet->webViewModel()->url(), QUrl(base + QStringLiteral("apis/scale3dmodel.php?id=") + code));
    sheet->shareTapped();
    QCOMPARE(rig.services.device->shares().size(), 1);
    // The desktop has no share sheet: the stand-in says what was done instead.
    QVERIFY(sheet->isSharing());
    QCOMPARE(sheet->shareMessage(), QStringLiteral("Your Elomir has been copied to the clipboard."));
    sheet->shareSheetClosed();

    // Save to the account with the user's key typed into the panel.
    QCOMPARE(sheet->contextMenuItems().at(1).toMap().value(QStringLiteral("title")).toString(), QStringLiteral("Save on Elomir"));
    sheet->saveOnElomirMenuTapped();
    QVERIFY(sheet->isTextFieldVisible());
    sheet->setAccountAPIKey(DevService::userKey);
    // The key is in the store as soon as the field holds it, before the save is tapped.
    QCOMPARE(rig.client->storedAPIKey(), DevService::userKey);
    sheet->saveOnElomirTapped();
    QVERIFY(QTest::qWaitFor([&] { return sheet->hasActiveAlert(); }, 10000));
    QCOMPARE(sheet->alertMessage(), QStringLiteral("Elomir successfully saved on your account."));
    QVERIFY(rig.services.console.anyContains(QStringLiteral("API Response: OK")));
    QCOMPARE(sheet->contextMenuItems().at(1).toMap().value(QStringLiteral("title")).toString(), QStringLiteral("Edit your API key"));
    sheet->alertOKTapped();

    // "Reset" drops the take and closes the sheet.
    sheet->topButtonTapped();
    QVERIFY(!view.showUploadingSheet());
    QVERIFY(camera.recordedVideoURL().isEmpty());
    QVERIFY(!rig.services.device->isIdleTimerDisabled());
}

void TestVideoScreens::incompleteCoverageDiscardsTake()
{
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    rig.appear();
    view.recordTapped();
    // Almost round: a quarter turn is missing.
    for (int step = 0; step < 600; ++step) {
        // 600 steps of 100 ms are the 60 s. The heading turns 0.9 degrees a step for 300 steps, to
        // 270 degrees clockwise, and min() holds it there for the rest, so about 54 of the 72
        // segments are marked.
        rig.heading = -1.5 * M_PI * std::min(1.0, step / 300.0);
        rig.services.scheduler.advance(std::chrono::milliseconds(100));
    }
    QVERIFY(view.showIncompleteCoverageAlert());
    QCOMPARE(VideoCaptureView::incompleteCoverageAlertTitle(), QStringLiteral("Incomplete Coverage"));
    QVERIFY(!view.cameraManager()->isRecording());
    // The discarded take leaves no coverage behind, neither in the tracker nor in the ring, so the
    // next one starts from empty.
    QVERIFY(view.motionTracker()->visitedSegments().isEmpty());
    QVERIFY(view.animatedSegments().isEmpty());
    // The take ends but is never published.
    QVERIFY(QTest::qWaitFor([&] { return QDir(rig.tmp).entryList({QStringLiteral("*.mov")}).size() == 1; }, 10000));
    // The file being there does not show that publishing was skipped. This wait runs the event
    // loop a little longer, so that a late publication would be caught by the checks below.
    QTest::qWait(200);
    QVERIFY(view.cameraManager()->recordedVideoURL().isEmpty());
    QVERIFY(!view.cameraManager()->showPostRecordingAlert());
    view.incompleteCoverageAlertOKTapped();
    QVERIFY(!view.showIncompleteCoverageAlert());
}

// Cancelling is not the same as running out of time: the timer, the recording and the coverage are
// dropped at once, and neither the alert for an accepted take nor the one for an incomplete take
// may follow.
void TestVideoScreens::cancelDuringTake()
{
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    rig.appear();
    view.recordTapped();
    rig.runTake(true, 10);
    QVERIFY(!view.animatedSegments().isEmpty());
    view.cancelTapped();
    QVERIFY(!view.isTimerRunning());
    QVERIFY(!view.cameraManager()->isRecording());
    QCOMPARE(view.recordingTime(), 0);
    QVERIFY(view.animatedSegments().isEmpty());
    QVERIFY(view.motionTracker()->visitedSegments().isEmpty());
    // 61 s carries the clock past the point where the 60 s limit would have fallen, and the 300 ms
    // of real time let the file's writer report. A timer left running or a late file would show up
    // in the checks below.
    rig.services.scheduler.advanceSeconds(61);
    QTest::qWait(300);
    QVERIFY(!view.showIncompleteCoverageAlert());
    QVERIFY(!view.cameraManager()->showPostRecordingAlert());
    QVERIFY(view.cameraManager()->recordedVideoURL().isEmpty());
}

void TestVideoScreens::permissionDenied()
{
    Rig rig(false);
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    rig.appear();
    QVERIFY(view.showPermissionAlert());
    QCOMPARE(VideoCaptureView::permissionAlertMessage(), QStringLiteral("Please enable camera access in Settings."));
    // The take runs on the timer and the tracker only; no file is made.
    view.recordTapped();
    QVERIFY(!view.cameraManager()->isRecording());
    QVERIFY(view.isTimerRunning());
    rig.runTake(false);
    QVERIFY(view.showIncompleteCoverageAlert());
    QVERIFY(QDir(rig.tmp).entryList({QStringLiteral("*.mov")}).isEmpty());

    // A fully turned take without camera made no file: no "Video Recording Complete" (its
    // "Generate" would wait for ever), the user is told instead.
    view.incompleteCoverageAlertOKTapped();
    view.recordTapped();
    rig.runTake(true);
    QVERIFY(!view.cameraManager()->showPostRecordingAlert());
    QVERIFY(view.showRecordingFailedAlert());
    QVERIFY(view.recordingFailedAlertMessage().contains(QStringLiteral("camera access")));
    QVERIFY(view.animatedSegments().isEmpty());
    view.recordingFailedAlertOKTapped();
    QVERIFY(!view.showRecordingFailedAlert());
    QVERIFY(!view.uploadingView());
}

// The platform fails to write the second take while the first is kept (its alert was
// cancelled): the take is not called complete, and nothing sends the first one in its
// place, whether "Generate" was tapped before the failure arrived or not.
void TestVideoScreens::takeThatWasNeverWritten_data()
{
    QTest::addColumn<bool>("generateWhileFinishing");
    QTest::newRow("alert up") << false;
    QTest::newRow("sheet waiting") << true;
}

void TestVideoScreens::takeThatWasNeverWritten()
{
    QFETCH(bool, generateWhileFinishing);
    Rig rig;
    QVERIFY(rig.startWithPeer());
    VideoCaptureView &view = *rig.view;
    CameraManager &camera = *view.cameraManager();
    rig.appear();
    rig.recordAcceptedTake();
    const QUrl first = camera.recordedVideoURL();
    view.postRecordingCancelTapped();

    // The take's folder is gone: the movie cannot be opened, as a full disk would do.
    QVERIFY(QDir(rig.tmp).removeRecursively());
    view.recordTapped();
    rig.runTake(true);
    QVERIFY(camera.isFinishingTake());
    QCOMPARE(camera.recordedVideoURL(), first);
    if (generateWhileFinishing)
        view.generateModelTapped();
    QVERIFY(QTest::qWaitFor([&] { return !camera.isFinishingTake(); }, 20000));
    QVERIFY(rig.services.console.anyContains(QStringLiteral("Recording error: ")));

    QVERIFY(!camera.showPostRecordingAlert());
    QVERIFY(camera.recordedVideoURL().isEmpty());
    QVERIFY(!camera.isUploadStarted());
    QVERIFY(rig.peer.requests.isEmpty());
    if (generateWhileFinishing) {
        UploadingVideoView *sheet = view.uploadingView();
        QVERIFY(sheet->hasActiveAlert());
        QCOMPARE(sheet->alertTitle(), VideoCaptureView::recordingFailedAlertTitle());
        QVERIFY(sheet->alertMessage().startsWith(QStringLiteral("The video could not be recorded.")));
        sheet->alertOKTapped();
        QVERIFY(!view.showUploadingSheet());
    } else {
        QVERIFY(view.showRecordingFailedAlert());
        QVERIFY(view.recordingFailedAlertMessage().startsWith(QStringLiteral("The video could not be recorded.")));
        QVERIFY(!view.showUploadingSheet());
    }
    // The next take records and is published as usual.
    QVERIFY(QDir().mkpath(rig.tmp));
    view.recordingFailedAlertOKTapped();
    rig.recordAcceptedTake();
    QVERIFY(camera.showPostRecordingAlert());
    QVERIFY(camera.recordingFailure().isEmpty());
}

// A refusal by the service is final, unlike a broken connection: the take's file is deleted and
// the alert's OK closes the sheet, with no second try offered.
void TestVideoScreens::refusalClosesSheet()
{
    Rig rig;
    QVERIFY(rig.start({QStringLiteral("--fault"), QStringLiteral("chunk:*:noslot")}));
    VideoCaptureView &view = *rig.view;
    rig.appear();
    view.recordTapped();
    rig.runTake(true);
    QVERIFY(QTest::qWaitFor([&] { return !view.cameraManager()->recordedVideoURL().isEmpty(); }, 20000));
    // Kept before the upload, because the check after the refusal needs the path of a file that is
    // gone by then.
    const QString take = view.cameraManager()->recordedVideoURL().toLocalFile();
    view.generateModelTapped();
    UploadingVideoView *sheet = view.uploadingView();
    QVERIFY(QTest::qWaitFor([&] { return sheet->hasActiveAlert(); }, 20000));
    QCOMPARE(sheet->alertTitle(), QStringLiteral("Error"));
    QVERIFY(!sheet->alertMessage().isEmpty());
    QVERIFY(!QFile::exists(take));
    QCOMPARE(sheet->body(), UploadingVideoView::Body::progress);
    sheet->alertOKTapped();
    QVERIFY(!view.showUploadingSheet());
}

// Covers a download that outlives its take. The save still reports that it finished, so nobody
// waits for it in vain, but the sheet asks once to be dismissed and no JPEG is written.
void TestVideoScreens::resetBeforeImageFileSaved()
{
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    rig.appear();
    view.recordTapped();
    rig.runTake(true);
    QVERIFY(QTest::qWaitFor([&] { return !view.cameraManager()->recordedVideoURL().isEmpty(); }, 20000));
    view.generateModelTapped();
    QVERIFY(QTest::qWaitFor([&] { return view.cameraManager()->uploadCompleted(); }, 20000));
    // Moves the processing clock its whole 120 s in one go to reach the result. The image fetch is
    // a separate step, begun by resultViewAppeared() below.
    rig.services.scheduler.advanceSeconds(120);
    UploadingVideoView *sheet = view.uploadingView();
    QCOMPARE(sheet->body(), UploadingVideoView::Body::result);
    // Both spies are attached before the fetch, so the dismissal is counted wherever it falls
    // between the discard and the end of the save.
    QSignalSpy finished(sheet, &UploadingVideoView::imageFileSaveFinished);
    QSignalSpy dismissed(sheet, &UploadingVideoView::dismissRequested);
    sheet->resultViewAppeared();
    // The take is discarded while the image downloads (as "Reset" does).
    view.cameraManager()->discardRecording();
    QVERIFY(finished.wait(10000));
    QCOMPARE(dismissed.count(), 1);
    QVERIFY(QDir(QDir(rig.services.userDocumentsPath()).filePath(QStringLiteral("Elomir"))).entryList({QStringLiteral("*.jpg")}).isEmpty());
}

// A second accepted take on the same screen is a new upload with its own outcome, not
// the first take's result (or the first refusal's flag) again.
void TestVideoScreens::secondTakeIsUploadedAfresh_data()
{
    QTest::addColumn<bool>("refused");
    QTest::newRow("accepted") << false;
    QTest::newRow("refused") << true;
}

void TestVideoScreens::secondTakeIsUploadedAfresh()
{
    QFETCH(bool, refused);
    Rig rig;
    // The refused row starts the service with a chunk fault, the accepted row without options. The
    // same service then serves both takes of the loop.
    QVERIFY(rig.start(refused ? QStringList{QStringLiteral("--fault"), QStringLiteral("chunk:*:noslot")} : QStringList{}));
    VideoCaptureView &view = *rig.view;
    CameraManager &camera = *view.cameraManager();
    rig.appear();
    QStringList imageAddresses;
    for (int take = 0; take < 2; ++take) {
        rig.recordAcceptedTake();
        // A QVERIFY that fails inside a helper returns only from the helper, so the test has to
        // ask for the failure and stop on its own.
        if (QTest::currentTestFailed())
            return;
        // Both rounds have to raise the alert and close the sheet. No image address is collected
        // on this path, which is why the comparison at the end is left to the accepted row.
        if (refused) {
            view.generateModelTapped();
            UploadingVideoView *sheet = view.uploadingView();
            QVERIFY2(QTest::qWaitFor([&] { return sheet->hasActiveAlert(); }, 20000), qPrintable(QString::number(take)));
            QCOMPARE(sheet->alertTitle(), QStringLiteral("Error"));
            sheet->alertOKTapped();
            QVERIFY(!view.showUploadingSheet());
            continue;
        }
        // Counted before and after, so the check fits both rounds: exactly one new line means that
        // this take was sent once, and not skipped because the first one had already completed.
        const int sentBefore = rig.services.console.lines().count(QStringLiteral("\u2705 Upload complete."));
        rig.generateToResult();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(rig.services.console.lines().count(QStringLiteral("\u2705 Upload complete.")), sentBefore + 1);
        QCOMPARE(view.uploadingView()->body(), UploadingVideoView::Body::result);
        imageAddresses << camera.imageURL().toString();
        view.uploadingView()->topButtonTapped();
    }
    // Two uploads give two codes. Equal addresses would mean that the first take's result was
    // shown again.
    if (!refused)
        QVERIFY2(imageAddresses.at(0) != imageAddresses.at(1), qPrintable(imageAddresses.join(QLatin1Char(' '))));
}

// Take 1 kept (the alert's "Cancel"), take 2 recorded, and "Generate the 3D Model"
// tapped while take 2's file is still being written: take 2 is uploaded, and only it.
void TestVideoScreens::secondTakeWhileTheFirstIsKept()
{
    Rig rig;
    QVERIFY(rig.startWithPeer());
    const QByteArray address = (rig.peer.baseUrl().toString() + QStringLiteral("code1/ar?default=1&size=1000")).toUtf8();
    // The peer gives the same code address to whatever it receives; what matters here is what it
    // records.
    rig.peer.answer = [&](const RecordingPeer::Request &) { return RecordingPeer::reply(address); };
    VideoCaptureView &view = *rig.view;
    CameraManager &camera = *view.cameraManager();
    rig.appear();
    rig.recordAcceptedTake();
    const QUrl first = camera.recordedVideoURL();
    // Declining the alert leaves take 1's address in place, so while take 2 is being written the
    // camera still names a finished file, but the wrong one to send.
    view.postRecordingCancelTapped();

    view.recordTapped();
    rig.runTake(true);
    QVERIFY(camera.showPostRecordingAlert());
    QVERIFY(camera.isFinishingTake());
    QCOMPARE(camera.recordedVideoURL(), first);
    // outputURL() already names the file being written, so the path can be kept now for the
    // comparisons after the upload.
    const QString second = camera.outputURL().toLocalFile();
    view.generateModelTapped();
    UploadingVideoView *sheet = view.uploadingView();
    // Nothing is sent while the take is being finished: the file named is still take 1.
    QVERIFY(!camera.isUploadStarted());
    QCOMPARE(camera.uploader().activeUploads(), 0);
    QVERIFY(QTest::qWaitFor([&] { return camera.uploadCompleted(); }, 30000));
    QCOMPARE(camera.recordedVideoURL(), QUrl::fromLocalFile(second));
    // Without this check the loop below would pass on an empty list.
    QVERIFY(!rig.peer.requests.isEmpty());
    // The form carries the file name percent-encoded, so the expected name goes through the same
    // function.
    const QByteArray secondName = ChunkUploader::percentEncodedFileName(QFileInfo(second).fileName()).toUtf8();
    for (const RecordingPeer::Request &request : rig.peer.requests)
        QCOMPARE(request.fields.value("fileName"), secondName);
    // The chunks put together again have to equal take 2's file. The name alone would not show
    // whose bytes were sent.
    QCOMPARE(rig.peer.reassembled(), Rig::fileContents(second));
    rig.services.scheduler.advanceSeconds(120);
    QCOMPARE(sheet->body(), UploadingVideoView::Body::result);
}

// Every chunk's connection is closed by the peer: the sheet says the upload failed and
// keeps the take; "Try again" sends it once the network is back, "Cancel" drops it.
void TestVideoScreens::uploadFailureKeepsTheTake_data()
{
    QTest::addColumn<bool>("tryAgain");
    QTest::newRow("try again") << true;
    QTest::newRow("cancel") << false;
}

void TestVideoScreens::uploadFailureKeepsTheTake()
{
    QFETCH(bool, tryAgain);
    Rig rig;
    QVERIFY(rig.startWithPeer());
    bool networkDown = true;
    const QByteArray address = (rig.peer.baseUrl().toString() + QStringLiteral("code1/ar?default=1&size=1000")).toUtf8();
    // networkDown is captured by reference, so clearing it later changes the peer's behaviour in
    // the middle of the test. Only requests with a chunk index are dropped; others are answered
    // even while the flag is set.
    rig.peer.answer = [&](const RecordingPeer::Request &request) {
        return request.chunkIndex >= 0 && networkDown ? RecordingPeer::drop() : RecordingPeer::reply(address);
    };
    VideoCaptureView &view = *rig.view;
    rig.appear();
    rig.recordAcceptedTake();
    const QString take = view.cameraManager()->recordedVideoURL().toLocalFile();
    view.generateModelTapped();
    UploadingVideoView *sheet = view.uploadingView();
    QVERIFY(QTest::qWaitFor([&] { return sheet->hasActiveAlert(); }, 30000));
    QCOMPARE(sheet->alertTitle(), QStringLiteral("Error"));
    QCOMPARE(sheet->alertMessage(), QStringLiteral("The upload of your video failed. Please check your internet connection and try again."));
    QCOMPARE(sheet->alertActionTitle(), QStringLiteral("Try again"));
    QVERIFY(!rig.services.console.contains(QStringLiteral("\u2705 Upload complete.")));
    // 130 s is more than the 120 s of processing. Had that clock started despite the failure, the
    // sheet would now show a result.
    rig.services.scheduler.advanceSeconds(130);
    QCOMPARE(sheet->statusText(), QStringLiteral("Uploading Video\u2026"));
    QCOMPARE(sheet->body(), UploadingVideoView::Body::progress);
    QVERIFY(QFile::exists(take));

    // The alert by itself leaves the file alone, as checked above; it is giving up that deletes
    // it.
    if (!tryAgain) {
        sheet->alertCancelTapped();
        QVERIFY(!view.showUploadingSheet());
        QVERIFY(!QFile::exists(take));
        return;
    }
    networkDown = false;
    sheet->alertTryAgainTapped();
    // The retry takes the alert down at once, before a reply has come.
    QVERIFY(!sheet->hasActiveAlert());
    QVERIFY(QTest::qWaitFor([&] { return view.cameraManager()->uploadCompleted(); }, 30000));
    // The retried chunks have to add up to the same file, with none left out because an earlier
    // attempt had counted it as sent.
    QCOMPARE(rig.peer.reassembled(), Rig::fileContents(take));
    rig.services.scheduler.advanceSeconds(120);
    QCOMPARE(sheet->body(), UploadingVideoView::Body::result);
    QVERIFY(view.showUploadingSheet());
}

// Every chunk is delivered but no reply is the address of a code on the service (a
// look-alike address is refused): the sheet says so at once and keeps the take, and
// "Try again" sends the take again.
void TestVideoScreens::noCodeAddress_data()
{
    QTest::addColumn<QString>("reply"); // %1: the peer's base address without its "http://"
    // What stands before the @ in an address is user information, so this one begins with the
    // peer's host and port but leads to other-host. Comparing just that beginning as text would
    // take it for the peer's own.
    QTest::newRow("look-alike address") << QStringLiteral("http://%1@other-host/code1/ar?default=1&size=1000");
    QTest::newRow("no address") << QStringLiteral("OK");
}

void TestVideoScreens::noCodeAddress()
{
    QFETCH(QString, reply);
    Rig rig;
    QVERIFY(rig.startWithPeer());
    const QString base = rig.peer.baseUrl().toString();
    QByteArray answer = reply.arg(base.mid(7).chopped(1)).toUtf8();
    rig.peer.answer = [&](const RecordingPeer::Request &) { return RecordingPeer::reply(answer); };
    VideoCaptureView &view = *rig.view;
    CameraManager &camera = *view.cameraManager();
    rig.appear();
    rig.recordAcceptedTake();
    const QString take = camera.recordedVideoURL().toLocalFile();
    view.generateModelTapped();
    UploadingVideoView *sheet = view.uploadingView();
    // uploadCompleted() tells that the chunks were delivered, not that the answer was usable: the
    // image address is still empty. The alert is up without the scheduler being moved, so it does
    // not wait for the processing time.
    QVERIFY(QTest::qWaitFor([&] { return camera.uploadCompleted(); }, 30000));
    QVERIFY(camera.imageURL().isEmpty());
    QVERIFY(sheet->hasActiveAlert());
    QCOMPARE(sheet->alertTitle(), QStringLiteral("Error"));
    QCOMPARE(sheet->alertMessage(), QStringLiteral("The service's answer is not the address of an Elomir. Please try again."));
    QCOMPARE(sheet->alertActionTitle(), QStringLiteral("Try again"));
    QVERIFY(QFile::exists(take));

    // The peer's lambda holds answer by reference, so this changes the replies for the retry.
    answer = (base + QStringLiteral("code1/ar?default=1&size=1000")).toUtf8();
    const int sent = int(rig.peer.requests.size());
    sheet->alertTryAgainTapped();
    QVERIFY(!sheet->hasActiveAlert());
    QVERIFY(QTest::qWaitFor([&] { return !camera.imageURL().isEmpty(); }, 30000));
    // More requests than before show that the take went out again, and that the first reply was
    // not simply read once more.
    QVERIFY(rig.peer.requests.size() > sent);
    rig.services.scheduler.advanceSeconds(120);
    QCOMPARE(sheet->body(), UploadingVideoView::Body::result);
    QVERIFY(!sheet->hasActiveAlert());
}

// The percentage is written as the locale writes one.
void TestVideoScreens::percentFollowsTheLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");
    QTest::newRow("English") << QStringLiteral("en_US") << QStringLiteral("1%");
    // French expects a no-break space before the sign, and Turkish puts the sign first, so
    // appending "%" to the number would fail both rows.
    QTest::newRow("French") << QStringLiteral("fr_FR") << QStringLiteral("1\u00A0%");
    QTest::newRow("Turkish") << QStringLiteral("tr_TR") << QStringLiteral("%1");
}

void TestVideoScreens::percentFollowsTheLocale()
{
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    // A default-constructed QLocale is the current default, kept here to be put back. The guard
    // does so even when a failed check returns early; otherwise the tests that follow would run in
    // this row's locale.
    const QLocale before;
    QLocale::setDefault(QLocale(locale));
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    Rig rig(false);
    QVERIFY(rig.startWithPeer());
    rig.view->generateModelTapped(); // no take: the sheet stays at its least
    QCOMPARE(rig.view->uploadingView()->percentText(), expected);
}

// Without a secure store the key is kept nowhere: the API key sheet stays up and says
// so, and the account panel's field keeps what was typed and the outcome says so.
void TestVideoScreens::credentialStoreFailure()
{
    Rig rig;
    QVERIFY(rig.start());
    // From here on writes to the store fail, for both places that take a key: first the key sheet,
    // then the account panel.
    rig.services.credentials.failWrites = true;
    VideoCaptureView &view = *rig.view;
    view.apiKeyTapped();
    view.setEnteredAPIKey(DevService::userKey);
    view.saveAPIKeyTapped();
    QVERIFY(view.showAPIKeyEntry());
    // Only the fixed beginning is compared, since a reason follows the colon.
    QVERIFY2(view.apiKeyEntryError().startsWith(QStringLiteral("The API key could not be kept on this device: ")),
             qPrintable(view.apiKeyEntryError()));
    // The key stays in the field to be tried again, unlike the 11-character one in apiKeySheet(),
    // which is cleared on the next scheduler turn.
    QCOMPARE(view.enteredAPIKey(), DevService::userKey);
    view.apiKeySheetCancelTapped();

    rig.appear();
    rig.recordAcceptedTake();
    rig.generateToResult();
    if (QTest::currentTestFailed())
        return;
    UploadingVideoView *sheet = view.uploadingView();
    sheet->saveOnElomirMenuTapped();
    QString typed;
    // The text grows by one character per call, as it does when typed. Since a whole key is stored
    // as soon as it is set, the store already fails during this loop, and the field must not lose
    // its text when it does.
    for (const QChar c : DevService::userKey) {
        typed += c;
        sheet->setAccountAPIKey(typed);
        QCOMPARE(sheet->accountAPIKey(), typed);
    }
    sheet->saveOnElomirTapped();
    QVERIFY(QTest::qWaitFor([&] { return sheet->hasActiveAlert(); }, 10000));
    // Saving on the account works without the store, because the typed key is still in the field.
    // The one alert therefore reports both the success and the key that was not kept.
    QVERIFY2(sheet->alertMessage().startsWith(QStringLiteral("Elomir successfully saved on your account.")), qPrintable(sheet->alertMessage()));
    QVERIFY(sheet->alertMessage().contains(QStringLiteral("The API key could not be kept on this device: ")));
    QVERIFY(rig.client->storedAPIKey().isEmpty());
}

// What the result sheet takes from a service that answers with anything: a code image
// that cannot be shown is said so with "Try again", the image file holds only a decoded
// picture of bounded size, encoded afresh, and the echoed key of a save reply is printed
// nowhere.
void TestVideoScreens::hostileResultReplies()
{
    Rig rig;
    QVERIFY(rig.startWithPeer());
    QImage code(200, 200, QImage::Format_RGB32);
    code.fill(Qt::white);
    for (int y = 0; y < 200; y += 20)
        for (int x = (y / 20) % 2 * 20; x < 200; x += 40)
            for (int i = 0; i < 400; ++i)
                code.setPixel(x + i % 20, y + i / 20, qRgb(0, 0, 0));
    auto png = [](const QImage &image) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    };
    QImage wide(5000, 8, QImage::Format_RGB32);
    wide.fill(Qt::black);
    // The one fetch stands for the image view's and the file's: a failure writes the lines
    // of both (the last one, and one before it for a lost connection).
    struct Case {
        const char *name;
        QByteArray body;
        bool saved;
        QString lastLine = QStringLiteral("Download error: ");
        QString loadLine = {};
        bool dropped = false;
    };
    const QList<Case> cases{
        {"web page", QByteArray("<html><body>Elomir</body></html>"), false},
        {"wider than any code", png(wide), false},
        {"endless body", png(code) + QByteArray(9 * 1024 * 1024, 'x'), false},
        {"no data", QByteArray(), false, QStringLiteral("No data downloaded")},
        {"connection closed", QByteArray(), false, QStringLiteral("Download error: "), QStringLiteral("Failed to load image: "), true},
        {"code image", png(code), true},
    };
    int current = 0;
    const QString base = rig.peer.baseUrl().toString();
    rig.peer.answer = [&](const RecordingPeer::Request &request) {
        if (request.chunkIndex >= 0)
            return RecordingPeer::reply((base + QStringLiteral("code7/ar?default=1&size=1000")).toUtf8());
        if (cases.at(current).dropped)
            return RecordingPeer::drop();
        RecordingPeer::Answer answer = RecordingPeer::reply(cases.at(current).body);
        answer.contentType = "image/png";
        return answer;
    };
    VideoCaptureView &view = *rig.view;
    rig.appear();
    rig.recordAcceptedTake();
    rig.generateToResult();
    if (QTest::currentTestFailed())
        return;
    UploadingVideoView *sheet = view.uploadingView();
    QCOMPARE(sheet->body(), UploadingVideoView::Body::result);
    const QDir documents(QDir(rig.services.userDocumentsPath()).filePath(QStringLiteral("Elomir")));
    for (current = 0; current < cases.size(); ++current) {
        const Case &c = cases.at(current);
        rig.services.scheduler.advanceSeconds(1); // a file name of its own
        const QString name = UploadingVideoView::fileNameForSavedImage(rig.services.scheduler.now().toLocalTime());
        QSignalSpy finished(sheet, &UploadingVideoView::imageFileSaveFinished);
        // The first fetch as the result view appears, the others by "Try again".
        if (current == 0)
            sheet->resultViewAppeared();
        else
            sheet->retryCodeImage();
        QVERIFY2(finished.wait(20000), c.name);
        QCOMPARE(QFile::exists(documents.filePath(name)), c.saved);
        QCOMPARE(sheet->hasLoadedImage(), c.saved);
        QCOMPARE(sheet->codeImageError(), c.saved ? QString() : QStringLiteral("Your Elomir could not be loaded."));
        if (c.saved) {
            QFile file(documents.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY2(bytes.startsWith("\xFF\xD8\xFF"), c.name); // a JPEG, not the PNG as it came
            QCOMPARE(QImage::fromData(bytes).size(), code.size());
        } else {
            const QStringList lines = rig.services.console.lines();
            QVERIFY2(lines.last().startsWith(c.lastLine), qPrintable(lines.last()));
            if (!c.loadLine.isEmpty())
                QVERIFY2(lines.at(lines.size() - 2).startsWith(c.loadLine), c.name);
            else
                QVERIFY2(!lines.last().startsWith(QStringLiteral("Failed to load image:")), c.name);
        }
    }
    QCOMPARE(documents.entryList({QStringLiteral("*.jpg")}).size(), 1);

    // The save reply echoes the form with the key.
    rig.peer.answer = [&](const RecordingPeer::Request &request) {
        return RecordingPeer::reply("OK " + request.body);
    };
    sheet->saveOnElomirMenuTapped();
    sheet->setAccountAPIKey(DevService::userKey);
    sheet->saveOnElomirTapped();
    QVERIFY(QTest::qWaitFor([&] { return sheet->hasActiveAlert(); }, 10000));
    QVERIFY(rig.services.console.anyContains(QStringLiteral("API Response: ")));
    QVERIFY(!rig.services.console.lines().join(QLatin1Char('\n')).contains(DevService::userKey));
}

void TestVideoScreens::apiKeySheet()
{
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    view.apiKeyTapped();
    QVERIFY(view.showAPIKeyEntry());
    QCOMPARE(view.apiKeySaveTitle(), QStringLiteral("Save"));

    view.setEnteredAPIKey(QStringLiteral("ABCDEFGHIJK")); // 11 characters
    // An older key is put in the store to show what a wrong entry does to it: the 11 characters
    // are not saved, and the old key is gone as well.
    rig.services.credentials.values.insert(QStringLiteral("APIKey"), QStringLiteral("OLDKEY123456"));
    view.saveAPIKeyTapped();
    QVERIFY(rig.client->storedAPIKey().isEmpty());
    QCOMPARE(view.enteredAPIKey(), QStringLiteral("ABCDEFGHIJK")); // cleared on the next turn
    // Runs what the save had put off to the next turn, which empties the field. The sheet stays
    // open for another try.
    rig.services.scheduler.runDue();
    QVERIFY(view.enteredAPIKey().isEmpty());
    QVERIFY(view.showAPIKeyEntry());

    // Twelve characters are accepted: the key is stored, the sheet closes and the button's title
    // changes from "Save" to "Update".
    view.setEnteredAPIKey(QStringLiteral("ABCDEFGHIJKL"));
    view.saveAPIKeyTapped();
    QCOMPARE(rig.client->storedAPIKey(), QStringLiteral("ABCDEFGHIJKL"));
    QVERIFY(!view.showAPIKeyEntry());
    QCOMPARE(view.apiKeySaveTitle(), QStringLiteral("Update"));

    view.obtainAPIKeyTapped();
    // Without its path the address is reduced to scheme, host and port, and that is what the
    // screen has to open.
    QUrl origin = rig.service.baseUrl();
    origin.setPath(QString());
    QCOMPARE(rig.services.device->openedUrls().last(), origin);
}

// The page view exists only while the sheet is up: it is null before the tap and null again after
// close(). It is therefore asked for anew at each use and not kept in a variable.
void TestVideoScreens::helpSheet()
{
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    QVERIFY(!view.helpPageView());
    view.helpTapped();
    QVERIFY(view.showInfo());
    QVERIFY(view.helpPageView());
    QCOMPARE(view.helpPageView()->pageData().size(), 4);
    // The pages' close button takes the sheet down through the screen's flag.
    view.helpPageView()->close();
    QVERIFY(!view.showInfo());
    QVERIFY(!view.helpPageView());
}

// The take's file is finished on the writer's thread; a quick tap on "Generate the 3D
// Model" brings the result sheet up before it is, and the upload must start once it is.
void TestVideoScreens::generateBeforeTheTakeIsWritten()
{
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    CameraManager &camera = *view.cameraManager();
    rig.appear();
    view.recordTapped();
    rig.runTake(true, 60);
    QVERIFY(camera.showPostRecordingAlert());
    // No earlier take exists here, so the address is empty, where secondTakeWhileTheFirstIsKept()
    // has an older one. The sheet has to cope with both.
    QVERIFY(camera.recordedVideoURL().isEmpty());

    view.generateModelTapped();
    QVERIFY(view.uploadingView());
    QVERIFY(!camera.showPostRecordingAlert());
    QCOMPARE(camera.uploadProgress(), 0.0);
    QVERIFY(QTest::qWaitFor([&] { return camera.uploadCompleted(); }, 30000));
    // The scheduler was not moved during the wait, so no processing time has passed and the sheet
    // still shows progress.
    QCOMPARE(view.uploadingView()->body(), UploadingVideoView::Body::progress);
    // The alert was answered: the finished file does not bring it up over the sheet again.
    QVERIFY(!camera.recordedVideoURL().isEmpty());
    QVERIFY(!camera.showPostRecordingAlert());
}

// Leaving the screen stops the timer at once and the capture session a little later, hence the
// wait. The coverage stays as it was, where cancelTapped() clears it.
void TestVideoScreens::leavingDuringTakeStopsSession()
{
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    rig.appear();
    auto *session = view.cameraManager()->session();
    QVERIFY(session->isRunning());
    view.recordTapped();
    rig.runTake(true, 5);
    // Kept as a copy, so that the last check compares with the state before leaving and not with
    // the tracker's live set.
    const auto covered = view.motionTracker()->visitedSegments();
    view.disappear();
    QVERIFY(!view.isTimerRunning());
    QVERIFY(QTest::qWaitFor([&] { return !session->isRunning(); }, 5000));
    QCOMPARE(view.motionTracker()->visitedSegments(), covered);
}

// Gives the screen tests an application object with GUI support, which the guiless main of the
// tracker tests does not.
QTEST_MAIN(TestVideoScreens)
#include "tst_video_screens.moc"
