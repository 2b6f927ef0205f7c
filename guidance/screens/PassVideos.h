#pragma once

#include "CaptureTypes.h"
#include "OnboardingStateMachine.h"

#include <QString>

// Names of the pass tutorial videos ("mp4" resources), by device kind and review state.
namespace PassVideos {

QString nameFor(OnboardingState state, bool isTablet);
// The video for a pass about to begin: the first pass, a pass after a chosen flip, or
// a pass from a lower (second) or higher (third) angle.
QString nameForPass(Orbit orbit, bool hasIndicatedFlipObjectAnyway, bool isTablet);

} // namespace PassVideos
