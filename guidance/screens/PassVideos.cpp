/*
 * Builds the resource name of a tutorial video from a device prefix and a state suffix; a pass is
 * first turned into a state, so both lookups share one set of suffixes.
 */
#include "PassVideos.h"

namespace PassVideos {

QString nameFor(OnboardingState state, bool isTablet)
{
    const QString prefix = isTablet ? QStringLiteral("ScanPasses-iPad-FixedHeight-")
                                    : QStringLiteral("ScanPasses-iPhone-FixedHeight-");
    switch (state) {
    case OnboardingState::flipObject: return prefix + QStringLiteral("2");
    case OnboardingState::flipObjectASecondTime: return prefix + QStringLiteral("3");
    case OnboardingState::captureFromLowerAngle: return prefix + QStringLiteral("unflippable-low");
    case OnboardingState::captureFromHigherAngle: return prefix + QStringLiteral("unflippable-high");
    // Other states get the first pass's video rather than an empty name, so a caller that wants no
    // video must test the state first, as tutorialNameFor does.
    default: return prefix + QStringLiteral("1");
    }
}

QString nameForPass(Orbit orbit, bool hasIndicatedFlipObjectAnyway, bool isTablet)
{
    switch (orbit) {
    case Orbit::orbit1:
        return nameFor(OnboardingState::firstSegment, isTablet);
    case Orbit::orbit2:
        // Without a flip on a tablet this gives "ScanPasses-iPad-FixedHeight-unflippable-low";
        // with one, the ending is "2".
        return nameFor(hasIndicatedFlipObjectAnyway ? OnboardingState::flipObject : OnboardingState::captureFromLowerAngle,
                       isTablet);
    case Orbit::orbit3:
        return nameFor(hasIndicatedFlipObjectAnyway ? OnboardingState::flipObjectASecondTime
                                                    : OnboardingState::captureFromHigherAngle,
                       isTablet);
    }
    // Reached only when orbit matches none of the cases above.
    return nameFor(OnboardingState::firstSegment, isTablet);
}

} // namespace PassVideos
