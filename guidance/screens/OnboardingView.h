#pragma once

#include "CancelButton.h"
#include "CreateButton.h"
#include "ObjectCaptureSession.h"
#include "OnboardingStateMachine.h"
#include "Scheduler.h"
#include "ScreenEnvironment.h"
#include "TutorialVideoView.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

class AppDataModel;

// The review sheet's upper half: the point cloud or the next pass's video, the three
// pass markers, and the title and explanation of the review state.
class OnboardingTutorialView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the review sheet")
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString detailText READ detailText NOTIFY changed)
    Q_PROPERTY(bool showsVideo READ showsVideo NOTIFY changed)
    Q_PROPERTY(TutorialVideoView *tutorialVideo READ tutorialVideo NOTIFY changed)
    Q_PROPERTY(QObject *session READ sessionObject CONSTANT)
    Q_PROPERTY(bool showsPassMarkers READ showsPassMarkers NOTIFY changed)
    Q_PROPERTY(QVariantList passMarkers READ passMarkers NOTIFY changed)
    Q_PROPERTY(qreal textSidePadding READ textSidePadding CONSTANT)
    Q_PROPERTY(QString pointCloudAccessibleName READ pointCloudAccessibleName CONSTANT)
    Q_PROPERTY(qreal pointCloudTurn READ pointCloudTurn NOTIFY pointCloudTurnChanged)

public:
    // The point cloud turns slowly while it shows, so its shape reads in depth.
    static constexpr qreal pointCloudDegreesPerSecond = 20;
    static constexpr int pointCloudTurnStepMilliseconds = 50;

    OnboardingTutorialView(const ScreenEnvironment &environment, ObjectCapture::Session *session,
                           OnboardingStateMachine *stateMachine, QObject *parent = nullptr);

    static QString titleFor(OnboardingState state);
    static QString detailTextFor(OnboardingState state);
    // The video of the state when the state has its own and it is shipped; else empty.
    QString tutorialNameFor(OnboardingState state) const;

    QString title() const { return titleFor(stateMachine_->currentState()); }
    static constexpr int titlePixelSize = 30;
    // A title's size at `width`: full size, or smaller (down to half) so it takes at most
    // three lines instead of being cut.
    Q_INVOKABLE int fittedTitlePixelSize(const QString &title, qreal width) const;
    QString detailText() const { return detailTextFor(stateMachine_->currentState()); }
    bool showsVideo() const { return tutorialVideo_ != nullptr; }
    TutorialVideoView *tutorialVideo() const { return tutorialVideo_; }
    ObjectCapture::Session *session() const { return session_; }
    QObject *sessionObject() const { return session_; }
    bool showsPassMarkers() const { return session_ != nullptr; }
    // One per pass in order: {"symbol": "1.circle" / "1.circle.fill", "number": 1, "filled": bool}.
    QVariantList passMarkers() const;
    QList<bool> filledMarkers() const;
    static QString passMarkerAccessibleName(int pass, bool done);
    static QString pointCloudAccessibleName();
    // Degrees about the object's vertical axis, in [0, 360).
    qreal pointCloudTurn() const { return pointCloudTurn_; }
    qreal textSidePadding() const { return environment_.isTablet() ? 50 : 30; }

signals:
    void changed();
    void pointCloudTurnChanged();

private:
    void refresh();

    ScreenEnvironment environment_;
    QPointer<AppDataModel> appModel_;
    QPointer<ObjectCapture::Session> session_;
    OnboardingStateMachine *stateMachine_;
    TutorialVideoView *tutorialVideo_ = nullptr;
    qreal pointCloudTurn_ = 0;
    TimerHandle turning_;
};

// The review sheet's buttons: Cancel at the top and the column the state allows.
class OnboardingButtonView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the review sheet")
    Q_PROPERTY(CancelButton *cancelButton READ cancelButton CONSTANT)
    Q_PROPERTY(QList<CreateButton *> buttons READ buttons NOTIFY buttonsChanged)

public:
    OnboardingButtonView(const ScreenEnvironment &environment, ObjectCapture::Session *session,
                         OnboardingStateMachine *stateMachine, QObject *parent = nullptr);

    CancelButton *cancelButton() const { return cancelButton_; }
    // In column order; the last may be the empty placeholder.
    QList<CreateButton *> buttons() const { return buttons_; }
    CreateButton *button(const QString &label) const;
    std::optional<bool> userHasIndicatedFlipObjectAnyway() const { return userHasIndicatedFlipObjectAnyway_; }

    void sendInput(const OnboardingUserInput &input);
    void beginNextPass();

signals:
    void buttonsChanged();

private:
    void rebuild();
    bool flippable() const;

    ScreenEnvironment environment_;
    Logger logger_;
    QPointer<AppDataModel> appModel_;
    QPointer<ObjectCapture::Session> session_;
    OnboardingStateMachine *stateMachine_;
    CancelButton *cancelButton_;
    QList<CreateButton *> buttons_;
    std::optional<bool> userHasIndicatedFlipObjectAnyway_;
};

// The review sheet between passes, driven by a fresh state machine per opening.
class OnboardingView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("raised by the capture screen")
    Q_PROPERTY(bool hasSession READ hasSession NOTIFY sessionStateChanged)
    Q_PROPERTY(bool darkColorScheme READ darkColorScheme CONSTANT)
    Q_PROPERTY(bool isSwipeDismissDisabled READ isSwipeDismissDisabled NOTIFY sessionStateChanged)
    Q_PROPERTY(bool ignoresTouches READ ignoresTouches NOTIFY sessionStateChanged)
    Q_PROPERTY(OnboardingTutorialView *tutorialView READ tutorialView CONSTANT)
    Q_PROPERTY(OnboardingButtonView *buttonView READ buttonView CONSTANT)

public:
    OnboardingView(const ScreenEnvironment &environment, OnboardingState state, QObject *parent = nullptr);

    bool hasSession() const { return session_ != nullptr; }
    bool darkColorScheme() const { return environment_.colorScheme == ColorScheme::dark; }
    // Not while the pass just made is complete: the user has to choose.
    bool isSwipeDismissDisabled() const;
    // Without a session, and while the session finishes.
    bool ignoresTouches() const;
    OnboardingTutorialView *tutorialView() const { return tutorialView_; }
    OnboardingButtonView *buttonView() const { return buttonView_; }
    OnboardingStateMachine *stateMachine() const { return stateMachine_; }

signals:
    void sessionStateChanged();

private:
    ScreenEnvironment environment_;
    QPointer<ObjectCapture::Session> session_;
    OnboardingStateMachine *stateMachine_;
    OnboardingTutorialView *tutorialView_;
    OnboardingButtonView *buttonView_;
};
