/*
 * Puts a CapturePrimaryView on the fixture's scripted session and checks what it shows as the
 * session state, the model's orbit state and the manual clock change. A test usually shows the
 * screen, moves the session by pushState or captureUntilCapturing, then reads the overlay, the
 * guidance, the tutorial or the review sheet. While the orbit state is initial, a capturing
 * session is in its tutorial, which blocks the Reset and Next buttons, so tests that need those
 * set the orbit state to capturing first. Pausing the session removes the overlay and resuming
 * builds another, so an overlay pointer must be fetched again after a pause.
 */
#include "CapturePrimaryView.h"
#include "ScreenFixture.h"

#include <QSignalSpy>
#include <QTest>
#include <QtMath>

using Kind = ObjectCapture::CaptureState::Kind;
using Middle = CaptureOverlayView::Middle;
using Right = CaptureOverlayView::RightControl;

namespace {
// Has no extension because addVideo appends ".mp4". It must equal the name the screen looks up for
// the first pass, or the tests with a video would run without one.
const QString firstPassVideo = QStringLiteral("ScanPasses-iPhone-FixedHeight-1");

// The capture screen on the fixture's current session, appeared.
std::unique_ptr<CapturePrimaryView> showCaptureScreen(ScreenFixture &f)
{
    // The view is built on the fixture's environment, so the fixture has to outlive it. The
    // callers declare the fixture first, which makes the screen go first at the end of the test.
    auto view = std::make_unique<CapturePrimaryView>(f.environment, f.session());
    // Until it has appeared, the screen has no overlay and its camera session does not count as
    // ready.
    view->appear();
    return view;
}
} // namespace

// Each test builds its own fixture, so no state carries over from one to the next. A slot ending
// in _data supplies the rows for the slot of the same name, which then runs once per row.
class CaptureScreenTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installTestLocalization(); }

    void overlayBySessionState_data();
    void overlayBySessionState();
    void tutorialHandsOverAfterItsAnimation();
    void missingTutorialVideoStillHandsOver();
    void rebuiltOverlayKeepsTheTutorialsTime_data();
    void rebuiltOverlayKeepsTheTutorialsTime();
    void guidanceTexts_data();
    void guidanceTexts();
    void captureButtonLabelsAndActions();
    void detectionFailureShowsUntilASuccessfulAttempt();
    void orientationAngles_data();
    void orientationAngles();
    void imageCounter();
    void manualShotButton();
    void nextOpensTheReviewSheetAndDismissalResumes();
    void completedPassOpensTheReviewSheetByItself();
    void reviewSheetDoesNotOpenOverTheHelpPages();
    void swipeIsRefusedWhileThePassNeedsAChoice();
    void swipeIsRefusedWhileTheSessionFinishes();
    void resetCancelsTheSession();
    void overlayIsAbsentWhilePaused();
    void appearanceRatingAndIdleTimer();
    void feedbackTextShowsOutsideTheTutorial();
};

// Each row gives a session state, whether the tutorial is on, and the controls expected for that
// pair. A hidden button has opacity 0 and still exists, which is why opacity and enabled are
// separate columns.
void CaptureScreenTest::overlayBySessionState_data()
{
    // QFETCH and QTEST find columns by these strings at run time, so a renamed column or a changed
    // type fails when the test runs, not when it is compiled.
    QTest::addColumn<Kind>("state");
    QTest::addColumn<bool>("tutorial");
    QTest::addColumn<qreal>("resetOpacity");
    QTest::addColumn<bool>("resetEnabled");
    QTest::addColumn<qreal>("nextOpacity");
    QTest::addColumn<bool>("nextEnabled");
    QTest::addColumn<Middle>("middle");
    QTest::addColumn<bool>("counter");
    QTest::addColumn<bool>("captureButton");
    QTest::addColumn<Right>("right");
    QTest::addColumn<qreal>("bottomOpacity");

    QTest::newRow("initializing") << Kind::initializing << false << 1.0 << false << 0.0 << false << Middle::Guidance
                                  << false << true << Right::Help << 1.0;
    QTest::newRow("ready") << Kind::ready << false << 1.0 << false << 0.0 << false << Middle::Guidance << false << true
                           << Right::Help << 1.0;
    QTest::newRow("detecting") << Kind::detecting << false << 1.0 << true << 0.0 << false << Middle::Guidance << false
                               << true << Right::Help << 1.0;
    QTest::newRow("capturing") << Kind::capturing << false << 1.0 << true << 1.0 << true << Middle::Nothing << true
                               << false << Right::ManualShot << 1.0;
    // The same session state as the row above; the orbit state alone differs. The tutorial hides
    // Reset, Next and the bottom bar, while the counter and the manual shot control are still
    // reported.
    QTest::newRow("capturing, tutorial") << Kind::capturing << true << 0.0 << false << 0.0 << false << Middle::Tutorial
                                         << true << false << Right::ManualShot << 0.0;
    QTest::newRow("finishing") << Kind::finishing << false << 1.0 << true << 1.0 << true << Middle::Nothing << false
                               << false << Right::Nothing << 1.0;
}

