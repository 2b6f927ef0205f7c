#pragma once

#include "Scheduler.h"

#include <QPointer>

class AppDataModel;

// The first pass's tutorial hands over to capturing a fixed time after it first appears.
// The countdown belongs to the capture session's screen, not to the overlay or the
// tutorial view: those are rebuilt whenever tracking is limited or the session pauses,
// and a rebuild must neither restart the tutorial nor drop its end.
class PassTutorialHandOver {
public:
    PassTutorialHandOver(AppDataModel *appModel, Scheduler *scheduler);

    // Starts the countdown unless one is already running.
    void start(double seconds);
    bool isPending() const { return timer_ && timer_->isActive(); }

private:
    QPointer<AppDataModel> appModel_;
    Scheduler *scheduler_;
    TimerHandle timer_;
};
