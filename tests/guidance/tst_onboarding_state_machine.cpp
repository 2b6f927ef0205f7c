/*
 * Checks the state machine behind the review sheet against a hand-written transition table, trying
 * each state with each input, and checks how the opening state of the sheet is derived from the
 * model. Since the machine accepts only some states at creation, a helper walks it to the others
 * by feeding inputs, so the table tests also rely on those walks being right. Refused inputs must
 * leave the state alone and log fixed messages, which are compared as well. Machines, models and
 * log sinks are created anew for each row.
 */
#include "FakeCaptureSession.h"
#include "OnboardingStateMachine.h"
#include "ReviewState.h"
#include "TestServices.h"

#include <QMetaEnum>
#include <QSignalSpy>
#include <QTest>

#include <map>

// Lets Qt Test store this type in a QVariant for addColumn<In>() and QFETCH. The macro must stand
// at global scope and before the first such use, hence its place above the namespace.
Q_DECLARE_METATYPE(OnboardingUserInput)

namespace {
using S = OnboardingState;
using In = OnboardingUserInput;

// continue and skip carry a flag and appear with both values, which makes seven inputs. With 18
// states the transition test gets 18 * 7 = 126 rows.
const QList<In> allInputs{In::continueInput(true), In::continueInput(false), In::skip(true), In::skip(false),
                          In::finish(), In::objectCannotBeFlipped(), In::flipObjectAnyway()};

// The review sheet's table, written out pair by pair; every pair not here has no transition.
std::map<std::pair<S, QString>, S> expectedTransitions()
{
    // Keyed by state and input text, so the flag is part of the key. The table holds 34 pairs from
    // 12 states; the other six states, such as dismiss and secondSegment, have no way out.
    std::map<std::pair<S, QString>, S> t;
    // For transitions that ignore the flag: both(S::tooFewImages, "continue", ...) adds
    // "continue(isFlippable: true)" and "continue(isFlippable: false)" with the same target.
    auto both = [&](S from, const QString &kind, S to) {
        t[{from, kind + "(isFlippable: true)"}] = to;
        t[{from, kind + "(isFlippable: false)"}] = to;
    };
    both(S::tooFewImages, "continue", S::firstSegment);
    both(S::firstSegmentNeedsWork, "continue", S::firstSegment);
    both(S::firstSegmentNeedsWork, "skip", S::flippingObjectNotRecommended);
    t[{S::firstSegmentComplete, "finish"}] = S::reconstruction;
    both(S::firstSegmentComplete, "continue", S::flippingObjectNotRecommended);
    both(S::flipObject, "continue", S::secondSegment);
    t[{S::flipObject, "objectCannotBeFlipped"}] = S::captureFromLowerAngle;
    both(S::flippingObjectNotRecommended, "continue", S::captureFromLowerAngle);
    t[{S::flippingObjectNotRecommended, "flipObjectAnyway"}] = S::flipObject;
    t[{S::captureFromLowerAngle, "finish"}] = S::reconstruction;
    both(S::captureFromLowerAngle, "continue", S::additionalOrbitOnCurrentSegment);
    both(S::secondSegmentNeedsWork, "continue", S::dismiss);
    // The second segment's review states are where the flag matters: true leads to another flip,
    // false to a pass from a higher angle.
    t[{S::secondSegmentNeedsWork, "skip(isFlippable: true)"}] = S::flipObjectASecondTime;
    t[{S::secondSegmentNeedsWork, "skip(isFlippable: false)"}] = S::captureFromHigherAngle;
    t[{S::secondSegmentComplete, "continue(isFlippable: true)"}] = S::flipObjectASecondTime;
    t[{S::secondSegmentComplete, "continue(isFlippable: false)"}] = S::captureFromHigherAngle;
    t[{S::flipObjectASecondTime, "finish"}] = S::reconstruction;
    both(S::flipObjectASecondTime, "continue", S::thirdSegment);
    t[{S::captureFromHigherAngle, "finish"}] = S::reconstruction;
    both(S::captureFromHigherAngle, "continue", S::additionalOrbitOnCurrentSegment);
    t[{S::thirdSegmentNeedsWork, "finish"}] = S::reconstruction;
    both(S::thirdSegmentNeedsWork, "continue", S::dismiss);
    t[{S::thirdSegmentComplete, "finish"}] = S::reconstruction;
    return t;
}

// A machine that starts anywhere: initial states directly, others by a path through the table.
std::unique_ptr<OnboardingStateMachine> machineIn(S state, const Logging &logging)
{
    // Each entry holds a state that creation accepts and the inputs to feed from there.
    // secondSegment starts at firstSegmentComplete and passes flippingObjectNotRecommended and
    // flipObject on its three inputs. A state missing here is handed to the constructor as it is,
    // so it must be one of the seven that are accepted.
    const std::map<S, std::pair<S, QList<In>>> paths{
        {S::dismiss, {S::secondSegmentNeedsWork, {In::continueInput(true)}}},
        {S::firstSegment, {S::tooFewImages, {In::continueInput(true)}}},
        {S::secondSegment, {S::firstSegmentComplete, {In::continueInput(true), In::flipObjectAnyway(), In::continueInput(true)}}},
        {S::thirdSegment, {S::secondSegmentComplete, {In::continueInput(true), In::continueInput(true)}}},
        {S::flipObject, {S::firstSegmentComplete, {In::continueInput(true), In::flipObjectAnyway()}}},
        {S::flipObjectASecondTime, {S::secondSegmentComplete, {In::continueInput(true)}}},
        {S::flippingObjectNotRecommended, {S::firstSegmentComplete, {In::continueInput(false)}}},
        {S::captureFromLowerAngle, {S::firstSegmentComplete, {In::continueInput(false), In::continueInput(false)}}},
        {S::captureFromHigherAngle, {S::secondSegmentComplete, {In::continueInput(false)}}},
        {S::reconstruction, {S::thirdSegmentComplete, {In::finish()}}},
        {S::additionalOrbitOnCurrentSegment, {S::secondSegmentComplete, {In::continueInput(false), In::continueInput(false)}}},
    };
    const auto path = paths.find(state);
    auto machine = std::make_unique<OnboardingStateMachine>(path == paths.end() ? state : path->second.first, logging);
    if (path != paths.end()) {
        for (const In &input : path->second.second)
            machine->advance(input);
    }
    return machine;
}

QStringList texts(const QList<In> &inputs)
{
    QStringList out;
    for (const In &input : inputs)
        out << input.text();
    return out;
}
} // namespace

