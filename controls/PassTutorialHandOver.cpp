#include "PassTutorialHandOver.h"

#include "AppDataModel.h"

#include <chrono>

PassTutorialHandOver::PassTutorialHandOver(AppDataModel *appModel, Scheduler *scheduler)
    : appModel_(appModel), scheduler_(scheduler)
{
}

void PassTutorialHandOver::start(double seconds)
{
    if (isPending() || !scheduler_)
        return;
    const auto delay = std::chrono::duration_cast<Scheduler::Duration>(std::chrono::duration<double>(seconds));
    timer_ = scheduler_->singleShot(delay, [this] {
        // Only the first pass's tutorial: a pass that has moved on meanwhile keeps its state.
        if (appModel_ && appModel_->orbit() == Orbit::orbit1 && appModel_->orbitState() == OrbitState::initial)
            appModel_->setOrbitState(OrbitState::capturing);
    });
}
