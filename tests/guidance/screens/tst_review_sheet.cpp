/*
 * Drives the capture review sheet as a user would, tapping buttons by label, and checks what the
 * sheet shows and what it does to the model and the session. A test that builds a view first puts
 * its own fixture's model and session into the wanted condition, then opens the view at a given
 * state and taps onwards to states that lie further along. Button columns are flattened to short
 * strings, so labels, colours and spinner are compared in one step. No fixture is shared between
 * tests.
 */
#include "OnboardingView.h"
#include "PassVideos.h"
#include "ScreenFixture.h"

#include <QSignalSpy>
#include <QTest>

using Kind = ObjectCapture::CaptureState::Kind;

namespace {
// QColor equality includes alpha, but name() gives only #rrggbb. A half-transparent QColor(0, 122,
// 255) is therefore not "blue" and comes out as "#007aff", which fails the comparison and shows
// the colour that was found.
QString colorName(const QColor &color)
{
    if (color == QColor(Qt::white))
        return QStringLiteral("white");
    if (color == QColor(0, 122, 255))
        return QStringLiteral("blue");
    return color.name();
}

// "label:labelColour[:bg][:spinner]" per button, in column order.
QStringList describe(const QList<CreateButton *> &buttons)
{
    QStringList out;
    for (const CreateButton *button : buttons) {
        // A button without text keeps its place in the list: with a blue label colour it becomes
        // ":blue". Background comes before spinner, so a busy main button reads
        // "Finish:white:bg-blue:spinner".
        QString text = button->buttonLabel() + QLatin1Char(':') + colorName(button->buttonLabelColor());
        if (button->shouldApplyBackground())
            text += QStringLiteral(":bg-") + colorName(button->buttonBackgroundColor());
        if (button->showBusyIndicator())
            text += QStringLiteral(":spinner");
        out << text;
    }
    return out;
}

// Pumps after the tap, so that work the tap put off can finish before the caller checks anything.
// The Finish test has to look at the moment in between and so calls the button's own tap().
void tap(OnboardingView &view, const QString &label)
{
    CreateButton *button = view.buttonView()->button(label);
    // QVERIFY2 returns from this helper, not from its caller: after an unknown label the test is
    // marked failed but goes on with its next statement. The message lists the buttons that are
    // really there.
    QVERIFY2(button, qPrintable(QStringLiteral("no button \"%1\" in %2").arg(label, describe(view.buttonView()->buttons()).join(", "))));
    button->tap();
    pump();
}
} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills a table, and the slot of
// the same name without the ending runs once per row, so such a pair must be renamed together.
class ReviewSheetTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installTestLocalization(); }

    void buttonsPerReviewState_data();
    void buttonsPerReviewState();
    void titlesAndExplanations_data();
    void titlesAndExplanations();
    void tutorialVideoNames_data();
    void tutorialVideoNames();
    void showsTheVideoOnlyWhenItIsShipped();
    void passMarkers_data();
    void passMarkers();
    void tooFewImagesContinueResumesThePass();
    void flipAnywayStartsTheSecondPassAfterAFlip();
    void continueWithoutFlippingStartsAnotherPass();
    void finishShowsTheSpinnerAndIgnoresTouches();
    void aRefusedInputKeepsTheSheetAndLogs();
    void cancelButtonResumesTheSession();
    void sheetWithoutSessionShowsNothing();
};