void CaptureScreenTest::overlayBySessionState()
{
    QFETCH(Kind, state);
    QFETCH(bool, tutorial);
    // The video is there for each row, so a row without a tutorial lacks it because of its state
    // and not because the file is absent.
    ScreenFixture f([](ScreenFixture &f) { f.addVideo(firstPassVideo); });
    auto screen = showCaptureScreen(f);
    // Leaving the orbit state at initial is what turns the tutorial on for the one row that
    // expects it.
    if (!tutorial)
        f.model->setOrbitState(OrbitState::capturing);
    f.session()->pushState({state, {}});
    pump();
    CaptureOverlayView *overlay = screen->overlay();
    QVERIFY(overlay);
    QCOMPARE(overlay->tutorialCondition(), tutorial);
    QTEST(overlay->cancelOpacity(), "resetOpacity");
    QTEST(overlay->cancelEnabled(), "resetEnabled");
    QTEST(overlay->nextOpacity(), "nextOpacity");
    QTEST(overlay->nextEnabled(), "nextEnabled");
    QTEST(overlay->middle(), "middle");
    QTEST(overlay->showsImageCounter(), "counter");
    QTEST(overlay->showsCaptureButton(), "captureButton");
    QTEST(overlay->rightControl(), "right");
    QTEST(overlay->bottomBarOpacity(), "bottomOpacity");
    // Asked again after the reads above, so a getter that altered the condition would be noticed.
    QCOMPARE(overlay->tutorialCondition(), tutorial);
    QCOMPARE(overlay->acceptsTouches(), !tutorial);
    QCOMPARE(overlay->tutorialVideo() != nullptr, tutorial);

    // A press that reaches a disabled button (an accessibility action) does nothing.
    FakeCaptureSession *session = f.session();
    // Remembered before the taps, because the check is that they leave it as it was, whatever it
    // was.
    const bool preview = f.model->showPreviewModel();
    if (!overlay->cancelEnabled())
        overlay->cancelButton()->tap();
    if (!overlay->nextEnabled())
        overlay->nextButton()->tap();
    pump();
    // In the initializing, ready and tutorial rows both buttons were tapped, in the detecting row
    // just Next, and in the other two neither. The empty log shows that the handlers returned
    // before doing anything.
    QCOMPARE(session->cancelCount, 0);
    QCOMPARE(f.model->showPreviewModel(), preview);
    QVERIFY(f.log("CaptureOverlayView+Buttons").isEmpty());
}

