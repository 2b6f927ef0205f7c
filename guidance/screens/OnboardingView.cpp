#include "OnboardingView.h"

#include "TextFitting.h"

#include <QGuiApplication>

#include "AppDataModel.h"
#include "PassVideos.h"

#include <algorithm>
#include <chrono>
#include <cmath>

using Kind = ObjectCapture::CaptureState::Kind;

namespace {
const QColor blue(0, 122, 255);
const int minimumNumberOfImages = 10;

bool isVideoState(OnboardingState state)
{
    return state == OnboardingState::flipObject || state == OnboardingState::flipObjectASecondTime
           || state == OnboardingState::captureFromLowerAngle || state == OnboardingState::captureFromHigherAngle;
}
} // namespace

// ---------------------------------------------------------------------------------------
OnboardingTutorialView::OnboardingTutorialView(const ScreenEnvironment &environment, ObjectCapture::Session *session,
                                               OnboardingStateMachine *stateMachine, QObject *parent)
    : QObject(parent), environment_(environment), appModel_(environment.appModel), session_(session),
      stateMachine_(stateMachine)
{
    connect(stateMachine_, &OnboardingStateMachine::currentStateChanged, this, &OnboardingTutorialView::refresh);
    if (session_)
        connect(session_, &ObjectCapture::Session::userCompletedScanPassChanged, this, &OnboardingTutorialView::changed);
    if (appModel_)
        connect(appModel_, &AppDataModel::orbitChanged, this, &OnboardingTutorialView::changed);
    refresh();
}

void OnboardingTutorialView::refresh()
{
    const QString name = tutorialNameFor(stateMachine_->currentState());
    const QUrl url = name.isEmpty() || !environment_.resources ? QUrl()
                                                               : environment_.resources->url(name, QStringLiteral("mp4"));
    if (tutorialVideo_ && tutorialVideo_->url() != url) {
        tutorialVideo_->deleteLater();
        tutorialVideo_ = nullptr;
    }
    if (!tutorialVideo_ && !url.isEmpty())
        tutorialVideo_ = new TutorialVideoView(environment_, url, true, TutorialVideoView::defaultTextDelay,
                                               TutorialVideoView::defaultAnimationDuration, nullptr, this);
    const bool showsPointCloud = session_ && !tutorialVideo_;
    if (!showsPointCloud) {
        turning_.reset();
    } else if (!turning_ && environment_.scheduler) {
        turning_ = environment_.scheduler->repeating(std::chrono::milliseconds(pointCloudTurnStepMilliseconds), [this] {
            pointCloudTurn_ = std::fmod(pointCloudTurn_ + pointCloudDegreesPerSecond * pointCloudTurnStepMilliseconds / 1000,
                                        360);
            emit pointCloudTurnChanged();
        });
    }
    emit changed();
}

QString OnboardingTutorialView::tutorialNameFor(OnboardingState state) const
{
    if (!isVideoState(state))
        return QString();
    return PassVideos::nameFor(state, environment_.isTablet());
}

QList<bool> OnboardingTutorialView::filledMarkers() const
{
    QList<bool> filled;
    const Orbit current = appModel_ ? appModel_->orbit() : Orbit::orbit1;
    const bool completed = session_ && session_->userCompletedScanPass();
    for (Orbit orbit : ElomirCore::allOrbits)
        filled << (orbit < current || (orbit == current && completed));
    return filled;
}

QVariantList OnboardingTutorialView::passMarkers() const
{
    QVariantList markers;
    if (!session_)
        return markers;
    const QList<bool> filled = filledMarkers();
    for (int i = 0; i < filled.size(); ++i) {
        const QString symbol = QString::number(i + 1) + QStringLiteral(".circle") + (filled[i] ? QStringLiteral(".fill") : QString());
        markers << QVariantMap{{QStringLiteral("symbol"), symbol},
                               {QStringLiteral("number"), i + 1},
                               {QStringLiteral("filled"), filled[i]},
                               {QStringLiteral("accessibleName"), passMarkerAccessibleName(i + 1, filled[i])}};
    }
    return markers;
}

int OnboardingTutorialView::fittedTitlePixelSize(const QString &title, qreal width) const
{
    QFont bold = QGuiApplication::font();
    bold.setBold(true);
    return fittingPixelSize(title, bold, width, 3, titlePixelSize, titlePixelSize / 2);
}