class OnboardingStateMachineTest : public QObject {
    Q_OBJECT

private slots:
    void transitionTable_data()
    {
        QTest::addColumn<S>("from");
        QTest::addColumn<In>("input");
        const auto expected = expectedTransitions();
        const QMetaEnum states = QMetaEnum::fromType<S>();
        // A new state makes this fail, as a reminder to extend the expected table and, if needed,
        // the paths in machineIn().
        QCOMPARE(states.keyCount(), 18);
        for (int i = 0; i < states.keyCount(); ++i) {
            for (const In &input : allInputs) {
                const S from = S(states.value(i));
                QTest::addRow("%s %s", states.key(i), qPrintable(input.text())) << from << input;
            }
        }
    }

    void transitionTable()
    {
        QFETCH(S, from);
        QFETCH(In, input);
        TestServices services;
        auto machine = machineIn(from, services.logging);
        // machineIn() does not check the results of its advance() calls, so a path that broke off
        // would show here and not as a false result below.
        QCOMPARE(machine->currentState(), from);
        services.logSink->clear();
        // The spy is attached and the log cleared after the walk to the start state, so both cover
        // only the single input under test.
        QSignalSpy changed(machine.get(), &OnboardingStateMachine::currentStateChanged);

        const auto expected = expectedTransitions();
        const auto entry = expected.find({from, input.text()});
        const bool advanced = machine->advance(input);
        if (entry != expected.end()) {
            QVERIFY(advanced);
            QCOMPARE(machine->currentState(), entry->second);
            QCOMPARE(changed.count(), 1);
            QVERIFY(services.logSink->records().isEmpty());
        } else {
            QVERIFY(!advanced);
            QCOMPARE(machine->currentState(), from);
            QCOMPARE(changed.count(), 0);
            const QString name = ElomirGuidance::text(from);
            const bool hasRow = std::any_of(expected.begin(), expected.end(),
                                            [&](const auto &e) { return e.first.first == from; });
            // A refusal is logged in two ways. If the state has other transitions, as tooFewImages
            // does when given finish, one line names the state and the input. If it has none, two
            // lines name just the state.
            const QStringList expectedLines = hasRow
                ? QStringList{QStringLiteral("No transition from '%1' for: %2").arg(name, input.text())}
                : QStringList{QStringLiteral("No transition exists for '%1'.").arg(name),
                              QStringLiteral("No transitions available for '%1'").arg(name)};
            QCOMPARE(services.logSink->messages(QStringLiteral("OnboardingStateMachine")), expectedLines);
            for (const LogRecord &record : services.logSink->records())
                QCOMPARE(record.level, LogLevel::Debug);
        }
    }

