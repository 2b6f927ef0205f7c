// The application started on the simulated phone, driven through its screens' classes
// as a user taps, on the manual clock.
#include "CaptureApp.h"
#include "CapturePrimaryView.h"
#include "ReconstructionSession.h"
#include "SimulatedCaptureSession.h"
#include "TestServices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Kind = ObjectCapture::CaptureState::Kind;

namespace {
// At 30 degrees a second a full circle takes 12 s, which leaves plenty of room in the 60 s that
// the tests allow a pass.
DeviceProfile walkingPhone()
{
    DeviceProfile profile;
    AutopilotSettings walk;
    walk.degreesPerSecond = 30.0;
    profile.autopilot = walk;
    profile.shotsPerPass = 30;
    return profile;
}

// The running application with all it needs, and helpers that act as the user's fingers. The order
// of the members matters: the app is handed the ones above it, so it comes last and is destroyed
// first.
struct Flow {
    TestServices services;
    SimulatedCaptureSessionFactory sessions;
    ReconstructionSessionFactory reconstructions;
    QTemporaryDir resourceFolder;
    GuidanceResources resources{resourceFolder.path()};
    ServiceSettings serviceSettings;
    std::unique_ptr<CaptureApp> app;

    explicit Flow(const DeviceProfile &profile = walkingPhone()) : sessions(services.scheduler, profile)
    {
        QFile video(QDir(resourceFolder.path()).filePath("ScanPasses-iPhone-FixedHeight-1.mp4"));
        video.open(QIODevice::WriteOnly);
        video.write("video");
        video.close();
        serviceSettings.webHost = QStringLiteral("elomir.example");
        app = std::make_unique<CaptureApp>(
            CaptureApp::Services{services.logging, services.console, *services.settings, serviceSettings,
                                 services.documents, services.scheduler, *services.device, sessions, reconstructions,
                                 resources},
            CaptureApp::Model::owned);
    }

    AppDataModel &model() const { return app->appModel(); }
    ContentView &root() const { return app->contentView(); }
    // Screen, overlay and sheet are looked up anew on each call, since a reset replaces the screen
    // and an open sheet removes the overlay. Null is therefore a normal answer, and conditions
    // given to runUntil() test for it where the object may be absent.
    CapturePrimaryView *screen() const { return root().capturePrimaryView(); }
    CaptureOverlayView *overlay() const { return screen() ? screen()->overlay() : nullptr; }
    OnboardingView *sheet() const { return screen() ? screen()->onboardingView() : nullptr; }
    ObjectCapture::Session *session() const { return model().objectCaptureSession(); }
    // A missing session counts as failed, so that a wait for another state simply goes on while
    // there is none.
    Kind sessionState() const { return session() ? session()->state().kind : Kind::failed; }

    // Simulated time in session ticks until `done`, for at most `seconds`.
    bool runUntil(const std::function<bool()> &done, double seconds)
    {
        // `done` may act (tap a button): it is asked once per tick, never again after it held.
        for (int i = 0; i < int(seconds * 30); ++i) {
            // Asked before the clock moves, so a condition that already holds costs no simulated
            // time. A limit of 4.1 s allows 123 ticks.
            if (done())
                return true;
            services.scheduler.advance(SimulatedCaptureSession::tickInterval);
            QCoreApplication::processEvents();
            // processEvents() leaves objects given to deleteLater() alone when no event loop is
            // running, so their deletion is sent by hand. Otherwise replaced screens would pile up
            // during a test.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        // The last tick may have brought the condition about, so it is asked once more.
        return done();
    }

    // The user's part up to a running first pass: start, find the object, start capturing.
    bool startFirstPass()
    {
        root().appear();
        // The overlay is needed as well as the state, because the next step reads its button.
        if (!runUntil([&] { return overlay() && sessionState() == Kind::ready; }, 5))
            return false;
        if (overlay()->captureButton()->label() != QLatin1String("Continue"))
            return false;
        overlay()->captureButton()->tap();
        // Checked without a tick in between: the tap itself has to change both the state and the
        // label. The same button now starts the capture.
        if (sessionState() != Kind::detecting || overlay()->captureButton()->label() != QLatin1String("Start Capture"))
            return false;
        overlay()->captureButton()->tap();
        return sessionState() == Kind::capturing;
    }

    // After a flip the session looks for the object again: the capture button reads
    // "Continue" while it looks and once it has found it.
    bool findAgainAfterFlip()
    {
        if (!overlay() || sessionState() != Kind::ready || overlay()->captureButton()->label() != QLatin1String("Continue"))
            return false;
        // A tap that doesn't find the object leaves the session ready, so the button is tapped
        // again each tick while the phone walks on. The state is read right after the tap and ends
        // the loop, because one tap more would already start the capture.
        if (!runUntil([&] {
                overlay()->captureButton()->tap();
                return sessionState() == Kind::detecting;
            }, 5))
            return false;
        // Unlike in the first pass, the label doesn't change to "Start Capture" here.
        if (overlay()->captureButton()->label() != QLatin1String("Continue"))
            return false;
        overlay()->captureButton()->tap();
        return sessionState() == Kind::capturing;
    }

    // Taps a button of the open sheet by its label. A missing sheet or button gives false, so a
    // test fails at that step and not through a null pointer.
    bool tap(const QString &label)
    {
        if (!sheet())
            return false;
        CreateButton *button = sheet()->buttonView()->button(label);
        if (!button)
            return false;
        button->tap();
        QCoreApplication::processEvents();
        return true;
    }

    OnboardingState sheetState() const
    {
        // With no sheet open the answer is `dismiss`, which differs from the states the tests
        // expect of an open one.
        return sheet() ? sheet()->stateMachine()->currentState() : OnboardingState::dismiss;
    }
};
} // namespace

class CaptureFlowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installTestLocalization(); }
    void threePassesToReconstruction();
    void nextOpensTheReviewSheetByHand();
    void resetStartsAFreshCapture();
    void detectionFailureShowsUntilASuccessfulAttempt();
};

