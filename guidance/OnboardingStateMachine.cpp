/*
 * Works out which onboarding state follows a button press from a fixed table. The constructor
 * settles the start state, advance() searches the current state's entries for the input and moves
 * to the matching destination, and availableInputs() lists those same entries, so a caller can
 * offer just what advance() will accept. The current state is the only thing that changes in a
 * machine; the table and the list of start states are built on first use and shared.
 */
#include "OnboardingStateMachine.h"

#include <QHash>
#include <QMetaEnum>

namespace ElomirGuidance {
QString text(OnboardingState state)
{
    return QString::fromLatin1(QMetaEnum::fromType<OnboardingState>().valueToKey(int(state)));
}
} // namespace ElomirGuidance

QString OnboardingUserInput::text() const
{
    // Used by the first two kinds only, in line with hasPayload(), so a flag without meaning does
    // not show up in the text.
    const QString payload = isFlippable ? QStringLiteral("true") : QStringLiteral("false");
    switch (kind) {
    case Kind::continue_: return QStringLiteral("continue(isFlippable: %1)").arg(payload);
    case Kind::skip: return QStringLiteral("skip(isFlippable: %1)").arg(payload);
    case Kind::finish: return QStringLiteral("finish");
    case Kind::objectCannotBeFlipped: return QStringLiteral("objectCannotBeFlipped");
    case Kind::flipObjectAnyway: return QStringLiteral("flipObjectAnyway");
    }
    return QString();
}

namespace {
using S = OnboardingState;
using In = OnboardingUserInput;
using Entries = QList<OnboardingStateMachine::Transition>;

// Equality compares isFlippable for continue and skip, so an entry that should accept either value
// must list both.
const QList<In> continueBoth{In::continueInput(true), In::continueInput(false)};
const QList<In> skipBoth{In::skip(true), In::skip(false)};

// A state without a row ends the walk: dismiss, firstSegment, secondSegment, thirdSegment,
// reconstruction and additionalOrbitOnCurrentSegment. For example, secondSegmentNeedsWork with
// skip(false) passes over the continue and skip(true) entries and gives captureFromHigherAngle;
// continue(true) then gives additionalOrbitOnCurrentSegment, where every further input is
// rejected.
const QHash<S, Entries> &transitionTable()
{
    static const QHash<S, Entries> table{
        {S::tooFewImages, {{continueBoth, S::firstSegment}}},
        {S::firstSegmentNeedsWork, {{continueBoth, S::firstSegment}, {skipBoth, S::flippingObjectNotRecommended}}},
        {S::firstSegmentComplete,
         {{{In::finish()}, S::reconstruction},
          {{In::continueInput(true)}, S::flippingObjectNotRecommended},
          {{In::continueInput(false)}, S::flippingObjectNotRecommended}}},
        {S::flipObject, {{continueBoth, S::secondSegment}, {{In::objectCannotBeFlipped()}, S::captureFromLowerAngle}}},
        {S::flippingObjectNotRecommended,
         {{continueBoth, S::captureFromLowerAngle}, {{In::flipObjectAnyway()}, S::flipObject}}},
        {S::captureFromLowerAngle,
         {{{In::finish()}, S::reconstruction}, {continueBoth, S::additionalOrbitOnCurrentSegment}}},
        {S::secondSegmentNeedsWork,
         {{continueBoth, S::dismiss},
          {{In::skip(true)}, S::flipObjectASecondTime},
          {{In::skip(false)}, S::captureFromHigherAngle}}},
        {S::secondSegmentComplete,
         {{{In::continueInput(true)}, S::flipObjectASecondTime},
          {{In::continueInput(false)}, S::captureFromHigherAngle}}},
        {S::flipObjectASecondTime, {{{In::finish()}, S::reconstruction}, {continueBoth, S::thirdSegment}}},
        {S::captureFromHigherAngle,
         {{{In::finish()}, S::reconstruction}, {continueBoth, S::additionalOrbitOnCurrentSegment}}},
        {S::thirdSegmentNeedsWork, {{{In::finish()}, S::reconstruction}, {continueBoth, S::dismiss}}},
        {S::thirdSegmentComplete, {{{In::finish()}, S::reconstruction}}},
    };
    return table;
}
} // namespace

// An unsuitable start state is replaced, not reported. flipObject, say, has a row but is no start
// state, so the machine begins in firstSegment, where advance() returns false for any input.
OnboardingStateMachine::OnboardingStateMachine(OnboardingState state, const Logging &logging, QObject *parent)
    : QObject(parent),
      logger_(logging.logger(QStringLiteral("OnboardingStateMachine"))),
      currentState_(initialStates().contains(state) ? state : OnboardingState::firstSegment)
{
}

// Each of these has a row in the table, so a machine started in one accepts at least one input. A
// state added here needs a row as well.
const QList<OnboardingState> &OnboardingStateMachine::initialStates()
{
    static const QList<OnboardingState> states{S::tooFewImages,          S::firstSegmentNeedsWork,
                                               S::firstSegmentComplete,  S::secondSegmentNeedsWork,
                                               S::secondSegmentComplete, S::thirdSegmentNeedsWork,
                                               S::thirdSegmentComplete};
    return states;
}

// A state without a row gives an empty list, which advance() takes as the end of the walk.
// Returning by value is cheap because QList shares its data until it is changed.
QList<OnboardingStateMachine::Transition> OnboardingStateMachine::transitionsFrom(OnboardingState state) const
{
    const auto &table = transitionTable();
    const auto it = table.constFind(state);
    if (it == table.constEnd()) {
        logger_.debug(QStringLiteral("No transition exists for '%s'."), {ElomirGuidance::text(state)});
        return {};
    }
    return *it;
}

bool OnboardingStateMachine::advance(const OnboardingUserInput &input)
{
    const QList<Transition> entries = transitionsFrom(currentState_);
    if (entries.isEmpty()) {
        logger_.debug(QStringLiteral("No transitions available for '%s'"), {ElomirGuidance::text(currentState_)});
        return false;
    }
    // The first match wins. No row lists the same input twice, so entry order does not affect the
    // result; a duplicate added further down a row would not be reached.
    for (const Transition &entry : entries) {
        for (const OnboardingUserInput &candidate : entry.inputs) {
            if (candidate == input) {
                // The new state is stored before the signal goes out, so a slot that calls
                // currentState() sees the destination. The result is true for an accepted input
                // even if the state stays the same.
                if (currentState_ != entry.destination) {
                    currentState_ = entry.destination;
                    emit currentStateChanged();
                }
                return true;
            }
        }
    }
    // A rejected input leaves the state as it was and sends no signal.
    logger_.debug(QStringLiteral("No transition from '%s' for: %s"), {ElomirGuidance::text(currentState_), input.text()});
    return false;
}

QList<OnboardingUserInput> OnboardingStateMachine::availableInputs() const
{
    QList<OnboardingUserInput> inputs;
    // Keeps table order: firstSegmentNeedsWork gives continue(true), continue(false), skip(true),
    // skip(false). The list is empty for a state without a row.
    for (const Transition &entry : transitionsFrom(currentState_))
        inputs += entry.inputs;
    return inputs;
}