// Follows the tutorial through its whole time: hidden for 0.3 s, then showing, and over 4 s after
// it appeared.
void CaptureScreenTest::tutorialHandsOverAfterItsAnimation()
{
    ScreenFixture f([](ScreenFixture &f) { f.addVideo(firstPassVideo); });
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    CaptureOverlayView *overlay = screen->overlay();
    QVERIFY(overlay->tutorialCondition());
    TutorialVideoView *tutorial = overlay->tutorialVideo();
    QVERIFY(tutorial);
    QVERIFY(!tutorial->isInReviewSheet());
    QVERIFY(!tutorial->playerView()->isInverted());
    QVERIFY(tutorial->url().toLocalFile().endsWith(firstPassVideo + ".mp4"));
    QCOMPARE(tutorial->caption(), QStringLiteral("Move slowly around your object."));
    QCOMPARE(overlay->tutorialMaximumHeight(), 280.0);

    // 0.29 s is just before the video fades in, and the next 0.01 s reaches the 0.3 s mark.
    f.services.scheduler.advanceSeconds(0.29);
    QVERIFY(!tutorial->isShowing());
    f.services.scheduler.advanceSeconds(0.01);
    QVERIFY(tutorial->isShowing());
    // 0.29 + 0.01 + 3.69 makes 3.99 s, still short of the end. The last 0.01 s completes the 4 s
    // and moves the orbit state on.
    f.services.scheduler.advanceSeconds(3.69);
    QCOMPARE(f.model->orbitState(), OrbitState::initial);
    f.services.scheduler.advanceSeconds(0.01);
    QCOMPARE(f.model->orbitState(), OrbitState::capturing);
    // The same overlay object switches over as soon as the orbit state changes, with no pump and
    // no rebuild.
    QVERIFY(!overlay->tutorialCondition());
    QVERIFY(!overlay->tutorialVideo());
    QCOMPARE(overlay->cancelOpacity(), 1.0);
    QVERIFY(overlay->nextEnabled());
}

// Without the file there is nothing to play, but the tutorial condition still holds. The handover
// therefore cannot depend on the video view, or the user would never get the Next button.
void CaptureScreenTest::missingTutorialVideoStillHandsOver()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    CaptureOverlayView *overlay = screen->overlay();
    QVERIFY(overlay->tutorialCondition());
    // The middle stays empty instead of showing a player with no video.
    QCOMPARE(overlay->middle(), Middle::Nothing);
    QVERIFY(!overlay->tutorialVideo());
    f.services.scheduler.advanceSeconds(3.99);
    QCOMPARE(f.model->orbitState(), OrbitState::initial);
    f.services.scheduler.advanceSeconds(0.01);
    QCOMPARE(f.model->orbitState(), OrbitState::capturing);
    QVERIFY(overlay->nextEnabled());
}

// Tracking limited or the session paused takes the overlay down and back up; the tutorial
// still ends 4 s after it first appeared, not 4 s after the last rebuild.
void CaptureScreenTest::rebuiltOverlayKeepsTheTutorialsTime_data()
{
    QTest::addColumn<bool>("withVideo");
    QTest::newRow("with its video") << true;
    QTest::newRow("without its video") << false;
}

// Pauses and resumes three times during the tutorial, then checks that the end still falls at 4 s
// on the clock.
void CaptureScreenTest::rebuiltOverlayKeepsTheTutorialsTime()
{
    QFETCH(bool, withVideo);
    ScreenFixture f([withVideo](ScreenFixture &f) {
        // Runs before the model is built, so the resource folder is already filled when the screen
        // looks for the video.
        if (withVideo)
            f.addVideo(firstPassVideo);
    });
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    QVERIFY(screen->overlay()->tutorialCondition());
    QCOMPARE(screen->overlay()->tutorialVideo() != nullptr, withVideo);
    // Each round spends one second and one rebuild, so the loop ends at 3 s with the tutorial
    // still on.
    for (int rebuild = 0; rebuild < 3; ++rebuild) {
        f.services.scheduler.advanceSeconds(1);
        f.session()->pause();
        // Deferred deletions must run here. Otherwise the old overlay would still be alive, and a
        // timer it owned could end the tutorial and hide a mistake in the new one.
        pump(); // the old overlay and its tutorial are deleted
        QVERIFY(!screen->overlay());
        f.session()->resume();
        QVERIFY(screen->overlay());
        QVERIFY(screen->overlay()->tutorialCondition());
    }
    // 3 s from the loop plus 0.99 s is 3.99 s. Had a rebuild restarted the count, the orbit state
    // would still be initial after the next step.
    f.services.scheduler.advanceSeconds(0.99);
    QCOMPARE(f.model->orbitState(), OrbitState::initial);
    f.services.scheduler.advanceSeconds(0.01);
    QCOMPARE(f.model->orbitState(), OrbitState::capturing);
    QVERIFY(!screen->overlay()->tutorialCondition());
    QVERIFY(screen->overlay()->nextEnabled());
    // Once over, it does not come back with the next rebuild.
    f.session()->pause();
    f.session()->resume();
    // Well beyond another 4 s, so a tutorial started anew by the rebuild would have had time to
    // show its effects.
    f.services.scheduler.advanceSeconds(10);
    QVERIFY(!screen->overlay()->tutorialVideo());
    QCOMPARE(f.model->orbitState(), OrbitState::capturing);
}

