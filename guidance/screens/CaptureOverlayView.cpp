/*
 * Works out what the capture overlay shows from the session's state, the app model's orbit and the
 * device's orientation. The signals connected in the constructor lead to refresh(), which creates
 * or drops the tutorial video and then emits changed(), so that readers ask the getters again.
 * tutorialCondition() ties the parts together: while it holds, the cancel and next buttons are
 * disabled, feedback is hidden and the hand-over is started. Orientation and feedback text play no
 * part in that condition, so their signals go straight to changed().
 */
#include "CaptureOverlayView.h"

#include "AppDataModel.h"
#include "PassVideos.h"

#include <QtMath>


using Kind = ObjectCapture::CaptureState::Kind;

// The buttons get callbacks rather than values, so cancelEnabled() and nextEnabled() are worked
// out at the moment of a press. The capture button reports a failed start through
// setHasDetectionFailed(), which also updates the guidance text. The help button is given the
// member showInfo_, because the parameter has been moved from.
CaptureOverlayView::CaptureOverlayView(const ScreenEnvironment &environment, ObjectCapture::Session *session,
                                       BoolBinding showInfo, PassTutorialHandOver *handOver, QObject *parent)
    : QObject(parent),
      environment_(environment),
      appModel_(environment.appModel),
      session_(session),
      showInfo_(std::move(showInfo)),
      deviceOrientation_(environment.device ? environment.device->orientation() : Device::Orientation::Unknown),
      cancelButton_(new CancelButton(environment, [this] { return cancelEnabled(); }, this)),
      nextButton_(new NextButton(environment, [this] { return nextEnabled(); }, this)),
      captureButton_(new CaptureButton(environment, session,
                                       BoolBinding{[this] { return hasDetectionFailed_; },
                                                   [this](bool value) { setHasDetectionFailed(value); }},
                                       this)),
      helpButton_(new HelpButton(environment, showInfo_, this)),
      manualShotButton_(new ManualShotButton(session, this)),
      numOfImagesButton_(new NumOfImagesButton(session, this)),
      guidanceView_(new BoundingBoxGuidanceView(environment, session, false, this)),
      feedbackView_(new FeedbackView(this)),
      handOver_(handOver)
{
    if (session_)
        connect(session_, &ObjectCapture::Session::stateChanged, this, &CaptureOverlayView::refresh);
    if (appModel_) {
        connect(appModel_, &AppDataModel::orbitStateChanged, this, &CaptureOverlayView::refresh);
        connect(appModel_, &AppDataModel::orbitChanged, this, &CaptureOverlayView::refresh);
        connect(appModel_, &AppDataModel::hasIndicatedFlipObjectAnywayChanged, this, &CaptureOverlayView::refresh);
        feedbackView_->setMessageList(appModel_->messageList());
        connect(feedbackView_, &FeedbackView::textChanged, this, &CaptureOverlayView::changed);
    }
    if (environment_.device) {
        connect(environment_.device, &Device::orientationChanged, this, [this] {
            deviceOrientation_ = environment_.device->orientation();
            emit changed();
        });
    }
    // The signals report later changes only; this call covers a session that is already capturing
    // when the overlay is made.
    refresh();
}

// The angle is in radians: LandscapeLeft gives a quarter turn, LandscapeRight the same turn the
// other way. Upright, flat and unknown orientations give 0.
qreal CaptureOverlayView::angleFor(Device::Orientation orientation)
{
    switch (orientation) {
    case Device::Orientation::PortraitUpsideDown: return M_PI;
    case Device::Orientation::LandscapeLeft: return M_PI / 2;
    case Device::Orientation::LandscapeRight: return -M_PI / 2;
    default: return 0;
    }
}

Kind CaptureOverlayView::sessionState() const
{
    // A missing session counts as failed, which matches none of the states tested below: no
    // guidance, counter, capture button or right control is shown.
    return session_ ? session_->state().kind : Kind::failed;
}

bool CaptureOverlayView::tutorialCondition() const
{
    return appModel_ && appModel_->orbitState() == OrbitState::initial && sessionState() == Kind::capturing
           && appModel_->orbit() == Orbit::orbit1;
}

bool CaptureOverlayView::cancelEnabled() const
{
    const Kind state = sessionState();
    // Unlike nextEnabled(), this allows detecting, so a detection under way can be reset.
    return !tutorialCondition() && state != Kind::ready && state != Kind::initializing;
}

bool CaptureOverlayView::nextEnabled() const
{
    const Kind state = sessionState();
    if (state == Kind::initializing || state == Kind::ready || state == Kind::detecting)
        return false;
    return !tutorialCondition();
}

CaptureOverlayView::Middle CaptureOverlayView::middle() const
{
    // The video may be missing while the condition holds. The session is then capturing, so the
    // answer falls through to Nothing.
    if (tutorialCondition() && tutorialVideo_)
        return Middle::Tutorial;
    const Kind state = sessionState();
    if (state == Kind::initializing || state == Kind::ready || state == Kind::detecting)
        return Middle::Guidance;
    return Middle::Nothing;
}

qreal CaptureOverlayView::tutorialMaximumHeight() const
{
    return environment_.horizontalSizeClass() == SizeClass::regular ? 350 : 280;
}

bool CaptureOverlayView::showsImageCounter() const
{
    return sessionState() == Kind::capturing;
}

bool CaptureOverlayView::showsCaptureButton() const
{
    const Kind state = sessionState();
    return state == Kind::initializing || state == Kind::ready || state == Kind::detecting;
}

CaptureOverlayView::RightControl CaptureOverlayView::rightControl() const
{
    const Kind state = sessionState();
    if (state == Kind::initializing || state == Kind::ready || state == Kind::detecting)
        return RightControl::Help;
    if (state == Kind::capturing)
        return RightControl::ManualShot;
    return RightControl::Nothing;
}

bool CaptureOverlayView::showsFeedback() const
{
    return !tutorialCondition() && feedbackView_->isShowingMessage();
}

void CaptureOverlayView::setHasDetectionFailed(bool value)
{
    // The flag is stored and passed on before changed() is emitted, so a reader finds overlay and
    // guidance in agreement.
    hasDetectionFailed_ = value;
    guidanceView_->setHasDetectionFailed(value);
    emit changed();
}

void CaptureOverlayView::refresh()
{
    if (tutorialCondition()) {
        // Several signals can arrive while the condition holds; this check keeps one video alive
        // instead of starting another. If no URL was found, the next refresh tries again.
        if (!tutorialVideo_) {
            const QString name = PassVideos::nameForPass(appModel_->orbit(), appModel_->hasIndicatedFlipObjectAnyway(),
                                                         environment_.isTablet());
            const QUrl url = environment_.resources ? environment_.resources->url(name, QStringLiteral("mp4")) : QUrl();
            if (!url.isEmpty()) {
                tutorialVideo_ = new TutorialVideoView(environment_, url, false, tutorialTextDelay,
                                                       tutorialAnimationDuration, handOver_, this);
                tutorialVideo_->appear();
            }
        }
        // Without its video the tutorial still has to hand over, or the pass would never
        // get its controls back.
        if (handOver_)
            handOver_->start(tutorialAnimationDuration);
    } else if (tutorialVideo_) {
        // Deletion waits for the event loop, while the pointer is cleared at once, so readers
        // woken by changed() no longer find the old video.
        tutorialVideo_->deleteLater();
        tutorialVideo_ = nullptr;
    }
    emit changed();
}