QString OnboardingTutorialView::passMarkerAccessibleName(int pass, bool done)
{
    if (done) {
        //: Spoken pass marker of the review sheet; %1 is the pass number.
        //% "Segment %1, complete"
        return qtTrId("Segment %1, complete (Review, Accessibility)").arg(pass);
    }
    //: Spoken pass marker of the review sheet; %1 is the pass number.
    //% "Segment %1"
    return qtTrId("Segment %1 (Review, Accessibility)").arg(pass);
}

QString OnboardingTutorialView::pointCloudAccessibleName()
{
    //: Spoken name of the captured points shown in the review sheet.
    //% "Captured points of your object"
    return qtTrId("Captured points of your object (Review, Accessibility)");
}

QString OnboardingTutorialView::titleFor(OnboardingState state)
{
    switch (state) {
    case OnboardingState::tooFewImages:
        //: Title when too few images have been taken.
        //% "Keep moving around your object."
        return qtTrId("Keep moving around your object. (Review, Object Capture)");
    case OnboardingState::firstSegmentNeedsWork:
        //: Title when the first segment is not complete.
        //% "Keep going to complete the first segment."
        return qtTrId("Keep going to complete the first segment. (Review, Object Capture)");
    case OnboardingState::firstSegmentComplete:
        //: Title when the first segment is complete.
        //% "First segment complete."
        return qtTrId("First segment complete. (Review, Object Capture)");
    case OnboardingState::secondSegmentNeedsWork:
        //: Title when the second segment is not complete.
        //% "Keep going to complete the second segment."
        return qtTrId("Keep going to complete the second segment. (Review, Object Capture)");
    case OnboardingState::secondSegmentComplete:
        //: Title when the second segment is complete.
        //% "Second segment complete."
        return qtTrId("Second segment complete. (Review, Object Capture)");
    case OnboardingState::thirdSegmentNeedsWork:
        //: Title when the final segment is not complete.
        //% "Keep going to complete the final segment."
        return qtTrId("Keep going to complete the final segment. (Review, Object Capture)");
    case OnboardingState::thirdSegmentComplete:
        //: Title when all segments are complete.
        //% "All segments complete."
        return qtTrId("All segments complete. (Review, Object Capture)");
    case OnboardingState::flipObject:
        //: Title asking to flip the object and capture again.
        //% "Beta Feature: Flip object on its side and capture again."
        return qtTrId("Flip object on its side and capture again. (Review, Object Capture)");
    case OnboardingState::flipObjectASecondTime:
        //: Title asking to flip the object to the opposite side.
        //% "Flip object on the opposite side and capture again"
        return qtTrId("Flip object on the opposite side and capture again. (Review, Object Capture)");
    case OnboardingState::flippingObjectNotRecommended:
        //: Title when flipping the object is not recommended.
        //% "Flipping this object is not recommended."
        return qtTrId("Flipping this object is not recommended. (Review, Object Capture)");
    case OnboardingState::captureFromLowerAngle:
        //: Title asking to capture again from a lower angle.
        //% "Capture your object again from a lower angle."
        return qtTrId("Capture your object again from a lower angle. (Review, Object Capture)");
    case OnboardingState::captureFromHigherAngle:
        //: Title asking to capture again from a higher angle.
        //% "Capture your object again from a higher angle."
        return qtTrId("Capture your object again from a higher angle. (Review, Object Capture)");
    default:
        return QString();
    }
}

