/*
 * Checks which screen, sheet and alerts ContentView offers, reading its properties without drawing
 * anything. A test builds a RootFixture, makes the view over the fixture's environment, then moves
 * the model or the fake capture session and reads the view back. After appear() and after changes
 * that lead to a further state, pump() runs first, so that the follow-up work is done before the
 * checks. The static functions, screenFor() and modelFileName(), are tested from data tables and
 * need no view.
 */
#include "CapturePrimaryView.h"
#include "ContentView.h"
#include "../guidance/screens/ScreenFixture.h"

#include <QSignalSpy>
#include <QTest>

using Screen = ContentView::Screen;
using Kind = ObjectCapture::CaptureState::Kind;

namespace {
// Inherits the constructors so that a test can also pass a function that alters the fixture, such
// as one that marks capture sessions as unsupported.
struct RootFixture : ScreenFixture {
    using ScreenFixture::ScreenFixture;
    std::unique_ptr<ContentView> root()
    {
        // The view is built on objects the fixture owns, so the fixture has to outlive it. Tests
        // declare the fixture first, and locals are destroyed in reverse order.
        return std::make_unique<ContentView>(environment, ContentView::Services{*services.settings, services.documents});
    }
};
} // namespace

class ContentViewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installTestLocalization(); }

    void screenChoice_data();
    void screenChoice();
    void firstAppearanceReplacesTheStartUpCapture();
    void capturingShowsTheCaptureScreenForTheSession();
    void reconstructionSheetFollowsTheState();
    void failureRaisesTheAlertAndOkRestarts();
    void sessionFailureShowsTheInformationAlert();
    void modelFileName_data();
    void modelFileName();
    void outputFileNeedsAScanAndDocuments();
    void deviceWithoutCaptureShowsTheVideoMode();
};

void ContentViewTest::screenChoice_data()
{
    QTest::addColumn<bool>("lidar");
    QTest::addColumn<ModelState>("state");
    QTest::addColumn<bool>("session");
    QTest::addColumn<Screen>("screen");
    // The screen expected for each state on a lidar device that has a session.
    const QList<QPair<ModelState, Screen>> rows = {
        {ModelState::notSet, Screen::Nothing},          {ModelState::ready, Screen::BusyIndicator},
        {ModelState::capturing, Screen::CaptureScreen}, {ModelState::prepareToReconstruct, Screen::Nothing},
        {ModelState::reconstructing, Screen::Nothing},  {ModelState::viewing, Screen::Nothing},
        {ModelState::completed, Screen::BusyIndicator}, {ModelState::restart, Screen::BusyIndicator},
        {ModelState::failed, Screen::Nothing},          {ModelState::videoCapture, Screen::Nothing},
    };
    // Each state gives two rows, one with and one without lidar: 10 states make 20 rows, and the
    // row after the loop makes 21.
    for (const auto &[state, screen] : rows) {
        const QByteArray name = ElomirCore::text(state).toUtf8();
        QTest::newRow(name) << true << state << true << screen;
        // Without lidar the state does not matter, and the video screen is expected for all ten.
        QTest::newRow(name + ", no lidar") << false << state << true << Screen::VideoCapture;
    }
    // The capture screen needs a session to show, so capturing alone gives Nothing.
    QTest::newRow("capturing without a session") << true << ModelState::capturing << false << Screen::Nothing;
}

void ContentViewTest::screenChoice()
{
    QFETCH(bool, lidar);
    QFETCH(ModelState, state);
    QFETCH(bool, session);
    QFETCH(Screen, screen);
    QCOMPARE(ContentView::screenFor(lidar, state, session), screen);
}

