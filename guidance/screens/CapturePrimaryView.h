#pragma once

#include "CaptureOverlayView.h"
#include "Device.h"
#include "HelpPageView.h"
#include "ObjectCaptureSession.h"
#include "OnboardingView.h"
#include "PassTutorialHandOver.h"
#include "ScreenEnvironment.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class AppDataModel;

// The capture screen: the session's camera feed under the overlay, the help sheet and
// the review sheet between passes.
class CapturePrimaryView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("shown by the root screen")
    Q_PROPERTY(QObject *session READ sessionObject CONSTANT)
    Q_PROPERTY(bool cameraSessionReady READ cameraSessionReady NOTIFY cameraSessionReadyChanged)
    Q_PROPERTY(bool showInfo READ showInfo WRITE setShowInfo NOTIFY showInfoChanged)
    Q_PROPERTY(bool showOnboardingView READ showOnboardingView NOTIFY showOnboardingViewChanged)
    Q_PROPERTY(CaptureOverlayView *overlay READ overlay NOTIFY overlayChanged)
    Q_PROPERTY(qreal blurRadius READ blurRadius NOTIFY blurRadiusChanged)
    Q_PROPERTY(QString cameraFeedAccessibleName READ cameraFeedAccessibleName CONSTANT)
    Q_PROPERTY(HelpPageView *helpPageView READ helpPageView NOTIFY showInfoChanged)
    Q_PROPERTY(OnboardingView *onboardingView READ onboardingView NOTIFY showOnboardingViewChanged)

public:
    CapturePrimaryView(const ScreenEnvironment &environment, ObjectCapture::Session *session, QObject *parent = nullptr);
    ~CapturePrimaryView() override;

    ObjectCapture::Session *session() const { return session_; }
    QObject *sessionObject() const { return session_; }
    bool cameraSessionReady() const { return cameraSessionReady_; }
    bool showInfo() const { return showInfo_; }
    void setShowInfo(bool value);
    bool showOnboardingView() const { return showOnboardingView_; }
    // Present exactly while the overlay condition holds (and the camera view is up).
    CaptureOverlayView *overlay() const { return overlay_; }
    bool overlayCondition() const;
    qreal blurRadius() const;
    static QString cameraFeedAccessibleName();
    HelpPageView *helpPageView() const { return helpPageView_; }
    // Null while the sheet is down, and when it is up but has nothing to show.
    OnboardingView *onboardingView() const { return onboardingView_; }

    // The screen appears: the rating request, the camera view, the idle timer off.
    Q_INVOKABLE void appear();
    // The screen goes away: the idle timer on again.
    Q_INVOKABLE void disappear();
    // The review sheet is pulled down by the user (refused while the pass needs a choice).
    Q_INVOKABLE void swipeDismissOnboardingView();
    // The review sheet goes away by any means: the session resumes.
    Q_INVOKABLE void dismissOnboardingView();

signals:
    void cameraSessionReadyChanged();
    void showInfoChanged();
    void showOnboardingViewChanged();
    void overlayChanged();
    void blurRadiusChanged();

private:
    void setShowOnboardingView(bool value);
    void updateOverlay();
    void onUserCompletedScanPassChanged();
    void onShowPreviewModelChanged();

    ScreenEnvironment environment_;
    QPointer<AppDataModel> appModel_;
    QPointer<ObjectCapture::Session> session_;
    bool cameraSessionReady_ = false;
    bool showInfo_ = false;
    bool showOnboardingView_ = false;
    bool lastUserCompletedScanPass_ = false;
    // One per session, as this screen is: overlays come and go while it counts down.
    PassTutorialHandOver tutorialHandOver_;
    CaptureOverlayView *overlay_ = nullptr;
    HelpPageView *helpPageView_ = nullptr;
    OnboardingView *onboardingView_ = nullptr;
    Device::AwakeHold awake_; // while the screen is on show
};
