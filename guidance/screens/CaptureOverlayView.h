/*
 * Holds the state from which the controls and guidance over the camera feed are drawn. The
 * constructor takes the session, the shared environment, the screen's help flag as a binding and
 * the tutorial hand-over; QML then reads the results as properties. The properties that can change
 * share the one signal changed(), so a single emission makes QML read them again together.
 * tutorialCondition() steers much of the rest: while it is true, the cancel button and the bottom
 * bar have opacity 0, the background is dimmed and touches are refused.
 */
#pragma once

#include "BoolBinding.h"
#include "BoundingBoxGuidanceView.h"
#include "CaptureOverlayControls.h"
#include "Device.h"
#include "FeedbackView.h"
#include "PassTutorialHandOver.h"
#include "ObjectCaptureSession.h"
#include "ScreenEnvironment.h"
#include "TutorialVideoView.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class AppDataModel;

// The controls and guidance over the camera feed: "Reset" and "Next" at the top, the
// detection guidance or the first pass's tutorial in the middle, and the image counter,
// capture button and help or manual-shot button at the bottom.
class CaptureOverlayView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the capture screen")
    Q_PROPERTY(bool tutorialCondition READ tutorialCondition NOTIFY changed)
    Q_PROPERTY(CaptureOverlayCancelButton *cancelButton READ cancelButton CONSTANT)
    Q_PROPERTY(CaptureOverlayNextButton *nextButton READ nextButton CONSTANT)
    Q_PROPERTY(CaptureOverlayCaptureButton *captureButton READ captureButton CONSTANT)
    Q_PROPERTY(CaptureOverlayHelpButton *helpButton READ helpButton CONSTANT)
    Q_PROPERTY(CaptureOverlayManualShotButton *manualShotButton READ manualShotButton CONSTANT)
    Q_PROPERTY(CaptureOverlayNumOfImagesButton *numOfImagesButton READ numOfImagesButton CONSTANT)
    Q_PROPERTY(qreal cancelOpacity READ cancelOpacity NOTIFY changed)
    Q_PROPERTY(bool cancelEnabled READ cancelEnabled NOTIFY changed)
    Q_PROPERTY(qreal nextOpacity READ nextOpacity NOTIFY changed)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY changed)
    Q_PROPERTY(Middle middle READ middle NOTIFY changed)
    Q_PROPERTY(TutorialVideoView *tutorialVideo READ tutorialVideo NOTIFY changed)
    Q_PROPERTY(qreal tutorialMaximumHeight READ tutorialMaximumHeight CONSTANT)
    Q_PROPERTY(BoundingBoxGuidanceView *guidanceView READ guidanceView NOTIFY changed)
    Q_PROPERTY(bool showsImageCounter READ showsImageCounter NOTIFY changed)
    Q_PROPERTY(bool showsCaptureButton READ showsCaptureButton NOTIFY changed)
    Q_PROPERTY(RightControl rightControl READ rightControl NOTIFY changed)
    Q_PROPERTY(qreal bottomBarOpacity READ bottomBarOpacity NOTIFY changed)
    Q_PROPERTY(bool dimsBackground READ tutorialCondition NOTIFY changed)
    Q_PROPERTY(bool acceptsTouches READ acceptsTouches NOTIFY changed)
    Q_PROPERTY(qreal orientationAngle READ orientationAngle NOTIFY changed)
    Q_PROPERTY(bool showsFeedback READ showsFeedback NOTIFY changed)
    Q_PROPERTY(FeedbackView *feedbackView READ feedbackView CONSTANT)