// The model is already capturing when the fixture is built. The first appear() swaps that session
// for a new one, and a second appear() must leave it alone.
void ContentViewTest::firstAppearanceReplacesTheStartUpCapture()
{
    RootFixture f;
    QCOMPARE(f.model->state(), ModelState::capturing);
    // Kept only to compare addresses; it must not be dereferenced once the session has been
    // replaced.
    FakeCaptureSession *first = f.session();
    auto root = f.root();
    QCOMPARE(root->screen(), Screen::CaptureScreen);
    QVERIFY(!root->capturePrimaryView()->cameraSessionReady()); // not on show before the root appears
    root->appear();
    pump();
    // The start-up session and the one that replaced it.
    QCOMPARE(f.sessions.sessions.size(), 2);
    QVERIFY(f.session() != first);
    QCOMPARE(f.model->state(), ModelState::capturing);
    QCOMPARE(root->capturePrimaryView()->session(), f.session());
    QVERIFY(root->capturePrimaryView()->cameraSessionReady());
    QCOMPARE(f.services.device->appRatingRequests(), 1);
    root->appear(); // only the first appearance writes
    pump();
    QCOMPARE(f.sessions.sessions.size(), 2);
}

// Cancelling a session leads back to capturing with a new one, and the view must follow with a new
// CapturePrimaryView bound to it.
void ContentViewTest::capturingShowsTheCaptureScreenForTheSession()
{
    RootFixture f;
    auto root = f.root();
    root->appear();
    pump();
    CapturePrimaryView *first = root->capturePrimaryView();
    QVERIFY(f.services.device->isIdleTimerDisabled());
    f.session()->cancel();
    pump();
    QCOMPARE(f.model->state(), ModelState::capturing);
    QVERIFY(root->capturePrimaryView());
    QVERIFY(root->capturePrimaryView() != first);
    QCOMPARE(root->capturePrimaryView()->session(), f.session());
    QVERIFY(f.services.device->isIdleTimerDisabled());
}

// Follows the sheet through a whole run: up at reconstructing, still up at viewing, down at
// completed, after which capturing begins again.
void ContentViewTest::reconstructionSheetFollowsTheState()
{
    RootFixture f;
    auto root = f.root();
    root->appear();
    pump();
    // Created after the first appearance, so that only the changes made from here on are counted.
    QSignalSpy sheet(root.get(), &ContentView::showReconstructionViewChanged);
    f.captureUntilCapturing();
    f.session()->finish();
    pump();
    QCOMPARE(f.model->state(), ModelState::reconstructing);
    QVERIFY(root->showReconstructionView());
    QCOMPARE(root->screen(), Screen::Nothing);
    QVERIFY(root->reconstructionOutputFile().endsWith(".usdz"));
    f.model->setState(ModelState::viewing);
    QVERIFY(root->showReconstructionView());
    f.model->setState(ModelState::completed);
    pump();
    QVERIFY(!root->showReconstructionView());
    QCOMPARE(f.model->state(), ModelState::capturing);
    QCOMPARE(root->screen(), Screen::CaptureScreen);
    // One change for raising the sheet and one for lowering it; the step from reconstructing to
    // viewing must not signal.
    QCOMPARE(sheet.count(), 2);
}

void ContentViewTest::failureRaisesTheAlertAndOkRestarts()
{
    RootFixture f;
    auto root = f.root();
    root->appear();
    pump();
    f.captureUntilCapturing();
    f.session()->finish();
    pump();
    QVERIFY(root->showReconstructionView());
    // A failure while the sheet is up lowers it and raises the failure alert.
    f.model->setState(ModelState::failed);
    QVERIFY(root->showErrorAlert());
    QVERIFY(!root->showReconstructionView());
    QCOMPARE(root->errorAlertTitle(),
             QStringLiteral("Camera access is required to use the Elomir Object Capture app. Please go to Settings > "
                            "Privacy > Camera, and allow access for Elomir."));
    QCOMPARE(root->alertButtonTitle(), QStringLiteral("OK"));

    const int sessionsBefore = f.sessions.sessions.size();
    QSignalSpy states(f.model.get(), &AppDataModel::stateChanged);
    root->acknowledgeErrorAlert();
    pump();
    QVERIFY(f.log("ContentView").contains("Calling restart..."));
    QVERIFY(!root->showErrorAlert());
    QCOMPARE(f.model->state(), ModelState::capturing);
    // Restarting makes exactly one new session.
    QCOMPARE(f.sessions.sessions.size(), sessionsBefore + 1);
    QCOMPARE(root->screen(), Screen::CaptureScreen);
}

