#pragma once

#include "AppDataModel.h"
#include "OnboardingStateMachine.h"

#include <optional>

// The state the review sheet opens in for the pass just made; none without a session.
std::optional<OnboardingState> reviewStateForCurrentPass(const AppDataModel &model);
