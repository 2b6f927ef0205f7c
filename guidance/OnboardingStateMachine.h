#pragma once

#include "Logging.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace ElomirGuidance {
Q_NAMESPACE

// What the review sheet says between passes.
enum class OnboardingState {
    dismiss,
    tooFewImages,
    firstSegment,
    firstSegmentNeedsWork,
    firstSegmentComplete,
    secondSegment,
    secondSegmentNeedsWork,
    secondSegmentComplete,
    thirdSegment,
    thirdSegmentNeedsWork,
    thirdSegmentComplete,
    flipObject,
    flipObjectASecondTime,
    flippingObjectNotRecommended,
    captureFromLowerAngle,
    captureFromHigherAngle,
    reconstruction,
    additionalOrbitOnCurrentSegment
};
Q_ENUM_NS(OnboardingState)

QString text(OnboardingState state);

} // namespace ElomirGuidance

using ElomirGuidance::OnboardingState;

// One button press of the review sheet. Equal only when case and payload are equal.
struct OnboardingUserInput {
    // `continue` is a C++ keyword, hence the trailing underscore.
    enum class Kind { continue_, skip, finish, objectCannotBeFlipped, flipObjectAnyway };
    Kind kind = Kind::finish;
    bool isFlippable = false; // meaningful for continue_ and skip

    static OnboardingUserInput continueInput(bool isFlippable) { return {Kind::continue_, isFlippable}; }
    static OnboardingUserInput skip(bool isFlippable) { return {Kind::skip, isFlippable}; }
    static OnboardingUserInput finish() { return {Kind::finish, false}; }
    static OnboardingUserInput objectCannotBeFlipped() { return {Kind::objectCannotBeFlipped, false}; }
    static OnboardingUserInput flipObjectAnyway() { return {Kind::flipObjectAnyway, false}; }

    bool hasPayload() const { return kind == Kind::continue_ || kind == Kind::skip; }
    bool operator==(const OnboardingUserInput &other) const
    {
        return kind == other.kind && (!hasPayload() || isFlippable == other.isFlippable);
    }
    // "continue(isFlippable: true)", "finish", ...
    QString text() const;
};

// Moves the review sheet along a fixed table of transitions, one input at a time.
class OnboardingStateMachine : public QObject {
    Q_OBJECT
    Q_PROPERTY(ElomirGuidance::OnboardingState currentState READ currentState NOTIFY currentStateChanged)

public:
    struct Transition {
        QList<OnboardingUserInput> inputs;
        OnboardingState destination;
    };

    // Starts in `state` when it is one of `initialStates()`, otherwise in `firstSegment`.
    OnboardingStateMachine(OnboardingState state, const Logging &logging, QObject *parent = nullptr);

    static const QList<OnboardingState> &initialStates();

    OnboardingState currentState() const { return currentState_; }
    bool advance(const OnboardingUserInput &input);
    QList<OnboardingUserInput> availableInputs() const;

signals:
    void currentStateChanged();

private:
    QList<Transition> transitionsFrom(OnboardingState state) const;

    Logger logger_;
    OnboardingState currentState_;
};
