// The autopilot user of the demo on the result sheet as the application draws it: a step
// that stalls fails the path with the step's name once its deadline has passed on the
// application's clock, and what the screen says about a failure ends it at once.
#include "AutopilotUser.h"
#include "DevService.h"
#include "ScreenFixture.h"
#include "ScreenHarness.h"
#include "SimulatedWorld.h"

#include <QGuiApplication>
#include <QQmlExtensionPlugin>
#include <QTest>
#include <QTimer>

// The sheet's QML modules are linked statically and must be registered before the harness loads
// it.
Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)

using namespace Outputs;
using Photogrammetry::Output;

namespace {
// The root screen while the reconstruction sheet is up: the flags the user looks at.
class SheetHost : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showErrorAlert READ no CONSTANT)
    Q_PROPERTY(bool showInfoAlert READ no CONSTANT)
    Q_PROPERTY(bool showReconstructionView READ yes CONSTANT)
    Q_PROPERTY(QObject *appModel MEMBER appModel CONSTANT)

public:
    // The flags are constant, so the user finds the reconstruction sheet open and no alert for the
    // whole run; `appModel` must outlive this object, which does not own it.
    explicit SheetHost(QObject *model) : appModel(model) {}
    bool no() const { return false; }
    bool yes() const { return true; }
    QObject *appModel;
};
} // namespace

class AutopilotDeadlinesTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first row, so the texts are in place when a sheet is loaded.
    void initTestCase() { installTestLocalization(); }

    // The two rows cover the two ways to fail: by running out of application time, and by a
    // message on the screen.
    void stalledOrFailedStepsEndThePath_data()
    {
        QTest::addColumn<QStringList>("serviceArguments");
        QTest::addColumn<bool>("reconstructionEnds");
        QTest::addColumn<int>("clockStepMs");
        QTest::addColumn<int>("notBeforeSeconds");
        QTest::addColumn<QString>("failure");
        // Steps of a second bring the 1200 s deadline within about 1200 rounds of the loop. The
        // lower bound of 1100 s catches a user who gives up too early.
        QTest::newRow("reconstruction never reports") << QStringList{} << false << 1000 << 1100
                                                      << "reconstructing: nothing moved on for 1200 s of the application's time";
        // The service answers image requests with status 500. Steps of 20 ms keep the
        // application's clock slow against the real replies, and with a bound of 0 the failure may
        // come at once.
        QTest::newRow("code image fails") << QStringList{"--fault", "image:*:status=500"} << true << 20 << 0
                                          << "generating: Your Elomir could not be loaded.";
    }

    void stalledOrFailedStepsEndThePath()
    {
        QFETCH(QStringList, serviceArguments);
        QFETCH(bool, reconstructionEnds);
        QFETCH(int, clockStepMs);
        QFETCH(int, notBeforeSeconds);
        DevService service;
        QVERIFY2(service.start(serviceArguments), qPrintable(service.errorString()));
        ScreenFixture fixture(service.baseUrl());
        QVERIFY(fixture.driveToReconstructing());
        ScreenHarness harness;
        QVERIFY2(harness.load(ScreenFixture::resultSheet, fixture.resultSheetProperties(fixture.standInModel())),
                 qPrintable(harness.error()));
        // Waits in real time until the sheet has started processing. `last` is tested first
        // because it is empty until a session exists.
        QVERIFY(QTest::qWaitFor([&] { return fixture.reconstructionSessions.last && fixture.reconstructionSessions.last->processCalls == 1; }, 5000));
        // Plays a successful reconstruction to its end, so the path moves on to the code image. In
        // the other row the stream stays silent and the reconstruction step stalls.
        if (reconstructionEnds) {
            auto script = fixture.reconstructionSessions.last;
            script->stream.push(progress(1.0));
            script->stream.push(make(Output::Kind::RequestComplete));
            script->stream.push(make(Output::Kind::ProcessingComplete));
        }

        SimulatedWorld world;
        SheetHost host(fixture.model.get());
        QStringList narration;
        // The narration callback holds a reference to `narration`, and the user works on `host`
        // and `world`, so these are declared first and destroyed last.
        AutopilotUser user(AutopilotUser::Path::photo, &host, harness.rootObject(),
                           AutopilotUser::Services{fixture.services.scheduler, fixture.services.documents, world.phone(),
                                                   [&](const QString &line) { narration << line; }, DevService::userKey});
        user.start();
        // The clock moves a step at a time; a short real pulse lets the service answer.
        QTimer pulse;
        // Also wakes the event loop: `WaitForMoreEvents` below would otherwise block when nothing
        // else is pending, and the simulated clock would stand still.
        pulse.start(2);
        const QDateTime started = fixture.services.scheduler.now();
        // The limit of 1700 s lies above the 1200 s deadline, so a user who never finishes ends
        // the loop and fails the check below instead of hanging the test.
        while (!user.isFinished() && started.secsTo(fixture.services.scheduler.now()) < 1700) {
            fixture.services.scheduler.advance(std::chrono::milliseconds(clockStepMs));
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        // Leaving the loop by its time limit also lands here; the narration is printed to show how
        // far the path got.
        QVERIFY2(user.isFinished() && !user.succeeded(), qPrintable(narration.join('\n')));
        QVERIFY(started.secsTo(fixture.services.scheduler.now()) >= notBeforeSeconds);
        QTEST(user.failure(), "failure");
        // The failure has to be the last thing narrated, so nothing may be reported after the path
        // has ended.
        QCOMPARE(narration.last(), "FAILED: " + user.failure());
    }
};

// The application object is made before the test runs, since timers and QML need it. The exit code
// is nonzero when a check fails.
int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    AutopilotDeadlinesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_autopilot_deadlines.moc"
