/*
 * Drives the reconstruction progress screen through Qt Test, from starting the engine's task to
 * completion, failure, cancellation or leaving the screen. Most of the screen tests bring a
 * ScreenFixture into the reconstructing state, wrap the view in a Driver, call appear() and wait
 * for the session's process call before pushing scripted outputs into its stream. Results are read
 * back from the view, the two host flags, the capture model's states, the console and the log. Two
 * tests use the real engine with its worker thread instead of a script. The rest check the stream
 * filter alone and the texts and image count of ProgressBarView.
 */
#include "CaptureFolderManager.h"
#include "ProgressBarView.h"
#include "ReconstructionProgressView.h"
#include "ReconstructionSession.h"
#include "ScreenFixture.h"
#include "ShotCheckpoint.h"
#include "SyntheticCapture.h"
#include "UntilProcessingCompleteFilter.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Outputs;
using Photogrammetry::Output;
using Photogrammetry::ProcessingStage;
using Photogrammetry::Request;

// QTest::addColumn and QFETCH look a column's type up in Qt's metatype system, so the types used
// in the data tables are declared here, outside the anonymous namespace as the macro requires.
Q_DECLARE_METATYPE(QList<Photogrammetry::Output>)
Q_DECLARE_METATYPE(QList<Photogrammetry::Output::Kind>)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<Photogrammetry::ProcessingStage>)

namespace {
// Compared with whole console lines. Tests use its presence to show that the reading task ran to
// its end, and its absence to show that the task never began reading or was stopped.
const QString exitLine = QStringLiteral(">>>>>>>>>> RECONSTRUCTION TASK EXIT >>>>>>>>>>>>>>>>>");

// The driver with its host's two flags.
struct Driver {
    // The bindings capture this, so a Driver must stay at the address where it was built; copying
    // or moving one would leave the view writing to the old object's flags.
    explicit Driver(ScreenFixture &fixture, const QString &outputFile = QStringLiteral("/tmp/out.usdz"))
        : view(fixture.environment.get(), outputFile,
               BoolBinding{[this] { return completed; }, [this](bool v) { completed = v; ++completedWrites; }},
               BoolBinding{[this] { return cancelled; }, [this](bool v) { cancelled = v; }})
    {
    }
    // Runs until the task has ended.
    bool runToEnd()
    {
        // qWaitFor keeps the event loop turning, which the task needs to make progress, and gives
        // false after five seconds. A view that is not running satisfies it at once, so call it
        // only after appear().
        return QTest::qWaitFor([this] { return !view.isRunning(); }, 5000);
    }
    // The flags are declared before the view, so they are initialised before it is built and still
    // exist while it is destroyed.
    bool completed = false;
    bool cancelled = false;
    // Counts calls of the setter rather than changes of value, so writing true twice would show up
    // as 2.
    int completedWrites = 0;
    ReconstructionProgressView view;
};
} // namespace