// An empty instruction means that no text is shown. The failure flag matters just in the ready
// state: detecting reads the same with and without it, and capturing has no text even when it is
// set.
void CaptureScreenTest::guidanceTexts_data()
{
    QTest::addColumn<Kind>("state");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("instruction");
    QTest::newRow("ready, failed") << Kind::ready << true
                                   << QString::fromUtf8("Can\u2018t find your object. It should be larger than 3in (8cm) in each dimension.");
    QTest::newRow("ready") << Kind::ready << false << "Move close and center the dot on your object, then tap Continue.";
    QTest::newRow("detecting") << Kind::detecting << false
                               << "Move around to ensure that the whole object is inside the box. Drag handles to manually resize.";
    QTest::newRow("detecting, failed") << Kind::detecting << true
                                       << "Move around to ensure that the whole object is inside the box. Drag handles to manually resize.";
    QTest::newRow("initializing") << Kind::initializing << false << QString();
    QTest::newRow("capturing") << Kind::capturing << true << QString();
}

// Checks the text twice, from the static function and from a live view.
void CaptureScreenTest::guidanceTexts()
{
    QFETCH(Kind, state);
    QFETCH(bool, failed);
    QFETCH(QString, instruction);
    QCOMPARE(BoundingBoxGuidanceView::instructionFor(state, failed).value_or(QString()), instruction);
    ScreenFixture f;
    // Built before the state is pushed, so the view has to follow the session's change and not
    // just read the state once.
    BoundingBoxGuidanceView view(f.environment, f.session(), failed);
    f.session()->pushState({state, {}});
    QCOMPARE(view.showsInstruction(), !instruction.isEmpty());
    QCOMPARE(view.instructionText(), instruction);
    QCOMPARE(view.title(), QStringLiteral("Elomir Object Capture"));
    QCOMPARE(view.maximumTextWidth(), 360.0);
}

// Keeps one button through all the states; its label and action are worked out from the session
// state and the flipped flag.
void CaptureScreenTest::captureButtonLabelsAndActions()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    CaptureOverlayView::CaptureButton *button = screen->overlay()->captureButton();
    f.session()->pushState({Kind::initializing, {}});
    QCOMPARE(button->label(), QStringLiteral("Start Capture"));
    button->tap(); // does nothing while initializing
    QCOMPARE(f.session()->state().kind, Kind::initializing);

    f.session()->pushState({Kind::ready, {}});
    QCOMPARE(button->label(), QStringLiteral("Continue"));
    // In the ready state a tap starts detection, and the label follows at once without a pump.
    button->tap();
    QCOMPARE(f.session()->state().kind, Kind::detecting);
    QVERIFY(f.services.logSink->contains(LogLevel::Debug, "here"));
    QCOMPARE(button->label(), QStringLiteral("Start Capture"));
    // The flip changes the label in the detecting state from "Start Capture" to "Continue". The
    // action stays the same: the next tap starts capturing.
    f.model->setIsObjectFlipped(true);
    QCOMPARE(button->label(), QStringLiteral("Continue"));
    button->tap();
    QCOMPARE(f.session()->state().kind, Kind::capturing);
}

// The flag is set by a refused attempt, survives a second refusal and is cleared by the first
// attempt that works.
void CaptureScreenTest::detectionFailureShowsUntilASuccessfulAttempt()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    CaptureOverlayView *overlay = screen->overlay();
    // Makes the scripted session refuse to start detecting.
    f.session()->detectingStarts = false;
    overlay->captureButton()->tap();
    QVERIFY(overlay->hasDetectionFailed());
    // This text belongs to the ready state alone, so it also shows that the refused attempt left
    // the session there.
    QCOMPARE(overlay->guidanceView()->instructionText(),
             QString::fromUtf8("Can\u2018t find your object. It should be larger than 3in (8cm) in each dimension."));
    // A repeated failure must keep the flag set, not toggle it.
    overlay->captureButton()->tap();
    QVERIFY(overlay->hasDetectionFailed());
    f.session()->detectingStarts = true;
    overlay->captureButton()->tap();
    QVERIFY(!overlay->hasDetectionFailed());
    QCOMPARE(f.session()->state().kind, Kind::detecting);
    // Back in ready after a success, the plain instruction returns, which proves that the old
    // failure is forgotten.
    f.session()->pushState({Kind::ready, {}});
    QCOMPARE(overlay->guidanceView()->instructionText(),
             QStringLiteral("Move close and center the dot on your object, then tap Continue."));
}

