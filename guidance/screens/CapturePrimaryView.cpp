/*
 * Decides which of the overlay, the help pages and the review sheet exist, and replaces each as
 * the session, the app model or the user changes something. The overlay is rebuilt or removed by
 * updateOverlay(), which compares what overlayCondition() wants with what is there. The review
 * sheet follows the model's showPreviewModel flag: a completed pass sets it, its change signal
 * opens the sheet, and closing the sheet clears it again.
 */
#include "CapturePrimaryView.h"

#include "AppDataModel.h"
#include "Device.h"
#include "ReviewState.h"

// lastUserCompletedScanPass_ starts from the session's present value, so a pass completed before
// this view was made does not open the review sheet. The hand-over belongs to this view and not to
// the overlay, so it outlasts each overlay that is given a pointer to it.
CapturePrimaryView::CapturePrimaryView(const ScreenEnvironment &environment, ObjectCapture::Session *session,
                                       QObject *parent)
    : QObject(parent),
      environment_(environment),
      appModel_(environment.appModel),
      session_(session),
      lastUserCompletedScanPass_(session && session->userCompletedScanPass()),
      tutorialHandOver_(environment.appModel, environment.scheduler)
{
    if (session_) {
        connect(session_, &ObjectCapture::Session::userCompletedScanPassChanged, this,
                &CapturePrimaryView::onUserCompletedScanPassChanged);
        connect(session_, &ObjectCapture::Session::isPausedChanged, this, &CapturePrimaryView::updateOverlay);
        connect(session_, &ObjectCapture::Session::cameraTrackingChanged, this, &CapturePrimaryView::updateOverlay);
        connect(session_, &QObject::destroyed, this, &CapturePrimaryView::updateOverlay);
    }
    if (appModel_)
        connect(appModel_, &AppDataModel::showPreviewModelChanged, this, &CapturePrimaryView::onShowPreviewModelChanged);
}

CapturePrimaryView::~CapturePrimaryView() = default;

void CapturePrimaryView::appear()
{
    // Repeated calls keep the one hold on the screen until disappear() releases it.
    if (environment_.device && !awake_)
        awake_ = environment_.device->keepAwake();
    if (!cameraSessionReady_) {
        // The placeholder's first appearance.
        if (environment_.device)
            environment_.device->requestAppRating();
        // This must be set before updateOverlay(), which creates no overlay until it is true. It
        // also keeps the rating request to the first appearance.
        cameraSessionReady_ = true;
        emit cameraSessionReadyChanged();
        updateOverlay();
    }
}

void CapturePrimaryView::disappear()
{
    awake_.reset();
}

bool CapturePrimaryView::overlayCondition() const
{
    // Pausing, losing normal tracking, opening help or opening the review sheet each removes the
    // overlay. A new one is built afterwards, so a failed detection shown in the old guidance is
    // not carried over.
    return !showInfo_ && appModel_ && !appModel_->showPreviewModel() && session_ && !session_->isPaused()
           && session_->cameraTracking() == ObjectCapture::CameraTracking::normal;
}

qreal CapturePrimaryView::blurRadius() const
{
    return appModel_ && appModel_->showPreviewModel() ? 45 : 0;
}

QString CapturePrimaryView::cameraFeedAccessibleName()
{
    //: Spoken name of the camera view with the capture guidance.
    //% "Camera"
    return qtTrId("Camera (Object Capture, Accessibility)");
}

void CapturePrimaryView::updateOverlay()
{
    const bool wanted = cameraSessionReady_ && overlayCondition();
    if (wanted == (overlay_ != nullptr))
        return;
    CaptureOverlayView *old = overlay_;
    overlay_ = wanted ? new CaptureOverlayView(environment_, session_,
                                               BoolBinding{[this] { return showInfo_; },
                                                           [this](bool value) { setShowInfo(value); }},
                                               &tutorialHandOver_, this)
                      : nullptr;
    emit overlayChanged();
    // The old overlay may still be on the call stack: its help button's tap() calls setShowInfo(),
    // which ends up here. Deleting it directly would destroy the button in the middle of its own
    // call.
    if (old)
        old->deleteLater();
}

void CapturePrimaryView::setShowInfo(bool value)
{
    if (showInfo_ == value)
        return;
    showInfo_ = value;
    HelpPageView *old = helpPageView_;
    helpPageView_ = value ? new HelpPageView(environment_,
                                             BoolBinding{[this] { return showInfo_; },
                                                         [this](bool shown) { setShowInfo(shown); }},
                                             this)
                          : nullptr;
    emit showInfoChanged();
    if (old)
        old->deleteLater();
    // This comes after showInfo_ has changed, because overlayCondition() reads it: opening help
    // removes the overlay, closing it can bring the overlay back.
    updateOverlay();
}

void CapturePrimaryView::onUserCompletedScanPassChanged()
{
    const bool completed = session_ && session_->userCompletedScanPass();
    // Only the step from false to true counts. A repeated true does nothing, and a return to false
    // just prepares for the next pass.
    const bool becameTrue = completed && !lastUserCompletedScanPass_;
    lastUserCompletedScanPass_ = completed;
    if (becameTrue && appModel_)
        appModel_->setPreviewModelVisible(true);
    emit blurRadiusChanged();
}

void CapturePrimaryView::onShowPreviewModelChanged()
{
    emit blurRadiusChanged();
    // The review sheet does not open over the help pages.
    if (!showInfo_ && appModel_)
        setShowOnboardingView(appModel_->showPreviewModel());
    updateOverlay();
}

void CapturePrimaryView::setShowOnboardingView(bool value)
{
    // This check also ends the round trip through the model: closing clears showPreviewModel,
    // whose signal calls back with false and stops here.
    if (showOnboardingView_ == value)
        return;
    showOnboardingView_ = value;
    OnboardingView *old = onboardingView_;
    onboardingView_ = nullptr;
    if (value && appModel_) {
        // Without a review state no sheet is made, though showOnboardingView_ stays true until it
        // is dismissed.
        if (const std::optional<OnboardingState> state = reviewStateForCurrentPass(*appModel_))
            onboardingView_ = new OnboardingView(environment_, *state, this);
    }
    emit showOnboardingViewChanged();
    if (old)
        old->deleteLater();
    if (!value && appModel_)
        appModel_->setPreviewModelVisible(false);
}

void CapturePrimaryView::swipeDismissOnboardingView()
{
    // The sheet can refuse a swipe; dismissOnboardingView() closes it without asking.
    if (onboardingView_ && onboardingView_->isSwipeDismissDisabled())
        return;
    dismissOnboardingView();
}

void CapturePrimaryView::dismissOnboardingView()
{
    setShowOnboardingView(false);
}