// Qt Test runs the private slots in the order of declaration and pairs a slot with its _data
// function by name, calling it once per row. The tests that need a capture build their own
// ScreenFixture, so no capture state passes from one to the next.
class ReconstructionProgressViewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Expected titles and stage texts below are literal English strings, so the localization
        // and the default locale are fixed before the first test runs.
        installTestLocalization();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void requestsOneReducedModelFileAfterTakingTheStream()
    {
        ScreenFixture fixture;
        QVERIFY(fixture.driveToReconstructing());
        Driver driver(fixture, QStringLiteral("/docs/Elomir-Object-Capture-app-42.usdz"));
        driver.view.appear();
        // appear() only starts the task; the request is made later from the event loop. Without
        // this wait the checks below could look at a session that has not been asked for anything
        // yet.
        QVERIFY(QTest::qWaitFor([&] { return fixture.reconstructionSessions.last->processCalls == 1; }, 5000));
        const auto &script = *fixture.reconstructionSessions.last;
        // The stream has to be taken before the request is made, so that no early output is lost.
        // The script records the order in which the two happened.
        QVERIFY(script.outputsReadBeforeProcess);
        QCOMPARE(script.processed.size(), size_t(1));
        QCOMPARE(script.processed[0].kind, Request::Kind::ModelFile);
        QCOMPARE(script.processed[0].url, QStringLiteral("/docs/Elomir-Object-Capture-app-42.usdz"));
        QCOMPARE(script.processed[0].detail, Photogrammetry::Detail::Reduced);
        QVERIFY(!script.processed[0].geometry);
        QCOMPARE(driver.view.session(), fixture.model->photogrammetrySession());
    }

    // Each script runs to the end of its stream; the columns say what the screen, the
    // host's flags, the capture model and the log show afterwards.
    void outputTable_data()
    {
        QTest::addColumn<QList<Output>>("outputs");
        QTest::addColumn<bool>("cancelFirst");
        QTest::addColumn<bool>("completed");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<bool>("gotError");
        QTest::addColumn<bool>("restarted");
        QTest::addColumn<QStringList>("logLines");

        // A row lists outputs, cancelFirst, completed, cancelled, gotError, restarted and log
        // lines, in the order of the columns. Here the finished request is only logged; it is
        // ProcessingComplete that sets the completed flag.
        QTest::newRow("progress, complete") << QList<Output>{progress(0.25), info(120, ProcessingStage::MeshGeneration),
                                                             make(Output::Kind::RequestComplete),
                                                             make(Output::Kind::ProcessingComplete)}
                                            << false << true << false << false << false
                                            << QStringList{"RequestComplete: .modelFile"};
        // The stream does reach ProcessingComplete, but an earlier request error keeps completed
        // false: the screen shows its alert and waits there without restarting.
        QTest::newRow("request error, then complete")
            << QList<Output>{progress(0.5), requestError("out of memory"), make(Output::Kind::ProcessingComplete)} << false
            << false << false << true << false << QStringList{};
        // After Cancel, the error that the interruption causes must not raise the alert. The
        // restart comes with ProcessingCancelled, and the host's cancelled flag is set.
        QTest::newRow("cancel, error, cancelled")
            << QList<Output>{requestError("interrupted"), make(Output::Kind::ProcessingCancelled)} << true << false << true
            << false << true << QStringList{"Cancelling...", "restart processingCancelled"};
        // Nobody pressed Cancel, yet incomplete stitching ends the same way for the host:
        // cancelled is set and the model restarts.
        QTest::newRow("stitching incomplete")
            << QList<Output>{progress(0.1), make(Output::Kind::StitchingIncomplete)} << false << false << true << false
            << true << QStringList{"restart stitchingIncomplete"};
        QTest::newRow("samples and downsampling change nothing")
            << QList<Output>{make(Output::Kind::InputComplete), make(Output::Kind::InvalidSample),
                             make(Output::Kind::SkippedSample), make(Output::Kind::AutomaticDownsampling),
                             make(Output::Kind::ProcessingComplete)}
            << false << true << false << false << false << QStringList{};
        QTest::newRow("unknown output")
            << QList<Output>{make(Output::Kind::Other), make(Output::Kind::ProcessingComplete)} << false << true << false
            << false << false << QStringList{"Received an unknown output: unknown output"};
        // Completion of a bounds request passes without an expected log line, while a request of
        // kind Other is logged as unknown. Neither prevents the later completion.
        QTest::newRow("completion of other requests")
            << QList<Output>{make(Output::Kind::RequestComplete, otherRequest(Request::Kind::Bounds)),
                             make(Output::Kind::RequestComplete, otherRequest(Request::Kind::Other)),
                             make(Output::Kind::ProcessingComplete)}
            << false << true << false << false << false
            << QStringList{"Received an output for an unknown request: unknown"};
    }

    void outputTable()
    {
        QFETCH(QList<Output>, outputs);
        QFETCH(bool, cancelFirst);

        ScreenFixture fixture;
        QVERIFY(fixture.driveToReconstructing());
        Driver driver(fixture);
        driver.view.appear();
        QVERIFY(QTest::qWaitFor([&] { return fixture.reconstructionSessions.last->processCalls == 1; }, 5000));
        auto script = fixture.reconstructionSessions.last;
        // Cancel is pressed before any output is pushed, so the session must have been told and
        // isCancelling() must hold by the time cancel() returns, with no help from the event loop.
        if (cancelFirst) {
            driver.view.cancel();
            QCOMPARE(script->cancelCount, 1);
            QVERIFY(driver.view.isCancelling());
        }
        for (const Output &output : outputs)
            script->stream.push(output);
        // Needed by the row that ends with StitchingIncomplete: that output does not end the
        // reading, so without the end of the stream the task would keep waiting and runToEnd()
        // would time out.
        script->stream.finish();
        QVERIFY(driver.runToEnd());

        QTEST(driver.completed, "completed");
        QTEST(driver.cancelled, "cancelled");
        QTEST(driver.view.gotError(), "gotError");
        QTEST(fixture.wentToRestart(), "restarted");
        // Rows that do not complete leave the count at 0, the others may write the flag once.
        QVERIFY(driver.completedWrites <= 1);
        QVERIFY(fixture.services.console.contains(exitLine));
        const QStringList logged = fixture.services.logSink->messages(QStringLiteral("ReconstructionProgressView"));
        QFETCH(QStringList, logLines);
        // Looks only for the expected lines; their order and any further lines are not checked, so
        // an empty list in a row asserts nothing about the log.
        for (const QString &line : logLines)
            QVERIFY2(logged.contains(line), qPrintable(line + " not in " + logged.join(" | ")));
        if (!fixture.wentToRestart())
            QCOMPARE(fixture.model->state(), ModelState::reconstructing);
        else // the reset has started a new capture
            QCOMPARE(fixture.model->state(), ModelState::capturing);
    }

    void requestErrorShowsTheAlertAndOkRestarts()
    {
        ScreenFixture fixture;
        QVERIFY(fixture.driveToReconstructing());
        Driver driver(fixture);
        driver.view.appear();
        QVERIFY(QTest::qWaitFor([&] { return fixture.reconstructionSessions.last->processCalls == 1; }, 5000));
        auto script = fixture.reconstructionSessions.last;
        script->stream.push(requestError(QStringLiteral("not enough images")));
        script->stream.push(make(Output::Kind::ProcessingComplete));
        QVERIFY(driver.runToEnd());
        QVERIFY(driver.view.gotError());
        // The reason carried by the output becomes part of the title, after the "Failed: " prefix.
        QCOMPARE(driver.view.alertTitle(), QStringLiteral("Failed: not enough images"));
        QVERIFY(!driver.completed);
        QVERIFY(!fixture.wentToRestart());

        // Until this call the model has not restarted; confirming the alert both clears the error
        // and triggers the restart, before the call returns.
        driver.view.confirmFailure();
        QVERIFY(!driver.view.gotError());
        QVERIFY(fixture.services.logSink->contains(LogLevel::Default, QStringLiteral("Calling restart...")));
        // The restart state is passed through at once, so model->state() already says capturing.
        // The fixture's recorded states are what prove that it was entered, and entered once.
        QCOMPARE(fixture.states.count(ModelState::restart), 1);
        QCOMPARE(fixture.model->state(), ModelState::capturing);
    }

    void outputsAfterCompletionAreNeverRead()
    {
        ScreenFixture fixture;
        QVERIFY(fixture.driveToReconstructing());
        Driver driver(fixture);
        driver.view.appear();
        QVERIFY(QTest::qWaitFor([&] { return fixture.reconstructionSessions.last->processCalls == 1; }, 5000));
        auto script = fixture.reconstructionSessions.last;
        // All four outputs are queued before the event loop runs again, so the last two are
        // already available when the task handles ProcessingComplete. Reading one too many would
        // change the progress to 0.9 or raise the alert.
        script->stream.push(progress(0.5));
        script->stream.push(make(Output::Kind::ProcessingComplete));
        script->stream.push(progress(0.9));
        script->stream.push(requestError(QStringLiteral("late")));
        QVERIFY(driver.runToEnd());
        QVERIFY(driver.completed);
        QCOMPARE(driver.view.progress(), 0.5f);
        QVERIFY(!driver.view.gotError());
        QCOMPARE(fixture.services.console.lines().count(exitLine), 1);

        // The late outputs are still waiting in the session's stream, unread.
        std::optional<Output> unread;
        QObject context;
        // Reads the raw stream, past the filter. The first item must be the progress of 0.9: had
        // the task taken one output beyond the completion, the late error would come out here
        // instead.
        script->stream.next(&context, [&](Photogrammetry::OutputStream::Item item) {
            if (std::holds_alternative<Output>(item))
                unread = std::get<Output>(item);
        });
        QVERIFY(QTest::qWaitFor([&] { return unread.has_value(); }, 5000));
        QCOMPARE(unread->kind, Output::Kind::RequestProgress);
        QCOMPARE(unread->fractionComplete, 0.9);
    }

    // The filter by itself: what it delivers before it reports the end.
    void filterStopsAfterTheLastOutput_data()
    {
        QTest::addColumn<QList<Output>>("pushed");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QList<Output::Kind>>("delivered");
        // The output that ends the processing is itself delivered; only what follows it is held
        // back, here the progress of 0.2.
        QTest::newRow("processing complete is the last")
            << QList<Output>{progress(0.1), make(Output::Kind::ProcessingComplete), progress(0.2)} << false
            << QList<Output::Kind>{Output::Kind::RequestProgress, Output::Kind::ProcessingComplete};
        QTest::newRow("processing cancelled is the last")
            << QList<Output>{make(Output::Kind::ProcessingCancelled), make(Output::Kind::RequestComplete)} << false
            << QList<Output::Kind>{Output::Kind::ProcessingCancelled};
        // Both outputs arrive, and the end is reported only because the stream itself finishes.
        QTest::newRow("stitching incomplete does not end it")
            << QList<Output>{make(Output::Kind::StitchingIncomplete), progress(0.3)} << false
            << QList<Output::Kind>{Output::Kind::StitchingIncomplete, Output::Kind::RequestProgress};
        // The failure reaches the reader as a plain end, an empty optional, with no error beside
        // it.
        QTest::newRow("a failing input ends it") << QList<Output>{progress(0.4)} << true
                                                 << QList<Output::Kind>{Output::Kind::RequestProgress};
    }

    void filterStopsAfterTheLastOutput()
    {
        QFETCH(QList<Output>, pushed);
        QFETCH(bool, fails);
        Photogrammetry::OutputStream stream;
        for (const Output &output : pushed)
            stream.push(output);
        // The outputs are queued first and the end or failure comes behind them, so the reader has
        // to get them all before it sees either.
        fails ? stream.fail(QStringLiteral("broken")) : stream.finish();

        UntilProcessingCompleteFilter<> filter(stream);
        auto iterator = filter.makeAsyncIterator();
        QList<Output::Kind> delivered;
        int ends = 0;
        QObject context;
        // A std::function so that the lambda can call itself: each delivered output asks for the
        // next one, and an empty optional stops the chain. It captures locals by reference, which
        // works because the test waits for the end before they go out of scope.
        std::function<void()> readNext = [&] {
            iterator.next(&context, [&](std::optional<Output> output) {
                if (!output) {
                    ++ends;
                    return;
                }
                delivered.append(output->kind);
                readNext();
            });
        };
        readNext();
        QVERIFY(QTest::qWaitFor([&] { return ends == 1; }, 5000));
        QTEST(delivered, "delivered");
        QVERIFY(iterator.completed);
        // Asking again after the end answers the end again, without reading.
        iterator.next(&context, [&](std::optional<Output> output) { ends += output ? 100 : 1; });
        // An end adds 1 and takes the count from 1 to 2. A delivered output would add 100 and give
        // 101, so the wait would fail.
        QVERIFY(QTest::qWaitFor([&] { return ends == 2; }, 5000));
    }

    // Unlike a request error, a failure of the stream itself raises no alert, sets neither flag
    // and does not restart: the task prints its exit line and the model stays in reconstructing,
    // with the last progress kept.
    void throwingStreamEndsQuietly()
    {
        ScreenFixture fixture;
        QVERIFY(fixture.driveToReconstructing());
        Driver driver(fixture);
        driver.view.appear();
        QVERIFY(QTest::qWaitFor([&] { return fixture.reconstructionSessions.last->processCalls == 1; }, 5000));
        auto script = fixture.reconstructionSessions.last;
        script->stream.push(progress(0.3));
        script->stream.fail(QStringLiteral("engine crashed"));
        QVERIFY(driver.runToEnd());
        QCOMPARE(driver.view.progress(), 0.3f);
        QVERIFY(!driver.view.gotError());
        QVERIFY(!driver.completed);
        QVERIFY(!driver.cancelled);
        QVERIFY(fixture.services.console.contains(exitLine));
        QCOMPARE(fixture.model->state(), ModelState::reconstructing);
    }

    void failingProcessRequestCancelsAndStillReads()
    {
        ScreenFixture fixture;
        // Set before driveToReconstructing(), since the session already exists when that returns.
        fixture.reconstructionSessions.throwOnProcess = true;
        QVERIFY(fixture.driveToReconstructing());
        // Taken before appear(), because the failing request restarts the model and the script is
        // still needed afterwards to end the stream.
        auto script = fixture.reconstructionSessions.last;
        Driver driver(fixture);
        driver.view.appear();
        QVERIFY(QTest::qWaitFor([&] { return script->processCalls == 1; }, 5000));
        QVERIFY(fixture.services.logSink->contains(LogLevel::Error, QStringLiteral("Processing the session failed!")));
        QVERIFY(driver.cancelled);
        QVERIFY(fixture.wentToRestart());
        QCOMPARE(fixture.model->state(), ModelState::capturing);
        // The task goes on reading the stream until it ends.
        QVERIFY(driver.view.isRunning());
        // The restart has already happened, but the task ends only when its stream does, so the
        // script has to close it for the exit line to appear.
        script->stream.finish();
        QVERIFY(driver.runToEnd());
        QVERIFY(fixture.services.console.contains(exitLine));
        QVERIFY(!driver.completed);
    }

    // The engine's own session: its outputs come from its worker thread.
    void realEngineReportsUnusableImagesAsARequestError()
    {
        // Declared before the fixture, which is given its address, so that the factory is
        // destroyed after it.
        ReconstructionSessionFactory engine;
        ScreenFixture fixture(QUrl(QStringLiteral("http://127.0.0.1:9/")), &engine);
        // Two files that are not images where the shots should be, and no checkpoint data.
        const QString images = fixture.model->scanFolderManager()->imagesFolder();
        // The names look like captured shots but the content cannot be decoded. They must be in
        // place before driveToReconstructing(), ahead of the session's start.
        for (const QString &name : {"IMG_0001.HEIC", "IMG_0002.HEIC"}) {
            QFile file(QDir(images).filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not an image");
        }
        QVERIFY(fixture.driveToReconstructing());
        const QString outputFile = fixture.services.documents.filePath("Elomir-Object-Capture-app-1.usdz");
        Driver driver(fixture, QUrl::fromLocalFile(outputFile).toString());
        driver.view.appear();
        // The real engine does its work on a worker thread, so this allows a minute where
        // runToEnd() allows five seconds.
        QVERIFY(QTest::qWaitFor([&] { return !driver.view.isRunning(); }, 60000));
        QVERIFY(fixture.services.console.contains(exitLine));
        QVERIFY(!driver.completed);
        QVERIFY(!driver.cancelled);
        // The engine's reason is in the alert's title; the screen stays until "OK".
        QVERIFY(driver.view.gotError());
        // The prefix "Failed: " is 8 characters long, so a size above 8 means that the engine gave
        // a reason that is not empty.
        QVERIFY2(driver.view.alertTitle().startsWith(QStringLiteral("Failed: ")) && driver.view.alertTitle().size() > 8,
                 qPrintable(driver.view.alertTitle()));
        QCOMPARE(fixture.model->state(), ModelState::reconstructing);
        QVERIFY(!QFile::exists(outputFile));
        driver.view.confirmFailure();
        QCOMPARE(fixture.model->state(), ModelState::capturing);
    }

    // The engine is held inside a long step (reading a shot's depth map from a pipe that
    // gives nothing): Cancel still answers at once. The capture model restarts, drops the
    // session and starts a new capture without waiting for the worker.
    void cancelAnswersWhileTheEngineIsBusy()
    {
        // Must outlive the fixture and the session: the end of the test still asks it about
        // workers whose session the model has dropped.
        ReconstructionSessionFactory engine;
        ScreenFixture fixture(QUrl(QStringLiteral("http://127.0.0.1:9/")), &engine);
        const CaptureFolderManager *folders = fixture.model->scanFolderManager();
        SyntheticCapture capture;
        capture.shots = 6;
        QString error;
        QVERIFY2(capture.write(folders->imagesFolder(), folders->snapshotsFolder(), &error), qPrintable(error));
        const QDir shots(ShotCheckpoint::shotsFolder(folders->snapshotsFolder()));
        // Takes the first checkpoint by name. With no match value(0) gives an empty string instead
        // of asserting, and opening the file below then fails the test.
        const QString json = shots.filePath(shots.entryList({"*.json"}, QDir::Files, QDir::Name).value(0));
        QFile checkpoint(json);
        QVERIFY(checkpoint.open(QIODevice::ReadOnly));
        // The checkpoint's JSON names its depth file relative to the shots folder. That one file
        // is swapped for a pipe, while the rest of the capture stays as written.
        const QString depth = shots.filePath(QJsonDocument::fromJson(checkpoint.readAll()).object()["depth"].toString());
        // mkfifo fails when the path already exists, so the regular file has to go first.
        QVERIFY(QFile::remove(depth));
        QCOMPARE(::mkfifo(QFile::encodeName(depth).constData(), 0600), 0);

        QVERIFY(fixture.driveToReconstructing());
        const int sessionsBefore = fixture.captureSessions.sessions.size();
        const QString outputFile = fixture.services.documents.filePath("Elomir-Object-Capture-app-1.usdz");
        Driver driver(fixture, QUrl::fromLocalFile(outputFile).toString());
        driver.view.appear();
        // Once the pipe has a reader the engine is inside the read; with our end open and
        // silent it stays there.
        int writer = -1;
        // Opening a pipe for writing with O_NONBLOCK fails as long as nobody has it open for
        // reading. Polling until it succeeds therefore shows that the worker has reached this
        // file.
        QVERIFY(QTest::qWaitFor([&] { return (writer = ::open(QFile::encodeName(depth).constData(), O_WRONLY | O_NONBLOCK)) >= 0; }, 60000));
        std::mutex mutex;
        std::condition_variable answered;
        // Both flags are shared with the watchdog thread and are touched only under the mutex
        // while it runs.
        bool released = false, rescued = false;
        // Closing the only writing end gives the blocked reader an end of file. The released flag
        // makes sure that the descriptor is closed once, either here or by the watchdog.
        auto release = [&] {
            std::lock_guard lock(mutex);
            if (!released)
                ::close(writer);
            released = true;
            answered.notify_all();
        };
        // A main thread that waited for the worker would never come back: let the worker go
        // after a minute, so the test fails instead of hanging.
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            // wait_for gives false only if the minute passes with released still false. The
            // watchdog then closes the pipe itself and sets rescued, which the test reports as a
            // failure.
            if (!answered.wait_for(lock, std::chrono::seconds(60), [&] { return released; })) {
                rescued = true;
                ::close(writer);
                released = true;
            }
        });

        driver.view.cancel();
        // The state alone is not enough, so a new capture session is also required, counted
        // against the number taken before the view appeared. The pipe is still silent during this
        // wait, so success shows that the restart did not depend on the worker.
        const bool restarted = QTest::qWaitFor([&] {
            return fixture.model->state() == ModelState::capturing && fixture.captureSessions.sessions.size() > sessionsBefore;
        }, 5000);
        {
            std::lock_guard lock(mutex);
            QVERIFY2(!rescued, "the main thread waited for the reconstruction worker");
        }
        // Comes before join(): the watchdog wakes at once when released is set, and would
        // otherwise sleep out the rest of its minute.
        release();
        watchdog.join();
        QVERIFY(restarted);
        QVERIFY(driver.cancelled);
        QVERIFY(!fixture.model->photogrammetrySession());
        // The worker stops on its own once its read ends, and writes nothing.
        QVERIFY(QTest::qWaitFor([&] { return engine.retiredWorkers().running() == 0; }, 60000));
        QVERIFY(!QFile::exists(outputFile));
    }

    // The fixture starts in capturing and is deliberately not driven further. The view then asks
    // for a restart at once and never reaches the stream, which is why the exit line is missing.
    void notReconstructingRestartsWithoutProcessing()
    {
        ScreenFixture fixture;
        QCOMPARE(fixture.model->state(), ModelState::capturing);
        Driver driver(fixture);
        driver.view.appear();
        QVERIFY(driver.runToEnd());
        QVERIFY(fixture.services.logSink->contains(LogLevel::Default,
                                                   QStringLiteral("restart cause not from reconstructing")));
        QCOMPARE(fixture.states.count(ModelState::restart), 1);
        QVERIFY(!fixture.reconstructionSessions.last); // no session was ever made, none asked
        QVERIFY(!fixture.services.console.contains(exitLine));
    }

    void leavingTheScreenStopsTheTask()
    {
        ScreenFixture fixture;
        QVERIFY(fixture.driveToReconstructing());
        // Held by pointer so that the screen can be destroyed in the middle of the test while the
        // fixture and the script live on.
        auto driver = std::make_unique<Driver>(fixture);
        driver->view.appear();
        QVERIFY(QTest::qWaitFor([&] { return fixture.reconstructionSessions.last->processCalls == 1; }, 5000));
        auto script = fixture.reconstructionSessions.last;
        driver->view.disappear();
        script->stream.push(progress(0.7));
        script->stream.push(make(Output::Kind::ProcessingCancelled));
        // There is no event to wait for when nothing should happen, so the loop simply runs for a
        // moment to give a wrong delivery its chance. The pushed ProcessingCancelled would restart
        // the model if it were still read.
        QTest::qWait(50);
        QCOMPARE(driver->view.progress(), 0.0f);
        QVERIFY(!fixture.wentToRestart());
        // Gone for good: nothing is delivered to a destroyed screen.
        driver.reset();
        script->stream.finish();
        QTest::qWait(20);
        QVERIFY(!fixture.services.console.contains(exitLine));
    }

    void stageAndTimeTexts_data()
    {
        QTest::addColumn<std::optional<ProcessingStage>>("stage");
        QTest::addColumn<std::optional<double>>("eta");
        QTest::addColumn<QString>("stageText");
        QTest::addColumn<QString>("timeLine");

        // A typed empty value, because the type streamed into a row must match its column exactly;
        // a bare std::nullopt would not.
        const std::optional<double> none;
        QTest::newRow("pre-processing") << std::optional(ProcessingStage::PreProcessing) << none << "Pre-Processing…"
                                        << "Estimated time remaining: Calculating…";
        // 307 s is 5 times 60 plus 7, written as 05:07 with both parts padded to two digits.
        QTest::newRow("alignment, 307 s") << std::optional(ProcessingStage::ImageAlignment) << std::optional(307.0)
                                          << "Aligning Images…" << "Estimated time remaining: 05:07";
        QTest::newRow("point cloud") << std::optional(ProcessingStage::PointCloudGeneration) << std::optional(0.0)
                                     << "Generating Point Cloud…" << "Estimated time remaining: 00:00";
        // Minutes are not carried into hours: 3725 s is 62 times 60 plus 5, so the line reads
        // 62:05.
        QTest::newRow("mesh, over an hour") << std::optional(ProcessingStage::MeshGeneration) << std::optional(3725.0)
                                            << "Generating Mesh…" << "Estimated time remaining: 62:05";
        QTest::newRow("texture") << std::optional(ProcessingStage::TextureMapping) << std::optional(59.4)
                                 << "Mapping Texture…" << "Estimated time remaining: 00:59";
        QTest::newRow("optimizing") << std::optional(ProcessingStage::Optimization) << std::optional(61.0)
                                    << "Optimizing…" << "Estimated time remaining: 01:01";
        QTest::newRow("unknown stage") << std::optional(ProcessingStage::Other) << std::optional(10.0) << "Processing…"
                                       << "Estimated time remaining: 00:10";
        QTest::newRow("no stage, no estimate") << std::optional<ProcessingStage>() << none << "Processing…"
                                               << "Estimated time remaining: Calculating…";
        // A negative estimate is treated like a missing one in the text, although the view still
        // hands the number on unchanged.
        QTest::newRow("estimate the formatter cannot take") << std::optional<ProcessingStage>()
                                                            << std::optional(-5.0) << "Processing…"
                                                            << "Estimated time remaining: Calculating…";
    }

    void stageAndTimeTexts()
    {
        QFETCH(std::optional<ProcessingStage>, stage);
        QFETCH(std::optional<double>, eta);

        ScreenFixture fixture;
        QVERIFY(fixture.driveToReconstructing());
        Driver driver(fixture);
        driver.view.appear();
        QVERIFY(QTest::qWaitFor([&] { return fixture.reconstructionSessions.last->processCalls == 1; }, 5000));
        auto script = fixture.reconstructionSessions.last;
        // A stage of another request first: it must not show.
        script->stream.push(info(999, ProcessingStage::Optimization, otherRequest(Request::Kind::PointCloud)));
        script->stream.push(info(eta, stage));
        script->stream.push(make(Output::Kind::ProcessingComplete));
        QVERIFY(driver.runToEnd());

        // The view keeps the raw estimate, even -5, and still has it after the task has ended.
        // Turning it into text is left to ProgressBarView, which gets the values by hand below.
        QCOMPARE(driver.view.estimatedRemainingTime(), eta);
        ProgressBarView block;
        block.setEnvironment(fixture.environment.get());
        block.setEstimatedRemainingTime(driver.view.estimatedRemainingTime());
        block.setProcessingStageDescription(driver.view.processingStageDescription());
        QTEST(block.stageText(), "stageText");
        QTEST(block.remainingTimeText(), "timeLine");
    }

    // Whole percentages, written as the locale writes them: its digits, its sign, and
    // the sign's place and spacing.
    void percentageFollowsTheLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<float>("progress");
        QTest::addColumn<QString>("text");
        QTest::newRow("English") << "en_US" << 0.42f << "42%";
        QTest::newRow("English, done") << "en_US" << 1.0f << "100%";
        QTest::newRow("French: space before") << "fr_FR" << 0.42f << QString::fromUtf8("42\u00A0%");
        // 0.074 is 7.4 percent and becomes 7; the sign follows a no-break space.
        QTest::newRow("German, rounded") << "de_DE" << 0.074f << QString::fromUtf8("7\u00A0%");
        QTest::newRow("Turkish: sign first") << "tr_TR" << 0.42f << "%42";
        // The Arabic-Indic digits four and two, then the Arabic percent sign and an Arabic letter
        // mark, which belongs to the expected text although it is invisible.
        QTest::newRow("Arabic digits") << "ar_EG" << 0.42f << QString::fromUtf8("\u0664\u0662\u066A\u061C");
    }

    void percentageFollowsTheLocale()
    {
        QFETCH(QString, locale);
        QFETCH(float, progress);
        // A default-constructed QLocale holds the current default. It is put back before QTEST,
        // because a failing QTEST returns from the function and would leave the changed locale to
        // the following tests.
        const QLocale before;
        QLocale::setDefault(QLocale(locale));
        ProgressBarView block;
        block.setProgress(progress);
        const QString text = block.percentText();
        QLocale::setDefault(before);
        QTEST(text, "text");
    }

    void capturedImageCount_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<int>("count");
        // The case of the extension does not matter and jpg is not counted, which leaves 2 of the
        // 3 files.
        QTest::newRow("HEIC, heic, jpg") << QStringList{"IMG_0001.HEIC", "IMG_0002.heic", "IMG_0003.jpg"} << 2;
        // Only a.HeIc counts: "HEIC" has no extension, b.heic.tmp ends in another one and c.jpeg
        // is a different type.
        QTest::newRow("mixed case, no extension, HEIC in the name")
            << QStringList{"a.HeIc", "HEIC", "b.heic.tmp", "c.jpeg"} << 1;
        QTest::newRow("empty") << QStringList{} << 0;
    }

    void capturedImageCount()
    {
        QFETCH(QStringList, files);
        ScreenFixture fixture;
        const QString images = fixture.model->scanFolderManager()->imagesFolder();
        for (const QString &name : files) {
            QFile file(QDir(images).filePath(name));
            // Opening for writing creates an empty file, which is enough because the count goes by
            // name and not by content.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        ProgressBarView block;
        block.setEnvironment(fixture.environment.get());
        QTEST(block.capturedImageCount(), "count");
    }

    void imageCountWithoutFolderIsZero()
    {
        // The overload that takes a path is called without an object; an empty path and a missing
        // folder both give 0 rather than an error.
        QCOMPARE(ProgressBarView::capturedImageCount(QString()), 0);
        QCOMPARE(ProgressBarView::capturedImageCount(QStringLiteral("/nonexistent/folder/for/sure")), 0);
        ProgressBarView block; // no environment, no scan
        QCOMPARE(block.capturedImageCount(), 0);
    }
};

// Supplies main() with a Qt application and runs the slots. The moc output is included below
// because a Q_OBJECT class defined in a .cpp file needs its generated code in the same translation
// unit.
QTEST_MAIN(ReconstructionProgressViewTest)
#include "tst_ReconstructionProgressView.moc"