// Angles are in radians. Landscape left and right are a quarter turn in opposite directions, and
// the orientations with no upright side, face up, face down and unknown, give 0.
void CaptureScreenTest::orientationAngles_data()
{
    QTest::addColumn<Device::Orientation>("orientation");
    QTest::addColumn<qreal>("angle");
    QTest::newRow("unknown") << Device::Orientation::Unknown << 0.0;
    QTest::newRow("portrait") << Device::Orientation::Portrait << 0.0;
    QTest::newRow("upside down") << Device::Orientation::PortraitUpsideDown << M_PI;
    QTest::newRow("landscape left") << Device::Orientation::LandscapeLeft << M_PI / 2;
    QTest::newRow("landscape right") << Device::Orientation::LandscapeRight << -M_PI / 2;
    QTest::newRow("face up") << Device::Orientation::FaceUp << 0.0;
    QTest::newRow("face down") << Device::Orientation::FaceDown << 0.0;
}

void CaptureScreenTest::orientationAngles()
{
    QFETCH(Device::Orientation, orientation);
    QFETCH(qreal, angle);
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    CaptureOverlayView *overlay = screen->overlay();
    // Attached after the screen has appeared, so it counts just the changes the new orientation
    // causes.
    QSignalSpy changes(overlay, &CaptureOverlayView::changed);
    f.services.device->setOrientation(orientation);
    QCOMPARE(overlay->orientationAngle(), angle);
    QCOMPARE(overlay->deviceOrientation(), orientation);
    // Portrait is let off because setting it need not be a change. Face up has the same angle, 0,
    // but is still a different orientation and must signal.
    if (orientation != Device::Orientation::Portrait)
        QVERIFY(changes.count() > 0);
}

// Checks the count of shots against the session's limit, and the colour that warns of too many.
void CaptureScreenTest::imageCounter()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    CaptureOverlayView::NumOfImagesButton *counter = screen->overlay()->numOfImagesButton();
    // The second argument says the pass is not complete. With true the review sheet would open and
    // the overlay holding this counter would go.
    f.session()->setShots(42, false);
    // The limit is read from the session, so the test does not depend on its value.
    QCOMPARE(counter->text(), QStringLiteral("42/%1").arg(f.session()->maximumNumberOfShots()));
    QCOMPARE(counter->color(), QColor(Qt::white));
    // Over-capturing arrives together with another kind, so the counter has to look for it among
    // several.
    f.session()->pushFeedback({ObjectCapture::Feedback::overCapturing, ObjectCapture::Feedback::movingTooFast});
    QVERIFY(counter->isOverCapturing());
    QCOMPARE(counter->color(), QColor(Qt::red));
    // A push replaces the earlier set. Over-capturing is no longer in it, so the colour goes back
    // to white.
    f.session()->pushFeedback({ObjectCapture::Feedback::movingTooFast});
    QCOMPARE(counter->color(), QColor(Qt::white));
}

// Holds the button from before capturing starts, so both its enabled state and its colour have to
// follow the session.
void CaptureScreenTest::manualShotButton()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    CaptureOverlayView::ManualShotButton *button = screen->overlay()->manualShotButton();
    QVERIFY(!button->isEnabled());
    QCOMPARE(button->color(), QColor(0, 122, 255));
    // The tap goes straight to the button although it is disabled, and must not take a shot.
    button->tap();
    QCOMPARE(f.session()->numberOfShotsTaken(), 0);
    f.captureUntilCapturing();
    // The orbit state is still initial here, so the button does not wait for the tutorial to end.
    QVERIFY(button->isEnabled());
    QCOMPARE(button->color(), QColor(Qt::white));
    button->tap();
    QCOMPARE(f.session()->numberOfShotsTaken(), 1);
}