    // Seven states are kept as given; the other eleven fall back to firstSegment. For firstSegment
    // itself both rules give the same result.
    void creationKeepsOnlyInitialStates_data()
    {
        QTest::addColumn<S>("given");
        QTest::addColumn<S>("current");
        const QMetaEnum states = QMetaEnum::fromType<S>();
        const QList<S> initial{S::tooFewImages,          S::firstSegmentNeedsWork, S::firstSegmentComplete,
                               S::secondSegmentNeedsWork, S::secondSegmentComplete, S::thirdSegmentNeedsWork,
                               S::thirdSegmentComplete};
        for (int i = 0; i < states.keyCount(); ++i) {
            const S state = S(states.value(i));
            QTest::addRow("%s", states.key(i)) << state << (initial.contains(state) ? state : S::firstSegment);
        }
    }

    void creationKeepsOnlyInitialStates()
    {
        QFETCH(S, given);
        QFETCH(S, current);
        TestServices services;
        OnboardingStateMachine machine(given, services.logging);
        QCOMPARE(machine.currentState(), current);
    }

    // The order of the inputs counts, since whole lists are compared: firstSegmentComplete lists
    // finish first, and continue with true comes before false.
    void availableInputs_data()
    {
        QTest::addColumn<S>("state");
        QTest::addColumn<QStringList>("inputs");
        QTest::newRow("firstSegmentComplete") << S::firstSegmentComplete
            << QStringList{"finish", "continue(isFlippable: true)", "continue(isFlippable: false)"};
        QTest::newRow("flipObject") << S::flipObject
            << QStringList{"continue(isFlippable: true)", "continue(isFlippable: false)", "objectCannotBeFlipped"};
        QTest::newRow("secondSegmentNeedsWork") << S::secondSegmentNeedsWork
            << QStringList{"continue(isFlippable: true)", "continue(isFlippable: false)", "skip(isFlippable: true)",
                           "skip(isFlippable: false)"};
        QTest::newRow("dismiss") << S::dismiss << QStringList{};
        QTest::newRow("reconstruction") << S::reconstruction << QStringList{};
    }

    void availableInputs()
    {
        QFETCH(S, state);
        QFETCH(QStringList, inputs);
        TestServices services;
        auto machine = machineIn(state, services.logging);
        services.logSink->clear();
        QCOMPARE(texts(machine->availableInputs()), inputs);
        // Asking a state without transitions for its inputs logs one line, unlike advance(), which
        // logs two for such a state.
        if (inputs.isEmpty()) {
            QCOMPARE(services.logSink->messages(),
                     QStringList{QStringLiteral("No transition exists for '%1'.").arg(ElomirGuidance::text(state))});
        }
    }