public:
    using CaptureButton = CaptureOverlayCaptureButton;
    using NextButton = CaptureOverlayNextButton;
    using CancelButton = CaptureOverlayCancelButton;
    using HelpButton = CaptureOverlayHelpButton;
    using ManualShotButton = CaptureOverlayManualShotButton;
    using NumOfImagesButton = CaptureOverlayNumOfImagesButton;

    enum class Middle { Nothing, Tutorial, Guidance };
    // Registers the enum with the meta-object system so that QML can compare its values by name.
    // As a single value, it keeps the tutorial and the detection guidance from taking the middle
    // at the same time.
    Q_ENUM(Middle)
    enum class RightControl { Nothing, Help, ManualShot };
    Q_ENUM(RightControl)

    static constexpr double tutorialTextDelay = 0.3;
    static constexpr double tutorialAnimationDuration = 4.0;

    // Appears on creation: the first pass's tutorial starts at once when it is due. Its
    // hand-over to capturing is the capture screen's, which outlives this overlay.
    CaptureOverlayView(const ScreenEnvironment &environment, ObjectCapture::Session *session, BoolBinding showInfo,
                       PassTutorialHandOver *handOver, QObject *parent = nullptr);

    // Radians: upside down half a turn, landscape left a quarter, landscape right minus a quarter.
    static qreal angleFor(Device::Orientation orientation);

    // Read by cancelOpacity(), bottomBarOpacity(), acceptsTouches() and the dimsBackground
    // property. When its result changes, changed() has to follow, or these go stale together.
    bool tutorialCondition() const;
    CancelButton *cancelButton() const { return cancelButton_; }
    NextButton *nextButton() const { return nextButton_; }
    CaptureButton *captureButton() const { return captureButton_; }
    HelpButton *helpButton() const { return helpButton_; }
    ManualShotButton *manualShotButton() const { return manualShotButton_; }
    NumOfImagesButton *numOfImagesButton() const { return numOfImagesButton_; }
    qreal cancelOpacity() const { return tutorialCondition() ? 0 : 1; }
    bool cancelEnabled() const;
    // Follows nextEnabled(), so the button cannot be visible but disabled. cancelOpacity()
    // differs: it takes its value from the tutorial, not from cancelEnabled().
    qreal nextOpacity() const { return nextEnabled() ? 1 : 0; }
    bool nextEnabled() const;
    Middle middle() const;
    TutorialVideoView *tutorialVideo() const { return tutorialVideo_; }
    qreal tutorialMaximumHeight() const;
    // Null unless the middle is Guidance, whatever guidanceView_ holds, so QML bindings on it must
    // cope with null.
    BoundingBoxGuidanceView *guidanceView() const { return middle() == Middle::Guidance ? guidanceView_ : nullptr; }
    bool showsImageCounter() const;
    bool showsCaptureButton() const;
    RightControl rightControl() const;
    qreal bottomBarOpacity() const { return tutorialCondition() ? 0 : 1; }
    bool acceptsTouches() const { return !tutorialCondition(); }
    Device::Orientation deviceOrientation() const { return deviceOrientation_; }
    // The stored orientation starts as Unknown, so angleFor() needs a usable result for that value
    // as well.
    qreal orientationAngle() const { return angleFor(deviceOrientation_); }
    bool showsFeedback() const;
    FeedbackView *feedbackView() const { return feedbackView_; }
    bool hasDetectionFailed() const { return hasDetectionFailed_; }

signals:
    void changed();

private:
    ObjectCapture::CaptureState::Kind sessionState() const;
    void refresh();
    void setHasDetectionFailed(bool value);

    ScreenEnvironment environment_;
    // This pointer and session_ turn null by themselves when their objects are destroyed, so both
    // need a test before use.
    QPointer<AppDataModel> appModel_;
    QPointer<ObjectCapture::Session> session_;
    // Reads and writes the screen's own flag instead of holding a copy. Writing true reaches
    // CapturePrimaryView::setShowInfo(), which drops this overlay; its deletion waits for the
    // event loop, so the code that wrote the flag can still finish.
    BoolBinding showInfo_;
    bool hasDetectionFailed_ = false;
    Device::Orientation deviceOrientation_ = Device::Orientation::Unknown;
    // The control pointers have no initial value, so the constructor must set them. Those exposed
    // as CONSTANT properties must not be replaced later, as QML would not be told.
    CancelButton *cancelButton_;
    NextButton *nextButton_;
    CaptureButton *captureButton_;
    HelpButton *helpButton_;
    ManualShotButton *manualShotButton_;
    NumOfImagesButton *numOfImagesButton_;
    BoundingBoxGuidanceView *guidanceView_;
    FeedbackView *feedbackView_;
    // Borrowed: the screen passes the address of its own member and gives the same one to each
    // later overlay, so it must not be deleted here.
    PassTutorialHandOver *handOver_;
    TutorialVideoView *tutorialVideo_ = nullptr;
};