// A failure reported by the session itself raises two flags: the error alert for the failed state,
// and the information alert carrying the session's own message.
void ContentViewTest::sessionFailureShowsTheInformationAlert()
{
    RootFixture f;
    auto root = f.root();
    root->appear();
    pump();
    f.session()->pushFailure(ObjectCapture::Error::Code::sessionFailed, "camera lost");
    pump();
    QCOMPARE(f.model->state(), ModelState::failed);
    QVERIFY(root->showErrorAlert());
    QVERIFY(root->showInfoAlert());
    QCOMPARE(root->infoAlertTitle(), QStringLiteral("Info"));
    QCOMPARE(root->infoAlertMessage(), QStringLiteral("camera lost"));
    // Dismissing goes through to the model's showAlert, but the error alert flag is left for the
    // next state change to clear.
    root->dismissInfoAlert();
    QVERIFY(!f.model->showAlert());
    QVERIFY(!root->showInfoAlert());
    // Any later state clears the failure flag.
    f.model->setState(ModelState::restart);
    pump();
    QVERIFY(!root->showErrorAlert());
}

void ContentViewTest::modelFileName_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("name");
    QTest::newRow("timestamp") << QVariant(qint64(1714566896)) << "Elomir-Object-Capture-app-1714566896.usdz";
    QTest::newRow("missing") << QVariant() << "Elomir-Object-Capture-app-default.usdz";
    // Text that is not a number falls back to the default name, so path parts such as ../ cannot
    // end up in the file name.
    QTest::newRow("not a number") << QVariant("../../x") << "Elomir-Object-Capture-app-default.usdz";
}

void ContentViewTest::modelFileName()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, name);
    TestServices services;
    // An invalid QVariant stands for the missing case, so the key is then left unset.
    if (stored.isValid())
        services.settings->setValue("timestamp", stored);
    QCOMPARE(ContentView::modelFileName(*services.settings), name);
}

void ContentViewTest::outputFileNeedsAScanAndDocuments()
{
    RootFixture f;
    auto root = f.root();
    // The stamp is there before the view appears, because the fixture has already begun a scan.
    // The file name must carry this same value.
    const QString stamp = f.services.settings->value("timestamp").toString();
    QVERIFY(!stamp.isEmpty());
    QCOMPARE(root->reconstructionOutputFile(),
             QDir(f.services.documents.path()).filePath("Elomir-Object-Capture-app-" + stamp + ".usdz"));

    // With capture unsupported no scan is begun, so there is no file to name.
    RootFixture noScan([](ScreenFixture &f) { f.sessions.supported = false; });
    QCOMPARE(noScan.root()->reconstructionOutputFile(), QString());

    RootFixture noDocuments;
    DocumentsFolder none{QString()};
    // Built by hand because root() would pass the fixture's own documents folder.
    ContentView rootWithout(noDocuments.environment, ContentView::Services{*noDocuments.services.settings, none});
    QCOMPARE(rootWithout.reconstructionOutputFile(), QString());
}

// Without capture support the model stays at ready, and the video screen must hold both before and
// after a restart.
void ContentViewTest::deviceWithoutCaptureShowsTheVideoMode()
{
    RootFixture f([](ScreenFixture &f) { f.sessions.supported = false; });
    auto root = f.root();
    QCOMPARE(f.model->state(), ModelState::ready);
    QVERIFY(!f.model->lidarEquipped());
    QCOMPARE(root->screen(), Screen::VideoCapture);
    root->appear();
    f.model->setState(ModelState::restart);
    pump();
    QCOMPARE(root->screen(), Screen::VideoCapture);
    // No capture view may be made here, since there is no session for it to show.
    QVERIFY(!root->capturePrimaryView());
}

QTEST_MAIN(ContentViewTest)
#include "tst_content_view.moc"