// States that the state machine does not accept at creation, such as flipObject, can't be given as
// the opening state. Their rows open at an accepted one and list the labels to tap from there; the
// state column holds where those taps must end.
void ReviewSheetTest::buttonsPerReviewState_data()
{
    QTest::addColumn<OnboardingState>("opening");
    QTest::addColumn<bool>("flippedAnyway");
    QTest::addColumn<QStringList>("taps");
    QTest::addColumn<OnboardingState>("state");
    QTest::addColumn<QStringList>("buttons");

    const QString cont = QStringLiteral("Continue:white:bg-blue");
    // The second button is still in the column here, only without a label, so two entries are
    // expected.
    QTest::newRow("tooFewImages") << OnboardingState::tooFewImages << false << QStringList{} << OnboardingState::tooFewImages
                                  << QStringList{cont, ":blue"};
    QTest::newRow("firstSegmentNeedsWork") << OnboardingState::firstSegmentNeedsWork << false << QStringList{}
                                           << OnboardingState::firstSegmentNeedsWork << QStringList{cont, "Skip:blue"};
    QTest::newRow("firstSegmentComplete") << OnboardingState::firstSegmentComplete << false << QStringList{}
                                          << OnboardingState::firstSegmentComplete << QStringList{cont, "Finish:blue"};
    QTest::newRow("secondSegmentNeedsWork") << OnboardingState::secondSegmentNeedsWork << false << QStringList{}
                                            << OnboardingState::secondSegmentNeedsWork << QStringList{cont, "Skip:blue"};
    QTest::newRow("secondSegmentComplete") << OnboardingState::secondSegmentComplete << false << QStringList{}
                                           << OnboardingState::secondSegmentComplete << QStringList{cont, ":blue"};
    QTest::newRow("thirdSegmentNeedsWork") << OnboardingState::thirdSegmentNeedsWork << false << QStringList{}
                                           << OnboardingState::thirdSegmentNeedsWork << QStringList{cont, "Finish:blue"};
    // With the third segment complete there is no further pass to continue to, so Finish takes the
    // first place and the filled look.
    QTest::newRow("thirdSegmentComplete") << OnboardingState::thirdSegmentComplete << false << QStringList{}
                                          << OnboardingState::thirdSegmentComplete
                                          << QStringList{"Finish:white:bg-blue", ":blue"};
    QTest::newRow("flippingObjectNotRecommended")
        << OnboardingState::firstSegmentComplete << false << QStringList{"Continue"}
        << OnboardingState::flippingObjectNotRecommended << QStringList{cont, "Try to flip object anyway:blue"};
    QTest::newRow("flipObject") << OnboardingState::firstSegmentComplete << false
                                << QStringList{"Continue", "Try to flip object anyway"} << OnboardingState::flipObject
                                << QStringList{cont, "Skip:blue"};
    QTest::newRow("captureFromLowerAngle") << OnboardingState::firstSegmentComplete << false
                                           << QStringList{"Continue", "Continue"} << OnboardingState::captureFromLowerAngle
                                           << QStringList{cont, "Finish:blue"};
    // The taps pass through flippingObjectNotRecommended and flipObject. From flipObject only the
    // input objectCannotBeFlipped leads to captureFromLowerAngle, so the button labelled Skip has
    // to send that input there, not skip.
    QTest::newRow("captureFromLowerAngle via cannot flip")
        << OnboardingState::firstSegmentComplete << false << QStringList{"Continue", "Try to flip object anyway", "Skip"}
        << OnboardingState::captureFromLowerAngle << QStringList{cont, "Finish:blue"};
    // The flag decides where this tap leads: true asks for a second flip, while false, as in the
    // next row, goes to captureFromHigherAngle.
    QTest::newRow("flipObjectASecondTime") << OnboardingState::secondSegmentComplete << true << QStringList{"Continue"}
                                           << OnboardingState::flipObjectASecondTime << QStringList{cont, "Finish:blue"};
    QTest::newRow("captureFromHigherAngle") << OnboardingState::secondSegmentComplete << false << QStringList{"Continue"}
                                            << OnboardingState::captureFromHigherAngle << QStringList{cont, "Finish:blue"};
    QTest::newRow("secondSegmentNeedsWork skip, flipped") << OnboardingState::secondSegmentNeedsWork << true
                                                          << QStringList{"Skip"} << OnboardingState::flipObjectASecondTime
                                                          << QStringList{cont, "Finish:blue"};
    QTest::newRow("secondSegmentNeedsWork skip, not flipped")
        << OnboardingState::secondSegmentNeedsWork << false << QStringList{"Skip"}
        << OnboardingState::captureFromHigherAngle << QStringList{cont, "Finish:blue"};
}

void ReviewSheetTest::buttonsPerReviewState()
{
    QFETCH(OnboardingState, opening);
    QFETCH(bool, flippedAnyway);
    QFETCH(QStringList, taps);
    QFETCH(OnboardingState, state);
    QFETCH(QStringList, buttons);

    ScreenFixture f;
    f.captureUntilCapturing();
    f.model->setHasIndicatedFlipObjectAnyway(flippedAnyway);
    OnboardingView view(f.environment, opening);
    for (const QString &label : taps)
        tap(view, label);
    // QCOMPARE ends the test at the first mismatch. With the state compared first, a wrong path is
    // reported as a wrong state and not as a puzzling list of buttons.
    QCOMPARE(view.stateMachine()->currentState(), state);
    QCOMPARE(describe(view.buttonView()->buttons()), buttons);
    QCOMPARE(view.buttonView()->cancelButton()->buttonLabel(), QStringLiteral("Cancel"));
}