// The whole path of a user who flips the object twice: three passes, the review sheet after each,
// then Finish. Every step relies on the state the one before it left, so the order can't be
// changed.
void CaptureFlowTest::threePassesToReconstruction()
{
    Flow f;
    QCOMPARE(f.root().screen(), ContentView::Screen::CaptureScreen);
    QVERIFY(f.startFirstPass());

    // The first pass's tutorial covers the controls, then hands over.
    QVERIFY(f.overlay()->tutorialCondition());
    QCOMPARE(f.overlay()->middle(), CaptureOverlayView::Middle::Tutorial);
    // The tutorial has to end by itself within about four simulated seconds, without a tap.
    QVERIFY(f.runUntil([&] { return f.model().orbitState() == OrbitState::capturing; }, 4.1));
    QVERIFY(!f.overlay()->tutorialCondition());
    QVERIFY(f.overlay()->nextEnabled());

    // Pass 1: the review sheet opens by itself when the pass has gone all around.
    QVERIFY(f.runUntil([&] { return f.screen()->showOnboardingView(); }, 60));
    // The open sheet pauses the session and takes the overlay away, so nothing may use overlay()
    // until the sheet has closed.
    QVERIFY(f.session()->isPaused());
    QVERIFY(!f.overlay());
    QCOMPARE(f.sheetState(), OnboardingState::firstSegmentComplete);
    QVERIFY(f.sheet()->isSwipeDismissDisabled());
    QVERIFY(f.tap("Continue"));
    QCOMPARE(f.sheetState(), OnboardingState::flippingObjectNotRecommended);
    QVERIFY(f.tap("Try to flip object anyway"));
    QCOMPARE(f.sheetState(), OnboardingState::flipObject);
    QVERIFY(f.tap("Continue"));
    QVERIFY(!f.screen()->showOnboardingView());
    QCOMPARE(f.model().orbit(), Orbit::orbit2);
    QVERIFY(f.model().isObjectFlipped());
    QVERIFY(!f.session()->isPaused());
    QVERIFY(f.overlay());
    QVERIFY(!f.overlay()->tutorialCondition()); // the tutorial belongs to the first pass only
    QVERIFY(f.findAgainAfterFlip());

    // Pass 2 (flipped), then flip again for the third.
    QVERIFY(f.runUntil([&] { return f.screen()->showOnboardingView(); }, 60));
    QCOMPARE(f.sheetState(), OnboardingState::secondSegmentComplete);
    QVERIFY(f.tap("Continue"));
    QCOMPARE(f.sheetState(), OnboardingState::flipObjectASecondTime);
    QVERIFY(f.tap("Continue"));
    QCOMPARE(f.model().orbit(), Orbit::orbit3);
    QVERIFY(!f.screen()->showOnboardingView());
    QVERIFY(f.findAgainAfterFlip());

    // Pass 3, then Finish.
    QVERIFY(f.runUntil([&] { return f.screen()->showOnboardingView(); }, 60));
    QCOMPARE(f.sheetState(), OnboardingState::thirdSegmentComplete);
    // Collected from the signal, because the model passes through prepareToReconstruct and may
    // have left it by the time the test looks again.
    QList<ModelState> states;
    QObject::connect(&f.model(), &AppDataModel::stateChanged, [&] { states << f.model().state(); });
    QVERIFY(f.tap("Finish"));
    // The last shots are still being written on worker threads; finishing waits for them.
    QVERIFY(QTest::qWaitFor([&] { return f.model().state() != ModelState::capturing; }, 60000));
    QVERIFY(states.contains(ModelState::prepareToReconstruct));
    QCOMPARE(f.model().state(), ModelState::reconstructing);
    QVERIFY(f.root().showReconstructionView());
    QCOMPARE(f.root().screen(), ContentView::Screen::Nothing);
    // The output file's name carries the time stamp kept in the settings, so the expected name is
    // built from that and not from the clock.
    const QString stamp = f.services.settings->value("timestamp").toString();
    QCOMPARE(f.root().reconstructionOutputFile(),
             QDir(f.services.documents.path()).filePath("Elomir-Object-Capture-app-" + stamp + ".usdz"));
    QVERIFY(f.services.logSink->messages("OnboardingButtonView").contains("Finish clicked!"));
}