// Goes through a pass ended by hand: Next pauses the session and swaps the overlay for the review
// sheet, and swiping the sheet away undoes all of that.
void CaptureScreenTest::nextOpensTheReviewSheetAndDismissalResumes()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    // Next is disabled during the tutorial, so a tap before this would do nothing.
    f.model->setOrbitState(OrbitState::capturing);
    f.session()->setShots(4, false);
    QVERIFY(screen->overlay());
    QCOMPARE(screen->overlay()->nextButton()->label(), QStringLiteral("Next"));
    screen->overlay()->nextButton()->tap();
    QVERIFY(f.log("CaptureOverlayView+Buttons").contains("Next clicked!"));
    QVERIFY(f.session()->isPaused());
    QVERIFY(screen->showOnboardingView());
    QVERIFY(!screen->overlay());
    QCOMPARE(screen->blurRadius(), 45.0);
    QVERIFY(screen->onboardingView());
    // Four shots in an incomplete pass lead the sheet to its state for too few images.
    QCOMPARE(screen->onboardingView()->stateMachine()->currentState(), OnboardingState::tooFewImages);
    // Not complete: the sheet may be swiped away, which resumes the pass.
    screen->swipeDismissOnboardingView();
    // The dismissal is checked after queued events and deletions have run.
    pump();
    QVERIFY(!screen->showOnboardingView());
    QVERIFY(!f.model->showPreviewModel());
    QVERIFY(!f.session()->isPaused());
    QVERIFY(screen->overlay());
    QCOMPARE(screen->blurRadius(), 0.0);
}

// No button is tapped: completing the pass is enough to pause the session and open the sheet, even
// with the orbit state still initial.
void CaptureScreenTest::completedPassOpensTheReviewSheetByItself()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    f.session()->setShots(40, true);
    QVERIFY(f.model->showPreviewModel());
    QVERIFY(f.session()->isPaused());
    QVERIFY(screen->showOnboardingView());
    QCOMPARE(screen->onboardingView()->stateMachine()->currentState(), OnboardingState::firstSegmentComplete);
}

// The help pages and the review sheet compete for the same screen, and the pages win while they
// are open.
void CaptureScreenTest::reviewSheetDoesNotOpenOverTheHelpPages()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    f.model->setOrbitState(OrbitState::capturing);
    // The help button takes the right-hand place in the ready state; while capturing, the manual
    // shot button is there.
    f.session()->pushState({Kind::ready, {}});
    screen->overlay()->helpButton()->tap();
    // The list is searched for a whole entry, so the two leading spaces are part of the expected
    // log line.
    QVERIFY(f.log("CaptureOverlayView+Buttons").contains("  clicked!"));
    QVERIFY(screen->showInfo());
    QVERIFY(screen->helpPageView());
    QVERIFY(!screen->overlay());
    f.model->setPreviewModelVisible(true);
    QVERIFY(!screen->showOnboardingView());
    // Withdrawn before the pages close, so what follows checks the overlay's return and not a
    // sheet that was waiting.
    f.model->setPreviewModelVisible(false);
    screen->helpPageView()->close();
    QVERIFY(!screen->showInfo());
    QVERIFY(screen->overlay());
}

// A completed pass refuses the swipe, unlike the one ended by hand after four shots, because
// resuming would skip the choice the sheet asks for.
void CaptureScreenTest::swipeIsRefusedWhileThePassNeedsAChoice()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    f.session()->setShots(40, true);
    QVERIFY(screen->onboardingView()->isSwipeDismissDisabled());
    // Called although swiping is disabled, to show that the screen itself refuses it and the
    // session stays paused.
    screen->swipeDismissOnboardingView();
    QVERIFY(screen->showOnboardingView());
    QVERIFY(f.session()->isPaused());
}