QString OnboardingTutorialView::detailTextFor(OnboardingState state)
{
    switch (state) {
    case OnboardingState::tooFewImages: {
        //: Explanation of the minimum number of images; %d is that number.
        //% "You need at least %d images of your object to create a model."
        QString text = qtTrId("You need at least 10 images of your object to create a model. (Review, Object Capture)");
        return text.replace(QStringLiteral("%d"), QString::number(minimumNumberOfImages));
    }
    case OnboardingState::firstSegmentNeedsWork:
        //: Explanation when the first segment is not complete.
        //% "For best quality, capture three segments.\nTap Skip if you can't make it all the way around, but your final model may have missing areas."
        return qtTrId("For best quality, capture three segments.\nTap Skip if you can't make it all the way around, but your final model may have missing areas. (Review, Object Capture, 1st Segment)");
    case OnboardingState::firstSegmentComplete:
        //: Explanation when the first segment is complete.
        //% "For best quality, caputure three segments."
        return qtTrId("For best quality, capture three segments. (Review, Object Capture, 1st Segment)");
    case OnboardingState::secondSegmentNeedsWork:
        //: Explanation when the second segment is not complete.
        //% "For best quality, capture three segments.\nTap Skip if you can't make it all the way around but your final model may have missing areas."
        return qtTrId("For best quality, capture three segments.\nTap Skip if you can't make it all the way around but your final model may have missing areas. (Review, Object Capture, 2nd Segment)");
    case OnboardingState::secondSegmentComplete:
        //: Explanation when the second segment is complete.
        //% "For best quality, capture three segments."
        return qtTrId("For best quality, capture three segments. (Review, Object Capture, 2nd segment)");
    case OnboardingState::thirdSegmentNeedsWork:
        //: Explanation when the final segment is not complete.
        //% "For best quality, capture three segments. When you're done, tap Finish to complete your object."
        return qtTrId("For best quality, capture three segments. When you're done, tap Finish to complete your object. (Review, Object Capture)");
    case OnboardingState::thirdSegmentComplete:
        //: Explanation when all segments are complete.
        //% "Tap Finish to process your object."
        return qtTrId("Tap Finish to process your object. (Review, Object Capture)");
    case OnboardingState::flipObject:
    case OnboardingState::flipObjectASecondTime:
        //: Explanation before a pass with the object flipped.
        //% "Make sure that areas you captured previously can still be seen. Avoid flipping your object if it changes the shape."
        return qtTrId("Make sure that areas you captured previously can still be seen. (Review, Object Capture)");
    case OnboardingState::flippingObjectNotRecommended:
        //: Explanation why flipping is not recommended.
        //% "Your object may have single color surfaces or be too reflective to add more segments.\nTap Continue to capture more detail without flipping, or Flip Object Anyway."
        return qtTrId("Your object may have single color surfaces or be too reflective to add more segments.\nTap Continue to capture more detail without flipping, or Flip Object Anyway. (Review, Object Capture)");
    case OnboardingState::captureFromLowerAngle:
        //: Explanation before a pass from a lower angle.
        //% "Move down to be level with the base of your object and capture again."
        return qtTrId("Move down to be level with the base of your object and capture again. (Review, Object Capture)");
    case OnboardingState::captureFromHigherAngle:
        //: Explanation before a pass from a higher angle.
        //% "Move above your object and make sure that areas you captured previously can still be seen."
        return qtTrId("Move above your object and make sure that areas you captured previously can still be seen. (Review, Object Capture)");
    default:
        return QString();
    }
}

// ---------------------------------------------------------------------------------------
OnboardingButtonView::OnboardingButtonView(const ScreenEnvironment &environment, ObjectCapture::Session *session,
                                           OnboardingStateMachine *stateMachine, QObject *parent)
    : QObject(parent),
      environment_(environment),
      logger_(environment.logger(QStringLiteral("OnboardingButtonView"))),
      appModel_(environment.appModel),
      session_(session),
      stateMachine_(stateMachine),
      //: Title of the button that closes the review sheet.
      //% "Cancel"
      cancelButton_(new CancelButton(environment, qtTrId("Cancel (Object Capture, Point Cloud)"), this))
{
    connect(stateMachine_, &OnboardingStateMachine::currentStateChanged, this, &OnboardingButtonView::rebuild);
    if (session_)
        connect(session_, &ObjectCapture::Session::stateChanged, this, &OnboardingButtonView::rebuild);
    rebuild();
}

CreateButton *OnboardingButtonView::button(const QString &label) const
{
    for (CreateButton *button : buttons_) {
        if (button->buttonLabel() == label)
            return button;
    }
    return nullptr;
}

bool OnboardingButtonView::flippable() const
{
    return appModel_ && appModel_->hasIndicatedFlipObjectAnyway();
}