void CaptureFlowTest::nextOpensTheReviewSheetByHand()
{
    Flow f;
    QVERIFY(f.startFirstPass());
    QVERIFY(f.runUntil([&] { return f.model().orbitState() == OrbitState::capturing; }, 4.1));
    // Some shots, but far fewer than the 30 of a full pass, so that the sheet opens on an
    // unfinished one.
    QVERIFY(f.runUntil([&] { return f.session()->numberOfShotsTaken() >= 3; }, 20));
    f.overlay()->nextButton()->tap();
    QVERIFY(f.screen()->showOnboardingView());
    QVERIFY(f.session()->isPaused());
    const OnboardingState opened = f.sheetState();
    // Both states are accepted, as either tells the user that the pass isn't good enough yet.
    QVERIFY(opened == OnboardingState::tooFewImages || opened == OnboardingState::firstSegmentNeedsWork);
    const int shots = f.session()->numberOfShotsTaken();
    // A condition that never holds just lets two simulated seconds go by.
    f.runUntil([] { return false; }, 2);
    QCOMPARE(f.session()->numberOfShotsTaken(), shots); // paused: no shots
    // Cancelling goes back to the same pass: the session runs on and the orbit is still the first.
    f.sheet()->buttonView()->cancelButton()->tap();
    QCoreApplication::processEvents();
    QVERIFY(!f.screen()->showOnboardingView());
    QVERIFY(!f.session()->isPaused());
    QVERIFY(f.overlay());
    QCOMPARE(f.model().orbit(), Orbit::orbit1);
}

void CaptureFlowTest::resetStartsAFreshCapture()
{
    Flow f;
    QVERIFY(f.startFirstPass());
    QVERIFY(f.runUntil([&] { return f.model().orbitState() == OrbitState::capturing; }, 4.1));
    // Both old pointers are kept for comparison alone. After the reset they may point to deleted
    // objects and must not be followed.
    ObjectCapture::Session *first = f.session();
    CapturePrimaryView *firstScreen = f.screen();
    f.overlay()->cancelButton()->tap();
    // The session is tested for null first, since there may be none between the old capture and
    // the new one.
    QVERIFY(f.runUntil([&] { return f.session() && f.session() != first && f.model().state() == ModelState::capturing; }, 2));
    QVERIFY(f.screen() != firstScreen);
    QCOMPARE(f.screen()->session(), f.session());
    QCOMPARE(f.model().orbit(), Orbit::orbit1);
    QVERIFY(!f.root().showErrorAlert());
    QVERIFY(f.runUntil([&] { return f.overlay() && f.sessionState() == Kind::ready; }, 5));
    QCOMPARE(f.session()->numberOfShotsTaken(), 0);
}

void CaptureFlowTest::detectionFailureShowsUntilASuccessfulAttempt()
{
    Flow f;
    f.root().appear();
    QVERIFY(f.runUntil([&] { return f.overlay() && f.sessionState() == Kind::ready; }, 5));
    CaptureOverlayView *overlay = f.overlay();
    // The tap must follow at once. The autopilot sets the pose afresh on the next advance, so a
    // single tick would turn the phone back to the object.
    f.sessions.world()->phone().turn(120); // looking away from the object
    overlay->captureButton()->tap();
    QCOMPARE(f.sessionState(), Kind::ready);
    QVERIFY(overlay->hasDetectionFailed());
    const QString failure = QString::fromUtf8("Can\u2018t find your object. It should be larger than 3in (8cm) in each dimension.");
    QCOMPARE(overlay->guidanceView()->instructionText(), failure);
    f.runUntil([] { return false; }, 1); // the walk turns back to the object
    // Seeing the object again isn't enough to clear the message; that takes the successful tap
    // below.
    QCOMPARE(overlay->guidanceView()->instructionText(), failure);
    overlay->captureButton()->tap();
    QCOMPARE(f.sessionState(), Kind::detecting);
    QVERIFY(!overlay->hasDetectionFailed());
    QCOMPARE(overlay->guidanceView()->instructionText(),
             QStringLiteral("Move around to ensure that the whole object is inside the box. Drag handles to manually resize."));
}

QTEST_MAIN(CaptureFlowTest)
#include "tst_capture_flow.moc"
