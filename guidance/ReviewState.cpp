/*
 * Turns the session's shot count and pass flag, together with the model's orbit, into the
 * onboarding state for reviewing a pass.
 */
#include "ReviewState.h"

std::optional<OnboardingState> reviewStateForCurrentPass(const AppDataModel &model)
{
    const ObjectCapture::Session *session = model.objectCaptureSession();
    if (!session)
        return std::nullopt;
    // Comes before the pass flag counts: 9 shots give tooFewImages even for a completed pass, 10
    // go on to the orbit's own pair.
    if (session->numberOfShotsTaken() < 10)
        return OnboardingState::tooFewImages;
    const bool complete = session->userCompletedScanPass();
    switch (model.orbit()) {
    case Orbit::orbit1:
        return complete ? OnboardingState::firstSegmentComplete : OnboardingState::firstSegmentNeedsWork;
    case Orbit::orbit2:
        return complete ? OnboardingState::secondSegmentComplete : OnboardingState::secondSegmentNeedsWork;
    case Orbit::orbit3:
        return complete ? OnboardingState::thirdSegmentComplete : OnboardingState::thirdSegmentNeedsWork;
    }
    return std::nullopt;
}
