#pragma once

#include "PassTutorialHandOver.h"
#include "PlayerView.h"
#include "ScreenEnvironment.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class AppDataModel;

// The pass tutorial: a short transparent video of how to walk round the object. Over
// the camera it carries the pass caption and starts the screen's hand-over to capturing
// after its animation; in the review sheet it only plays.
class TutorialVideoView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screens that show it")
    Q_PROPERTY(QUrl url READ url CONSTANT)
    Q_PROPERTY(bool isInReviewSheet READ isInReviewSheet CONSTANT)
    Q_PROPERTY(bool isShowing READ isShowing NOTIFY isShowingChanged)
    Q_PROPERTY(bool showsCaption READ showsCaption CONSTANT)
    Q_PROPERTY(QString caption READ caption NOTIFY captionChanged)
    Q_PROPERTY(PlayerView *playerView READ playerView CONSTANT)

public:
    static constexpr double defaultTextDelay = 0.3;
    static constexpr double defaultAnimationDuration = 4.0;

    TutorialVideoView(const ScreenEnvironment &environment, QUrl url, bool isInReviewSheet,
                      double textDelay = defaultTextDelay, double animationDuration = defaultAnimationDuration,
                      PassTutorialHandOver *handOver = nullptr, QObject *parent = nullptr);

    QUrl url() const { return url_; }
    bool isInReviewSheet() const { return isInReviewSheet_; }
    bool isShowing() const { return isShowing_; }
    bool showsCaption() const { return !isInReviewSheet_; }
    // The pass guidance text for the model's current pass.
    QString caption() const;
    PlayerView *playerView() const { return playerView_; }
    double textDelay() const { return textDelay_; }
    double animationDuration() const { return animationDuration_; }

    // Fades in after the text delay; over the camera also starts the hand-over, which ends
    // the pass tutorial after the animation duration (unless it is already counting down).
    // Runs once, however often the view reappears.
    Q_INVOKABLE void appear();

signals:
    void isShowingChanged();
    void captionChanged();

private:
    ScreenEnvironment environment_;
    QPointer<AppDataModel> appModel_;
    QUrl url_;
    bool isInReviewSheet_;
    double textDelay_;
    double animationDuration_;
    PassTutorialHandOver *handOver_;
    bool isShowing_ = false;
    bool appeared_ = false;
    PlayerView *playerView_;
};