    // Two inputs are equal only if both kind and flag agree: continue and skip differ even when
    // both carry true.
    void inputEqualityIncludesPayload()
    {
        QVERIFY(In::continueInput(true) == In::continueInput(true));
        QVERIFY(!(In::continueInput(true) == In::continueInput(false)));
        QVERIFY(!(In::continueInput(true) == In::skip(true)));
        QVERIFY(In::finish() == In::finish());
    }

    // The shot count is judged first: with 9 shots the result is tooFewImages even for a completed
    // pass or for orbit3. From 10 shots on, the orbit picks the segment and the completed flag
    // picks complete or needs work.
    void reviewStateForCurrentPass_data()
    {
        QTest::addColumn<int>("shots");
        QTest::addColumn<bool>("completed");
        QTest::addColumn<Orbit>("orbit");
        QTest::addColumn<S>("expected");
        QTest::newRow("9 shots, completed") << 9 << true << Orbit::orbit1 << S::tooFewImages;
        QTest::newRow("9 shots, orbit3") << 9 << false << Orbit::orbit3 << S::tooFewImages;
        QTest::newRow("10 shots, orbit1 complete") << 10 << true << Orbit::orbit1 << S::firstSegmentComplete;
        QTest::newRow("10 shots, orbit1 not complete") << 10 << false << Orbit::orbit1 << S::firstSegmentNeedsWork;
        QTest::newRow("orbit2 complete") << 40 << true << Orbit::orbit2 << S::secondSegmentComplete;
        QTest::newRow("orbit2 not complete") << 40 << false << Orbit::orbit2 << S::secondSegmentNeedsWork;
        QTest::newRow("orbit3 complete") << 80 << true << Orbit::orbit3 << S::thirdSegmentComplete;
        QTest::newRow("orbit3 not complete") << 80 << false << Orbit::orbit3 << S::thirdSegmentNeedsWork;
    }

    void reviewStateForCurrentPass()
    {
        QFETCH(int, shots);
        QFETCH(bool, completed);
        QFETCH(Orbit, orbit);
        QFETCH(S, expected);
        TestServices services;
        // Declared before the model, so the factories are destroyed after it.
        FakeCaptureSessionFactory sessions;
        FakePhotogrammetrySessionFactory reconstructions;
        AppDataModel model({services.logging, services.console, *services.settings, services.documents,
                            services.scheduler, sessions, reconstructions});
        QVERIFY(sessions.last());
        sessions.last()->setShots(shots, completed);
        model.setOrbit(orbit);
        // The leading :: is needed because this test slot has the same name as the free function
        // and would hide it.
        QCOMPARE(::reviewStateForCurrentPass(model), std::optional<S>(expected));
        // Working out the review state must only read the model, so orbit and state have to be
        // unchanged.
        QCOMPARE(model.orbit(), orbit);
        QCOMPARE(model.state(), ModelState::capturing);
    }

    void reviewStateWithoutSession()
    {
        TestServices services;
        FakeCaptureSessionFactory sessions;
        // Must be set before the model is built, since the model gets its session during
        // construction.
        sessions.supported = false;
        FakePhotogrammetrySessionFactory reconstructions;
        AppDataModel model({services.logging, services.console, *services.settings, services.documents,
                            services.scheduler, sessions, reconstructions});
        QVERIFY(!model.objectCaptureSession());
        QCOMPARE(::reviewStateForCurrentPass(model), std::nullopt);
    }
};

// Needs only a core application, as no window or view is created here.
QTEST_GUILESS_MAIN(OnboardingStateMachineTest)
#include "tst_onboarding_state_machine.moc"