// "Finish" was pressed from a pass the user ended by hand: the sheet takes no touches
// while the session finishes, and no swipe either, which would resume the session.
void CaptureScreenTest::swipeIsRefusedWhileTheSessionFinishes()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    f.model->setOrbitState(OrbitState::capturing);
    // The third orbit with 40 shots but not complete gives a state whose sheet can be swiped away.
    f.model->setOrbit(Orbit::orbit3);
    f.session()->setShots(40, false);
    screen->overlay()->nextButton()->tap();
    QVERIFY(screen->onboardingView());
    QCOMPARE(screen->onboardingView()->stateMachine()->currentState(), OnboardingState::thirdSegmentNeedsWork);
    // Swiping is still allowed at this point, so the refusal below comes from the finishing state
    // and not from the pass.
    QVERIFY(!screen->onboardingView()->isSwipeDismissDisabled());
    f.session()->pushState({Kind::finishing, {}});
    pump();
    QVERIFY(screen->onboardingView()->ignoresTouches());
    QVERIFY(screen->onboardingView()->isSwipeDismissDisabled());
    screen->swipeDismissOnboardingView();
    pump();
    QVERIFY(screen->showOnboardingView());
    // The model's flag, the pause and the missing overlay are checked as well, because a swipe
    // that got through would change them.
    QVERIFY(f.model->showPreviewModel());
    QVERIFY(f.session()->isPaused());
    QVERIFY(!screen->overlay());
}

// Reset cancels the running session, and the model then starts a new one by itself.
void CaptureScreenTest::resetCancelsTheSession()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    FakeCaptureSession *first = f.session();
    QCOMPARE(screen->overlay()->cancelButton()->label(), QStringLiteral("Reset"));
    // Reset is disabled during the tutorial as well, so the orbit state has to move on first.
    f.model->setOrbitState(OrbitState::capturing);
    screen->overlay()->cancelButton()->tap();
    QVERIFY(f.log("CaptureOverlayView+Buttons").contains("Reset clicked!"));
    // The cancel reaches the session inside the tap. The replacement is checked after the pump,
    // when the queued state changes have been delivered.
    QCOMPARE(first->cancelCount, 1);
    pump();
    QCOMPARE(f.model->state(), ModelState::capturing);
    QVERIFY(f.session() != first);
    // Exactly two: the cancelled session and one successor, so a reset does not start several.
    QCOMPARE(f.sessions.sessions.size(), 2);
}

// A pause takes away the overlay but not the camera, which stays ready underneath. Both changes
// happen without a pump.
void CaptureScreenTest::overlayIsAbsentWhilePaused()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    QVERIFY(screen->overlay());
    f.session()->pause();
    QVERIFY(!screen->overlay());
    QVERIFY(screen->cameraSessionReady());
    f.session()->resume();
    QVERIFY(screen->overlay());
}

void CaptureScreenTest::appearanceRatingAndIdleTimer()
{
    ScreenFixture f;
    // Built directly because showCaptureScreen would already have called appear, and the state
    // before that is checked here.
    CapturePrimaryView screen(f.environment, f.session());
    QVERIFY(!screen.cameraSessionReady());
    QVERIFY(!screen.overlay());
    screen.appear();
    // A second appearance must not ask for a rating again, so the count stays at 1.
    screen.appear();
    QCOMPARE(f.services.device->appRatingRequests(), 1);
    QVERIFY(screen.cameraSessionReady());
    QVERIFY(f.services.device->isIdleTimerDisabled());
    screen.disappear();
    // The device may sleep again once the screen has gone. Without this the idle timer would stay
    // off for the rest of the app.
    QVERIFY(!f.services.device->isIdleTimerDisabled());
}

// Feedback that arrives during the tutorial is held back, not lost.
void CaptureScreenTest::feedbackTextShowsOutsideTheTutorial()
{
    ScreenFixture f;
    auto screen = showCaptureScreen(f);
    f.captureUntilCapturing();
    f.session()->pushFeedback({ObjectCapture::Feedback::objectTooFar});
    pump();
    CaptureOverlayView *overlay = screen->overlay();
    QVERIFY(overlay->tutorialCondition());
    QVERIFY(!overlay->showsFeedback());
    // No feedback is pushed after this and the clock has not moved, so the text shown next is the
    // one that came in during the tutorial.
    f.model->setOrbitState(OrbitState::capturing);
    QVERIFY(overlay->showsFeedback());
    QCOMPARE(overlay->feedbackView()->text(), QStringLiteral("Move Closer"));
}

// Creates the application object whose queued events pump() processes.
QTEST_MAIN(CaptureScreenTest)
#include "tst_capture_screen.moc"