void OnboardingButtonView::rebuild()
{
    using Input = OnboardingUserInput;
    const QList<Input> inputs = stateMachine_->availableInputs();
    const auto hasKind = [&inputs](Input::Kind kind) {
        return std::any_of(inputs.begin(), inputs.end(), [kind](const Input &input) { return input.kind == kind; });
    };
    const OnboardingState state = stateMachine_->currentState();
    QList<CreateButton *> made;
    const auto add = [&](CreateButton::Options options) {
        made << new CreateButton(std::move(options), environment_, this);
    };

    if (hasKind(Input::Kind::continue_)) {
        //: Button that goes on from the review sheet.
        //% "Continue"
        add({qtTrId("Continue (Object Capture, Point Cloud)"), Qt::white, blue, true, false,
             [this] { sendInput(Input::continueInput(flippable())); }});
    }
    if (inputs.contains(Input::flipObjectAnyway())) {
        //: Button that flips the object although it is not recommended.
        //% "Try to flip object anyway"
        add({qtTrId("Flip object anyway (Object Capture, Point Cloud)"), blue, blue, false, false, [this] {
                 userHasIndicatedFlipObjectAnyway_ = true;
                 sendInput(Input::flipObjectAnyway());
             }});
    }
    if (inputs.contains(Input::skip(false))) {
        //: Button that skips the rest of the segment.
        //% "Skip"
        add({qtTrId("Skip (Object Capture, Point Cloud)"), blue, blue, false, false,
             [this] { sendInput(Input::skip(flippable())); }});
    }
    if (inputs.contains(Input::finish())) {
        const bool prominent = state == OnboardingState::thirdSegmentComplete;
        const bool finishing = session_ && session_->state().kind == Kind::finishing;
        QPointer<ObjectCapture::Session> session = session_;
        //: Button that finishes capturing.
        //% "Finish"
        add({qtTrId("Finish (Object Capture, Point Cloud)"), prominent ? QColor(Qt::white) : blue, blue, prominent,
             finishing, [session] {
                 if (session)
                     session->finish();
             }});
    }
    if (inputs.contains(Input::objectCannotBeFlipped())) {
        //: Button for objects that cannot be flipped.
        //% "Skip"
        add({qtTrId("Can't flip your object? (Object Capture, Point Cloud)"), blue, blue, false, false,
             [this] { sendInput(Input::objectCannotBeFlipped()); }});
    }
    if (state == OnboardingState::tooFewImages || state == OnboardingState::secondSegmentComplete
        || state == OnboardingState::thirdSegmentComplete) {
        // Keeps the column's height steady where the state offers few buttons.
        add({QString(), blue, blue, false, false, {}});
    }

    const QList<CreateButton *> old = buttons_;
    buttons_ = made;
    emit buttonsChanged();
    for (CreateButton *button : old)
        button->deleteLater();
}

void OnboardingButtonView::sendInput(const OnboardingUserInput &input)
{
    if (!stateMachine_->advance(input)) {
        logger_.notice(QStringLiteral("Could not move to new state in User Guide state machine"));
        return;
    }
    switch (stateMachine_->currentState()) {
    case OnboardingState::secondSegment:
    case OnboardingState::thirdSegment:
    case OnboardingState::additionalOrbitOnCurrentSegment:
        beginNextPass();
        break;
    case OnboardingState::dismiss:
    case OnboardingState::firstSegment:
        if (appModel_)
            appModel_->setPreviewModelVisible(false);
        break;
    default:
        break;
    }
}

void OnboardingButtonView::beginNextPass()
{
    if (!appModel_)
        return;
    if (userHasIndicatedFlipObjectAnyway_)
        appModel_->setHasIndicatedFlipObjectAnyway(*userHasIndicatedFlipObjectAnyway_);
    if (appModel_->hasIndicatedFlipObjectAnyway()) {
        if (session_)
            session_->beginNewScanPassAfterFlip();
        appModel_->setIsObjectFlipped(true);
    } else if (session_) {
        session_->beginNewScanPass();
    }
    appModel_->setPreviewModelVisible(false);
    appModel_->setOrbitState(OrbitState::initial);
    appModel_->setOrbit(ElomirCore::next(appModel_->orbit()));
}

// ---------------------------------------------------------------------------------------
OnboardingView::OnboardingView(const ScreenEnvironment &environment, OnboardingState state, QObject *parent)
    : QObject(parent),
      environment_(environment),
      session_(environment.appModel ? environment.appModel->objectCaptureSession() : nullptr),
      stateMachine_(new OnboardingStateMachine(state, *environment.logging, this)),
      tutorialView_(new OnboardingTutorialView(environment, session_, stateMachine_, this)),
      buttonView_(new OnboardingButtonView(environment, session_, stateMachine_, this))
{
    if (session_) {
        connect(session_, &ObjectCapture::Session::stateChanged, this, &OnboardingView::sessionStateChanged);
        connect(session_, &ObjectCapture::Session::userCompletedScanPassChanged, this, &OnboardingView::sessionStateChanged);
        connect(session_, &QObject::destroyed, this, &OnboardingView::sessionStateChanged);
    }
}

bool OnboardingView::isSwipeDismissDisabled() const
{
    // A sheet that takes no touches takes no swipe either: while the session finishes, a
    // dismissal would resume it.
    return ignoresTouches() || session_->userCompletedScanPass();
}

bool OnboardingView::ignoresTouches() const
{
    if (!session_)
        return true;
    const Kind kind = session_->state().kind;
    return kind == Kind::finishing || kind == Kind::completed;
}