// The texts are compared character by character, line breaks and spelling included, so a change to
// a displayed string needs the same change here.
void ReviewSheetTest::titlesAndExplanations_data()
{
    QTest::addColumn<OnboardingState>("state");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("detail");

    QTest::newRow("tooFewImages") << OnboardingState::tooFewImages << "Keep moving around your object."
                                  << "You need at least 10 images of your object to create a model.";
    QTest::newRow("firstSegmentNeedsWork")
        << OnboardingState::firstSegmentNeedsWork << "Keep going to complete the first segment."
        << "For best quality, capture three segments.\nTap Skip if you can't make it all the way around, but your final model may have missing areas.";
    QTest::newRow("firstSegmentComplete") << OnboardingState::firstSegmentComplete << "First segment complete."
                                          << "For best quality, caputure three segments.";
    QTest::newRow("secondSegmentNeedsWork")
        << OnboardingState::secondSegmentNeedsWork << "Keep going to complete the second segment."
        << "For best quality, capture three segments.\nTap Skip if you can't make it all the way around but your final model may have missing areas.";
    QTest::newRow("secondSegmentComplete") << OnboardingState::secondSegmentComplete << "Second segment complete."
                                           << "For best quality, capture three segments.";
    QTest::newRow("thirdSegmentNeedsWork")
        << OnboardingState::thirdSegmentNeedsWork << "Keep going to complete the final segment."
        << "For best quality, capture three segments. When you're done, tap Finish to complete your object.";
    QTest::newRow("thirdSegmentComplete") << OnboardingState::thirdSegmentComplete << "All segments complete."
                                          << "Tap Finish to process your object.";
    QTest::newRow("flipObject")
        << OnboardingState::flipObject << "Beta Feature: Flip object on its side and capture again."
        << "Make sure that areas you captured previously can still be seen. Avoid flipping your object if it changes the shape.";
    QTest::newRow("flipObjectASecondTime")
        << OnboardingState::flipObjectASecondTime << "Flip object on the opposite side and capture again"
        << "Make sure that areas you captured previously can still be seen. Avoid flipping your object if it changes the shape.";
    QTest::newRow("flippingObjectNotRecommended")
        << OnboardingState::flippingObjectNotRecommended << "Flipping this object is not recommended."
        << "Your object may have single color surfaces or be too reflective to add more segments.\nTap Continue to capture more detail without flipping, or Flip Object Anyway.";
    QTest::newRow("captureFromLowerAngle") << OnboardingState::captureFromLowerAngle
                                           << "Capture your object again from a lower angle."
                                           << "Move down to be level with the base of your object and capture again.";
    QTest::newRow("captureFromHigherAngle")
        << OnboardingState::captureFromHigherAngle << "Capture your object again from a higher angle."
        << "Move above your object and make sure that areas you captured previously can still be seen.";
    // Neither state has a tutorial text. QString treats null and empty as equal, so the functions
    // may return either.
    QTest::newRow("dismiss has none") << OnboardingState::dismiss << "" << "";
    QTest::newRow("reconstruction has none") << OnboardingState::reconstruction << "" << "";
}

// Both functions are static and get the state as an argument, so even states that need taps
// elsewhere are tested without a view.
void ReviewSheetTest::titlesAndExplanations()
{
    QFETCH(OnboardingState, state);
    QFETCH(QString, title);
    QFETCH(QString, detail);
    QCOMPARE(OnboardingTutorialView::titleFor(state), title);
    QCOMPARE(OnboardingTutorialView::detailTextFor(state), detail);
}

