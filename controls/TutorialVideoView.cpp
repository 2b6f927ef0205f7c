/*
 * Runs the timing and caption of the pass tutorial around a non-looping, transparent player.
 * appear() schedules the moment the view shows and, over the camera, starts the hand-over
 * countdown. The caption is computed from the model on each read, and the model's signals tell the
 * drawing when to read it again.
 */
#include "TutorialVideoView.h"

#include "AppDataModel.h"
#include "FeedbackMessages.h"
#include "Scheduler.h"

#include <chrono>

namespace {
Scheduler::Duration fromSeconds(double seconds)
{
    return std::chrono::duration_cast<Scheduler::Duration>(std::chrono::duration<double>(seconds));
}
} // namespace

TutorialVideoView::TutorialVideoView(const ScreenEnvironment &environment, QUrl url, bool isInReviewSheet,
                                     double textDelay, double animationDuration, PassTutorialHandOver *handOver,
                                     QObject *parent)
    : QObject(parent),
      environment_(environment),
      appModel_(environment.appModel),
      url_(std::move(url)),
      isInReviewSheet_(isInReviewSheet),
      textDelay_(textDelay),
      animationDuration_(animationDuration),
      handOver_(isInReviewSheet ? nullptr : handOver),
      // Dark strokes on the sheet's white background; over the camera never inverted.
      playerView_(new PlayerView(url_, true, false, isInReviewSheet && environment.colorScheme == ColorScheme::light,
                                 false, this))
{
    // These two model values decide the caption; without a model it stays empty.
    if (appModel_) {
        connect(appModel_, &AppDataModel::orbitChanged, this, &TutorialVideoView::captionChanged);
        connect(appModel_, &AppDataModel::hasIndicatedFlipObjectAnywayChanged, this, &TutorialVideoView::captionChanged);
    }
}

QString TutorialVideoView::caption() const
{
    if (!appModel_)
        return QString();
    // The order matters: the first pass ignores the flip flag, while in the second pass a set flag
    // wins over the "move low" text.
    if (appModel_->orbit() == Orbit::orbit1)
        return FeedbackMessages::moveSlowlyAroundObject();
    if (appModel_->hasIndicatedFlipObjectAnyway())
        return FeedbackMessages::flipObjectAndMoveAround();
    if (appModel_->orbit() == Orbit::orbit2)
        return FeedbackMessages::moveLowAndCaptureAgain();
    return FeedbackMessages::moveAboveObjectAndCaptureAgain();
}

void TutorialVideoView::appear()
{
    // Without a scheduler the view is not marked as appeared, so a later call can still run.
    if (appeared_ || !environment_.scheduler)
        return;
    appeared_ = true;
    environment_.scheduler->post(fromSeconds(textDelay_), this, [this] {
        if (isShowing_)
            return;
        isShowing_ = true;
        emit isShowingChanged();
    });
    // Null in the review sheet, so replaying the tutorial there cannot move the pass on to
    // capturing.
    if (handOver_)
        handOver_->start(animationDuration_);
}