// The flip videos are numbered by the segment they lead to: flipObject goes on to the second
// segment and uses -2, flipObjectASecondTime goes on to the third and uses -3.
void ReviewSheetTest::tutorialVideoNames_data()
{
    QTest::addColumn<OnboardingState>("state");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("tablet");
    QTest::newRow("flipObject") << OnboardingState::flipObject << "ScanPasses-iPhone-FixedHeight-2" << "ScanPasses-iPad-FixedHeight-2";
    QTest::newRow("flipObjectASecondTime") << OnboardingState::flipObjectASecondTime << "ScanPasses-iPhone-FixedHeight-3"
                                           << "ScanPasses-iPad-FixedHeight-3";
    QTest::newRow("captureFromLowerAngle") << OnboardingState::captureFromLowerAngle
                                           << "ScanPasses-iPhone-FixedHeight-unflippable-low"
                                           << "ScanPasses-iPad-FixedHeight-unflippable-low";
    QTest::newRow("captureFromHigherAngle") << OnboardingState::captureFromHigherAngle
                                            << "ScanPasses-iPhone-FixedHeight-unflippable-high"
                                            << "ScanPasses-iPad-FixedHeight-unflippable-high";
    QTest::newRow("other") << OnboardingState::tooFewImages << "ScanPasses-iPhone-FixedHeight-1" << "ScanPasses-iPad-FixedHeight-1";
}

void ReviewSheetTest::tutorialVideoNames()
{
    QFETCH(OnboardingState, state);
    QFETCH(QString, phone);
    QFETCH(QString, tablet);
    // The second argument selects the device: false for the iPhone name, true for the iPad name.
    QCOMPARE(PassVideos::nameFor(state, false), phone);
    QCOMPARE(PassVideos::nameFor(state, true), tablet);
}

void ReviewSheetTest::showsTheVideoOnlyWhenItIsShipped()
{
    // flipObject's video is shipped, captureFromLowerAngle's is not: the point cloud stands in.
    ScreenFixture f([](ScreenFixture &f) { f.addVideo(QStringLiteral("ScanPasses-iPhone-FixedHeight-2")); });
    f.captureUntilCapturing();
    OnboardingView flip(f.environment, OnboardingState::firstSegmentComplete);
    // A shipped file alone is not enough: the opening state and flippingObjectNotRecommended must
    // stay without a video until the tap that enters flipObject.
    QVERIFY(!flip.tutorialView()->showsVideo());
    tap(flip, "Continue");
    QVERIFY(!flip.tutorialView()->showsVideo());
    tap(flip, "Try to flip object anyway");
    QCOMPARE(flip.stateMachine()->currentState(), OnboardingState::flipObject);
    QVERIFY(flip.tutorialView()->showsVideo());
    // Fetched only after showsVideo() has passed, because tutorialVideo() is null on a sheet with
    // no video, as the end of this test checks.
    TutorialVideoView *video = flip.tutorialView()->tutorialVideo();
    QVERIFY(video->url().toLocalFile().endsWith("ScanPasses-iPhone-FixedHeight-2.mp4"));
    QVERIFY(video->isInReviewSheet());
    QCOMPARE(video->textDelay(), 0.3);
    QCOMPARE(video->animationDuration(), 4.0);

    // This view opens at firstSegmentComplete while the first one still stands at flipObject: each
    // view keeps its own state, although both use the same environment.
    OnboardingView low(f.environment, OnboardingState::firstSegmentComplete);
    tap(low, "Continue");
    tap(low, "Continue");
    QCOMPARE(low.stateMachine()->currentState(), OnboardingState::captureFromLowerAngle);
    QVERIFY(!low.tutorialView()->showsVideo());
    QVERIFY(!low.tutorialView()->tutorialVideo());
}

// A marker is filled if its pass comes before the current orbit, or is the current one and
// completed. With orbit2 not completed, 1 is filled while 2 and 3 stay outlines; with orbit3
// completed, all three are filled.
void ReviewSheetTest::passMarkers_data()
{
    QTest::addColumn<Orbit>("orbit");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QStringList>("symbols");
    QTest::newRow("first pass under way") << Orbit::orbit1 << false << QStringList{"1.circle", "2.circle", "3.circle"};
    QTest::newRow("first pass complete") << Orbit::orbit1 << true << QStringList{"1.circle.fill", "2.circle", "3.circle"};
    QTest::newRow("second pass under way") << Orbit::orbit2 << false << QStringList{"1.circle.fill", "2.circle", "3.circle"};
    QTest::newRow("third pass complete") << Orbit::orbit3 << true
                                         << QStringList{"1.circle.fill", "2.circle.fill", "3.circle.fill"};
}

void ReviewSheetTest::passMarkers()
{
    QFETCH(Orbit, orbit);
    QFETCH(bool, completed);
    QFETCH(QStringList, symbols);
    ScreenFixture f;
    f.captureUntilCapturing();
    f.model->setOrbit(orbit);
    f.session()->setShots(20, completed);
    // The opening state is the same for all rows, even those for orbit2 and orbit3, so the markers
    // are shown to follow the pass and not the sheet's state.
    OnboardingView view(f.environment, OnboardingState::firstSegmentComplete);
    QStringList shown;
    for (const QVariant &marker : view.tutorialView()->passMarkers())
        shown << marker.toMap().value("symbol").toString();
    QCOMPARE(shown, symbols);
}

void ReviewSheetTest::tooFewImagesContinueResumesThePass()
{
    ScreenFixture f;
    f.captureUntilCapturing();
    // Nine shots are one short of the ten at which this sheet stops being the right one.
    f.session()->setShots(9, false);
    f.model->setPreviewModelVisible(true);
    // Confirms that showing the preview paused the session. Otherwise the later !isPaused() check
    // would also pass if nothing had been paused at all.
    QVERIFY(f.session()->isPaused());
    OnboardingView view(f.environment, OnboardingState::tooFewImages);
    tap(view, "Continue");
    QCOMPARE(view.stateMachine()->currentState(), OnboardingState::firstSegment);
    QVERIFY(!f.model->showPreviewModel());
    QVERIFY(!f.session()->isPaused());
    QCOMPARE(f.model->orbit(), Orbit::orbit1);
    // The two counters are added so that one check rules out a new pass of either sort: the
    // current pass is resumed, not replaced.
    QCOMPARE(f.session()->beginNewScanPassCount + f.session()->beginNewScanPassAfterFlipCount, 0);
    QVERIFY(f.log("OnboardingButtonView").contains("Continue clicked!"));
}

void ReviewSheetTest::flipAnywayStartsTheSecondPassAfterAFlip()
{
    ScreenFixture f;
    f.captureUntilCapturing();
    // Set to something other than initial, so that finding OrbitState::initial at the end proves
    // that the new pass reset it.
    f.model->setOrbitState(OrbitState::capturing);
    f.session()->setShots(30, true);
    f.model->setPreviewModelVisible(true);
    OnboardingView view(f.environment, OnboardingState::firstSegmentComplete);
    tap(view, "Continue");
    // The optional is still empty here, which keeps "not answered yet" apart from an answer of
    // false.
    QVERIFY(!view.buttonView()->userHasIndicatedFlipObjectAnyway().has_value());
    tap(view, "Try to flip object anyway");
    QCOMPARE(view.buttonView()->userHasIndicatedFlipObjectAnyway(), std::optional<bool>(true));
    // The flag reaches the model only when the next pass begins.
    QVERIFY(!f.model->hasIndicatedFlipObjectAnyway());
    tap(view, "Continue");
    QCOMPARE(view.stateMachine()->currentState(), OnboardingState::secondSegment);
    QVERIFY(f.model->hasIndicatedFlipObjectAnyway());
    QVERIFY(f.model->isObjectFlipped());
    QCOMPARE(f.session()->beginNewScanPassAfterFlipCount, 1);
    QCOMPARE(f.session()->beginNewScanPassCount, 0);
    QCOMPARE(f.model->orbit(), Orbit::orbit2);
    QCOMPARE(f.model->orbitState(), OrbitState::initial);
    QVERIFY(!f.model->showPreviewModel());
    QVERIFY(!f.session()->isPaused());
}

void ReviewSheetTest::continueWithoutFlippingStartsAnotherPass()
{
    ScreenFixture f;
    f.captureUntilCapturing();
    // The orbit is already the last one although the sheet opens for the first segment, so that
    // starting another pass is tried where no next orbit exists.
    f.model->setOrbit(Orbit::orbit3);
    f.session()->setShots(60, true);
    OnboardingView view(f.environment, OnboardingState::firstSegmentComplete);
    // The taps lead to flippingObjectNotRecommended, captureFromLowerAngle and
    // additionalOrbitOnCurrentSegment in turn. Just the last one begins a pass, so the counter
    // below must be 1, not 3.
    tap(view, "Continue");
    tap(view, "Continue");
    tap(view, "Continue");
    QCOMPARE(view.stateMachine()->currentState(), OnboardingState::additionalOrbitOnCurrentSegment);
    QCOMPARE(f.session()->beginNewScanPassCount, 1);
    QVERIFY(!f.model->isObjectFlipped());
    // The last pass stays the last.
    QCOMPARE(f.model->orbit(), Orbit::orbit3);
}

void ReviewSheetTest::finishShowsTheSpinnerAndIgnoresTouches()
{
    ScreenFixture f;
    f.captureUntilCapturing();
    f.model->setOrbit(Orbit::orbit3);
    f.session()->setShots(90, true);
    OnboardingView view(f.environment, OnboardingState::thirdSegmentComplete);
    QVERIFY(!view.ignoresTouches());
    QVERIFY(view.isSwipeDismissDisabled());
    // The session is moved to finishing without a tap on Finish, which shows that the spinner and
    // the blocked touches follow the session's state and not the button.
    f.session()->pushState({Kind::finishing, {}});
    QCOMPARE(describe(view.buttonView()->buttons()), (QStringList{"Finish:white:bg-blue:spinner", ":blue"}));
    QVERIFY(view.ignoresTouches());

    // The tap needs a new fixture, because the first session is already finishing.
    ScreenFixture g;
    g.captureUntilCapturing();
    OnboardingView finishing(g.environment, OnboardingState::thirdSegmentComplete);
    const OnboardingState before = finishing.stateMachine()->currentState();
    // Not done through the helper, which would pump at once: the call to the session and the
    // unmoved sheet are checked before the model gets a chance to change.
    finishing.buttonView()->button("Finish")->tap();
    QCOMPARE(g.session()->finishCount, 1);
    // No input is sent for Finish.
    QCOMPARE(finishing.stateMachine()->currentState(), before);
    pump();
    QCOMPARE(g.model->state(), ModelState::reconstructing);
}

void ReviewSheetTest::aRefusedInputKeepsTheSheetAndLogs()
{
    ScreenFixture f;
    f.captureUntilCapturing();
    OnboardingView view(f.environment, OnboardingState::firstSegmentNeedsWork);
    const QStringList before = describe(view.buttonView()->buttons());
    // The sheet offers Continue and Skip in this state but no Finish, so the input is sent
    // straight to the button view to bring about the refusal.
    view.buttonView()->sendInput(OnboardingUserInput::finish());
    QCOMPARE(view.stateMachine()->currentState(), OnboardingState::firstSegmentNeedsWork);
    QCOMPARE(describe(view.buttonView()->buttons()), before);
    // The message is checked twice, here for its level and below for the category it is logged
    // under.
    QVERIFY(f.services.logSink->contains(LogLevel::Default, "Could not move to new state in User Guide state machine"));
    QVERIFY(f.log("OnboardingButtonView").contains("Could not move to new state in User Guide state machine"));
}

void ReviewSheetTest::cancelButtonResumesTheSession()
{
    ScreenFixture f;
    f.captureUntilCapturing();
    OnboardingView view(f.environment, OnboardingState::firstSegmentNeedsWork);
    // Without a preview up nothing changes.
    view.buttonView()->cancelButton()->tap();
    QCOMPARE(f.session()->resumeCount, 0);
    QVERIFY(f.log("CancelButton").contains("Cancel button clicked!"));

    f.model->setPreviewModelVisible(true);
    view.buttonView()->cancelButton()->tap();
    QVERIFY(!f.model->showPreviewModel());
    // Two taps give one resume but two log lines: a tap is logged in either case, while resuming
    // depends on a visible preview.
    QCOMPARE(f.session()->resumeCount, 1);
    QCOMPARE(f.log("CancelButton").count("Cancel button clicked!"), 2);
}

void ReviewSheetTest::sheetWithoutSessionShowsNothing()
{
    // Support is turned off in the setup callback because the model has to come up without a
    // session. For the same reason captureUntilCapturing() is not called here.
    ScreenFixture f([](ScreenFixture &f) { f.sessions.supported = false; });
    QVERIFY(!f.model->objectCaptureSession());
    OnboardingView view(f.environment, OnboardingState::tooFewImages);
    QVERIFY(!view.hasSession());
    QVERIFY(view.ignoresTouches());
    QVERIFY(view.tutorialView()->passMarkers().isEmpty());
}

// Supplies main() with an application object for the views. The .moc include has to follow because
// the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(ReviewSheetTest)
#include "tst_review_sheet.moc"
