/*
 * Drives AppDataModel through its state changes with fake capture and reconstruction sessions, a
 * manually advanced clock and a recorded log. A Fixture builds the model, whose constructor
 * already starts a capture, and then collects later state changes. A test pushes a state or
 * feedback into the newest fake session, calls pump() so the queued update reaches the model, and
 * compares states, log lines, folders and messages. Whatever the first capture should meet has to
 * be set in the Fixture's hook, before the model exists.
 */
#include "AppDataModel.h"
#include "CoreQmlTypes.h"
#include "FakeCaptureSession.h"
#include "FeedbackMessages.h"
#include "TestServices.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTest>

using ObjectCapture::CaptureState;
using ObjectCapture::Feedback;
using Kind = ObjectCapture::CaptureState::Kind;
using Code = ObjectCapture::Error::Code;

namespace {
// Lets queued stream deliveries and deferred deletions run; no waiting.
void pump()
{
    // Handling one event can post another, so a single pass might stop half way; ten rounds give
    // such chains room to settle. processEvents() outside a running event loop leaves
    // deleteLater() requests pending, which is why they are sent explicitly.
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Members are built top down and destroyed bottom up: the model comes after the services and
// factories it is given, so it goes away before them. Keep that order when adding members.
struct Fixture {
    TestServices services;
    FakeCaptureSessionFactory sessions;
    FakePhotogrammetrySessionFactory reconstructions;
    std::unique_ptr<AppDataModel> model;
    QList<ModelState> states;

    explicit Fixture(std::function<void(Fixture &)> before = {})
    {
        // The hook runs when services and factories exist but the model does not, which is the
        // last moment to change how the very first capture goes.
        if (before)
            before(*this);
        model = std::make_unique<AppDataModel>(AppDataModel::Services{services.logging, services.console,
                                                                      *services.settings, services.documents,
                                                                      services.scheduler, sessions, reconstructions});
        // Connected after the constructor has run, so the changes of the first capture are not in
        // `states`; tests read those from the log. Each signal appends the state the model has at
        // that moment, so going from capturing through ready back to capturing leaves two entries.
        QObject::connect(model.get(), &AppDataModel::stateChanged, [this] { states << model->state(); });
    }
    // Comes from the factory, not from the model, and so changes as soon as the model asks for
    // another session. A test that needs the old one must keep its pointer first.
    FakeCaptureSession *session() const { return sessions.last(); }
    QString scansFolder() const { return QDir(services.documents.path()).filePath("Scans"); }

    // Keeps the recording order and drops other categories, so lines from the folder manager do
    // not disturb the exact comparisons. Without a level, records of any level are returned.
    QStringList log(std::optional<LogLevel> level = std::nullopt) const
    {
        QStringList out;
        for (const LogRecord &record : services.logSink->records()) {
            if (record.category == QLatin1String("AppDataModel") && (!level || record.level == *level))
                out << record.message;
        }
        return out;
    }
};
} // namespace

class AppDataModelTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test, so the localization is in place before any
    // message text is looked up.
    void initTestCase() { installTestLocalization(); }

    // No event processing is needed here: folder, session and state are all set by the time the
    // constructor returns.
    void constructionStartsTheFirstCapture()
    {
        QList<ModelState> seen;
        Fixture f;
        QCOMPARE(f.model->state(), ModelState::capturing);
        QCOMPARE(f.sessions.sessions.size(), 1);
        FakeCaptureSession *session = f.session();
        QCOMPARE(session->startCount, 1);
        QVERIFY(f.model->scanFolderManager());
        QCOMPARE(session->startedImagesDirectory, f.model->scanFolderManager()->imagesFolder());
        // Checkpoints go to the snapshots folder, apart from the images; the reconstruction is
        // later handed the same two folders.
        QCOMPARE(session->startedConfiguration.checkpointDirectory, f.model->scanFolderManager()->snapshotsFolder());
        QVERIFY(session->startedConfiguration.isOverCaptureEnabled);
        QCOMPARE(f.model->objectCaptureSession(), session);
        QCOMPARE(f.model->orbit(), Orbit::orbit1);
        QCOMPARE(f.model->orbitState(), OrbitState::initial);
        QVERIFY(f.model->lidarEquipped());
        QVERIFY(!f.model->error());
        // Old scans are cleared even before the first capture. In a new documents folder there is
        // nothing to clear, and that is reported on the console, not in the log.
        QCOMPARE(f.services.console.lines(), QStringList{"Scans directory does not exist, no action taken"});
        // The order matters: the change to capturing is logged last, after the listeners are
        // attached and overcapture is enabled.
        QCOMPARE(f.log(), (QStringList{"didSet AppDataModel.state to ready", "startNewCapture() called...",
                                       "Detaching listeners...", "Attaching listeners...", "Enabling overcapture...",
                                       "didSet AppDataModel.state to capturing"}));
        QCOMPARE(f.log(LogLevel::Default), (QStringList{"startNewCapture() called...", "Enabling overcapture..."}));
        // The stored value is in whole seconds and comes from the scheduler's clock, not the
        // system's, which makes it comparable.
        QCOMPARE(f.services.settings->value("timestamp").toLongLong(), f.services.scheduler.now().toSecsSinceEpoch());
    }

    void writingReadyReplacesTheCapture()
    {
        Fixture f;
        // A QPointer turns null when its object is deleted, so the end of the test can tell
        // whether the old session is really gone.
        QPointer<FakeCaptureSession> first = f.session();
        const QString oldImages = f.model->scanFolderManager()->imagesFolder();
        // A file inside makes the folder non-empty, so the clearing has to remove contents as well
        // as folders.
        QFile(oldImages + "/IMG_0001.HEIC").open(QIODevice::WriteOnly);
        // Scan folders are named after the current second. Without this step the new capture would
        // reuse the old path, and the check that the old images folder is gone would find the new
        // one.
        f.services.scheduler.advanceSeconds(3);
        f.services.console.clear();
        f.model->setState(ModelState::ready);
        // A single write gives two changes: the model goes on from ready to capturing by itself,
        // within the same call.
        QCOMPARE(f.states, (QList<ModelState>{ModelState::ready, ModelState::capturing}));
        QCOMPARE(f.sessions.sessions.size(), 2);
        QVERIFY(f.session() != first.data());
        QCOMPARE(f.services.console.lines(), QStringList{"Scans directory successfully deleted"});
        QVERIFY(!QFileInfo::exists(oldImages));
        QVERIFY(QFileInfo(f.model->scanFolderManager()->imagesFolder()).isDir());

        // The old session is dropped: what it still reports reaches nobody.
        pump();
        QVERIFY(first.isNull());
    }

    void staleSessionUpdatesAreDropped()
    {
        Fixture f;
        // This plain pointer stays valid after the model has moved on, because the old session is
        // deleted by a deferred event and none is handled before pump().
        FakeCaptureSession *first = f.session();
        auto stream = first->stateUpdates(); // keep the model's reading alive by other means
        Q_UNUSED(stream);
        f.model->setState(ModelState::ready);
        // Pushed before the deferred deletion runs.
        first->pushFailure(Code::sessionFailed, QStringLiteral("late"));
        first->pushFeedback({Feedback::objectTooFar});
        pump();
        // Had the late failure got through, the state would be failed with an error set; the late
        // feedback would have left an active message.
        QCOMPARE(f.model->state(), ModelState::capturing);
        QVERIFY(!f.model->error());
        QVERIFY(!f.model->messageList()->hasActiveMessage());
    }

    void writingReadyWhileReadyOnlyLogs()
    {
        // Without support the first capture cannot start, which is how a test gets a model that
        // rests in ready.
        Fixture f([](Fixture &f) { f.sessions.supported = false; });
        QCOMPARE(f.model->state(), ModelState::ready);
        f.services.logSink->clear();
        f.services.console.clear();
        f.model->setState(ModelState::ready);
        // The write is still logged, but it is no change: no capture is tried, no scans are
        // cleared and no signal is sent.
        QCOMPARE(f.log(), QStringList{"didSet AppDataModel.state to ready"});
        QVERIFY(f.services.console.lines().isEmpty());
        QVERIFY(f.states.isEmpty());
    }

    void unsupportedDeviceStaysReadyForGood()
    {
        Fixture f([](Fixture &f) { f.sessions.supported = false; });
        QCOMPARE(f.model->state(), ModelState::ready);
        QVERIFY(!f.model->lidarEquipped());
        QVERIFY(!f.model->objectCaptureSession());
        QVERIFY(!f.model->scanFolderManager());
        // The missing sensor is logged first, then the general failure. The state stays ready
        // rather than failed, since no session was ever started.
        QCOMPARE(f.log(LogLevel::Error), (QStringList{"Lidar missing.", "Starting new capture failed!"}));
        QVERIFY(!f.model->showAlert());
        QVERIFY(!f.services.settings->contains("timestamp")); // no scan folder was made

        // Nothing sets it back; a later failure raises no alert.
        f.sessions.supported = true;
        // The device now counts as supported and the next session fails at once. The restart
        // therefore reaches failed, yet lidarEquipped() keeps its old answer, and that is what
        // holds the alert back.
        f.sessions.stateAfterStart = CaptureState{Kind::failed, {Code::sessionFailed, "camera busy"}};
        f.model->setState(ModelState::restart);
        QCOMPARE(f.model->state(), ModelState::failed);
        QVERIFY(!f.model->lidarEquipped());
        QVERIFY(!f.model->showAlert());
        QCOMPARE(f.model->alertMessage(), QString());
    }

    void failureRightAfterStart()
    {
        Fixture f([](Fixture &f) {
            // Set in the hook because the failure must hit the session that the model's
            // constructor starts.
            f.sessions.stateAfterStart = CaptureState{Kind::failed, {Code::sessionFailed, "camera busy"}};
        });
        QCOMPARE(f.model->state(), ModelState::failed);
        QCOMPARE(f.states, QList<ModelState>{}); // connected after construction
        QVERIFY(f.model->error());
        QCOMPARE(f.model->error()->text(), QStringLiteral("camera busy"));
        // One failure leaves three lines: the session's error, the change to failed with the same
        // text, and last the capture that did not start. The final line does not move the state
        // away from failed.
        QCOMPARE(f.log(LogLevel::Error), (QStringList{"Got error starting session! camera busy",
                                                      "App failed state error=camera busy",
                                                      "Starting new capture failed!"}));
        QVERIFY(f.model->showAlert());
        QCOMPARE(f.model->alertMessage(), QStringLiteral("camera busy"));

        // Dismissing the alert restarts; leaving failed clears the error.
        f.sessions.stateAfterStart.reset();
        f.model->setShowAlert(false);
        f.model->setState(ModelState::restart);
        // A restart passes through ready, which begins the new capture, so three changes are seen
        // where a plain write of ready gives two.
        QCOMPARE(f.states, (QList<ModelState>{ModelState::restart, ModelState::ready, ModelState::capturing}));
        QVERIFY(!f.model->error());
        QVERIFY(!f.model->showAlert());
    }

    // Qt Test calls this first and then runs sessionStates() once per row. A row gives the way the
    // session ends, the state changes expected after it, the error lines and whether the alert is
    // up.
    void sessionStates_data()
    {
        QTest::addColumn<int>("code"); // -1: completed
        QTest::addColumn<QList<ModelState>>("states");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<bool>("alert");
        QTest::newRow("completed") << -1
            << QList<ModelState>{ModelState::prepareToReconstruct, ModelState::reconstructing} << QStringList{}
            << false;
        // Cancelling arrives as an error and is logged as one, but the model answers with a
        // restart, not with failed, so there is no alert and no second error line.
        QTest::newRow("cancelled") << int(Code::cancelled)
            << QList<ModelState>{ModelState::restart, ModelState::ready, ModelState::capturing}
            << QStringList{"ObjectCaptureSession moved to error state cancelled..."} << false;
        QTest::newRow("failed") << int(Code::sessionFailed) << QList<ModelState>{ModelState::failed}
            << QStringList{"ObjectCaptureSession moved to error state tracking lost...",
                           "App failed state error=tracking lost"}
            << true;
    }

    void sessionStates()
    {
        QFETCH(int, code);
        QFETCH(QList<ModelState>, states);
        QFETCH(QStringList, errors);
        QFETCH(bool, alert);
        Fixture f;
        FakeCaptureSession *session = f.session();
        // Brings the session to capturing the way a user would, so that the ending under test
        // comes from a running capture.
        session->startDetecting();
        session->startCapturing();
        pump();
        // Cleared after pump(), so that the lines from starting and detecting are delivered first
        // and do not mix with those of the ending.
        f.services.logSink->clear();
        if (code < 0)
            session->finish();
        else if (Code(code) == Code::cancelled)
            session->cancel();
        else
            session->pushFailure(Code(code), QStringLiteral("tracking lost"));
        pump();
        QCOMPARE(f.states, states);
        QCOMPARE(f.log(LogLevel::Error), errors);
        QCOMPARE(f.model->showAlert(), alert);
        // Holds for each row: an error is present exactly when the model is in failed, so a
        // cancelled session must leave none behind.
        QCOMPARE(f.model->error().has_value(), f.model->state() == ModelState::failed);
        if (code < 0) {
            // finish() reports finishing before completed, and both are logged, but only completed
            // moves the model on: `states` has no entry for finishing.
            QCOMPARE(f.log(LogLevel::Info), (QStringList{"ObjectCaptureSession switched to state: finishing",
                                                         "ObjectCaptureSession switched to state: completed"}));
            QCOMPARE(f.log(LogLevel::Default),
                     QStringList{"ObjectCaptureSession moved to .completed state.  Switch app model to reconstruction..."});
        }
        if (code == int(Code::cancelled))
            QCOMPARE(f.sessions.sessions.size(), 2); // a fresh capture
    }

    void reconstructionAndViewing()
    {
        Fixture f;
        // The folder manager outlives the capture session: the same pointer is used again below,
        // in viewing, to find the models folder.
        CaptureFolderManager *scan = f.model->scanFolderManager();
        // Copied as strings because reset() starts a scan with other folders, and the old paths
        // are still needed to check that they are gone.
        const QString images = scan->imagesFolder();
        const QString snapshots = scan->snapshotsFolder();
        QFile(snapshots + "/shot-0001.json").open(QIODevice::WriteOnly);
        QFile(images + "/IMG_0001.HEIC").open(QIODevice::WriteOnly);
        f.session()->finish();
        pump();
        QCOMPARE(f.model->state(), ModelState::reconstructing);
        // The capture session is given up before the reconstruction session takes over; the model
        // does not hold both here.
        QVERIFY(!f.model->objectCaptureSession());
        QCOMPARE(f.reconstructions.createCount, 1);
        QCOMPARE(f.reconstructions.imagesFolder, images);
        QCOMPARE(f.reconstructions.configuration.checkpointDirectory, snapshots);
        QVERIFY(f.model->photogrammetrySession());
        QVERIFY(f.log(LogLevel::Debug).contains("startReconstruction() called."));

        // Entering viewing drops the reconstruction session and starts deleting the snapshots,
        // which are no longer needed once the model can be viewed.
        f.model->setState(ModelState::viewing);
        QVERIFY(!f.model->photogrammetrySession());
        // The deletion may still be running when setState() returns, so checking the folder
        // without this wait would depend on timing.
        f.model->snapshotsDeletion().waitForFinished();
        QVERIFY(!QFileInfo::exists(snapshots));
        // Only the snapshots go: the images and the models folder must still be there while
        // viewing.
        QVERIFY(QFileInfo::exists(images + "/IMG_0001.HEIC"));
        QVERIFY(QFileInfo(scan->modelsFolder()).isDir());

        // These three values differ from their defaults, so that the checks after reset() prove it
        // put them back.
        f.model->setOrbit(Orbit::orbit3);
        f.model->setIsObjectFlipped(true);
        f.model->setHasIndicatedFlipObjectAnyway(true);
        f.states.clear();
        f.services.scheduler.advanceSeconds(1); // the next scan gets a folder of its own
        f.model->reset();
        QCOMPARE(f.states, (QList<ModelState>{ModelState::ready, ModelState::capturing}));
        QCOMPARE(f.model->orbit(), Orbit::orbit1);
        QVERIFY(!f.model->isObjectFlipped());
        QVERIFY(!f.model->hasIndicatedFlipObjectAnyway());
        QVERIFY(!QFileInfo::exists(images));
        QVERIFY(f.log(LogLevel::Info).contains("reset() called..."));
    }

    void reconstructionSessionCannotBeMade()
    {
        // The failure is prepared early but does no harm to the capture; it matters only once the
        // finished session makes the model ask for a reconstruction.
        Fixture f([](Fixture &f) { f.reconstructions.failure = QStringLiteral("no images"); });
        f.session()->finish();
        pump();
        // The model stays one step short of reconstructing and does not go to failed. By then the
        // capture session has already been released, so neither session is left.
        QCOMPARE(f.model->state(), ModelState::prepareToReconstruct);
        QVERIFY(!f.model->photogrammetrySession());
        QVERIFY(!f.model->objectCaptureSession());
        QCOMPARE(f.log(LogLevel::Error), QStringList{"Reconstructing failed!"});
    }

    void noDocumentsFolder()
    {
        // Built by hand because Fixture passes its own documents folder to the model. The locals
        // are declared before the model and so outlive it.
        TestServices services;
        FakeCaptureSessionFactory sessions;
        FakePhotogrammetrySessionFactory reconstructions;
        const DocumentsFolder none{QString()};
        AppDataModel model({services.logging, services.console, *services.settings, none, services.scheduler,
                            sessions, reconstructions});
        QCOMPARE(model.state(), ModelState::ready);
        // Without a documents folder the clearing stops before printing anything, not even that
        // the scans folder does not exist.
        QVERIFY(services.console.lines().isEmpty());
        // The folders are made before the session, so when that fails the factory is never asked
        // for one.
        QVERIFY(sessions.sessions.isEmpty());
        QVERIFY(services.logSink->contains(LogLevel::Error, "Failed to create CaptureFolderManager instance."));
        QVERIFY(services.logSink->contains(LogLevel::Error, "Starting new capture failed!"));
        // Separates this case from an unsupported device, which also rests in ready but has no
        // lidar.
        QVERIFY(model.lidarEquipped());
    }

    void clearingScansNeverLeavesTheApplicationFolder()
    {
        Fixture f;
        // The user's own "Scans" folder, next to the application's folder, and one it links to.
        const QString userScans = QDir(f.services.userDocumentsPath()).filePath("Scans");
        QDir().mkpath(userScans);
        QFile(userScans + "/holiday.jpg").open(QIODevice::WriteOnly);
        // Writing ready triggers the clearing. The clock is not moved: the old folder is gone
        // before the new one is made, so both can bear the same second.
        f.model->setState(ModelState::ready);
        QVERIFY(QFileInfo::exists(userScans + "/holiday.jpg"));

        // A link in place of the application's "Scans" folder is removed, not followed.
        f.model->reset();
        // The real folder must go first, because a link cannot be created at a path that is
        // already taken.
        QVERIFY(QDir(f.scansFolder()).removeRecursively());
        // QFile::link() takes the target first and the link's own path second, so the
        // application's folder now points at the user's.
        QVERIFY(QFile::link(userScans, f.scansFolder()));
        f.services.console.clear();
        f.sessions.supported = false; // stop after the clearing
        f.model->setState(ModelState::restart);
        // A restart clears twice, once on the way in and once on passing through ready. The first
        // time removes the link and the second finds nothing.
        QCOMPARE(f.services.console.lines(),
                 (QStringList{"Scans directory successfully deleted", "Scans directory does not exist, no action taken"}));
        QVERIFY(QFileInfo::exists(userScans + "/holiday.jpg"));
        QVERIFY(!QFileInfo(f.scansFolder()).isSymLink());
    }

    void feedbackBecomesMessages()
    {
        Fixture f;
        FakeCaptureSession *session = f.session();
        TimedMessageList *list = f.model->messageList();
        const QString closer = *FeedbackMessages::messageFor(Feedback::objectTooFar);
        const QString slower = *FeedbackMessages::messageFor(Feedback::movingTooFast);
        const QString light = *FeedbackMessages::messageFor(Feedback::environmentTooDark);

        // overCapturing has no text of its own, so two values lead to a single message.
        session->pushFeedback({Feedback::objectTooFar, Feedback::overCapturing});
        pump();
        QCOMPARE(list->messages().size(), 1);
        QCOMPARE(list->activeMessageText(), closer);

        // Created after the first message, so it counts only what follows. The model compares
        // sets, and sending the same one again must neither end the message nor add another.
        QSignalSpy changed(list, &TimedMessageList::activeMessageChanged);
        session->pushFeedback({Feedback::objectTooFar, Feedback::overCapturing});
        pump();
        QCOMPARE(list->messages().size(), 1);
        QVERIFY(!list->messages().first().endTime);
        QCOMPARE(changed.count(), 0);

        // Four different values have been shown by now, but three messages exist: the old one,
        // which is ending, the one for speed, and one that both light values share.
        session->pushFeedback({Feedback::movingTooFast, Feedback::environmentLowLight, Feedback::environmentTooDark});
        pump();
        QCOMPARE(list->messages().size(), 3);
        QVERIFY(list->messages().at(0).endTime); // "Move Closer" is on its way out
        QCOMPARE(list->messages().at(1).message, slower);
        QCOMPARE(list->messages().at(2).message, light);

        // The two light values share a text: one leaving asks for its removal.
        session->pushFeedback({Feedback::movingTooFast, Feedback::environmentTooDark});
        pump();
        // The shared message gets an end time although environmentTooDark is still in the set: the
        // removal follows the value that left, not the values that remain.
        QVERIFY(list->messages().at(2).endTime);
        QCOMPARE(f.model->currentFeedback(),
                 (ObjectCapture::FeedbackSet{Feedback::movingTooFast, Feedback::environmentTooDark}));
        // Two seconds are enough for the ending messages to make way, which leaves the one about
        // speed active.
        f.services.scheduler.advanceSeconds(2);
        QCOMPARE(list->activeMessageText(), slower);
    }

    void feedbackTextsDoNotOutliveTheirSession_data()
    {
        QTest::addColumn<ObjectCapture::FeedbackSet>("newSessionFeedback");
        QTest::addColumn<QStringList>("textsAfterReset");
        const QString closer = *FeedbackMessages::messageFor(Feedback::objectTooFar);
        const QString light = *FeedbackMessages::messageFor(Feedback::environmentLowLight);
        QTest::newRow("new session reports nothing") << ObjectCapture::FeedbackSet{} << QStringList{};
        QTest::newRow("new session starts too far") << ObjectCapture::FeedbackSet{Feedback::objectTooFar}
                                                    << QStringList{closer};
        // The expected text is looked up through environmentLowLight while the session reports
        // environmentTooDark; the row relies on both having the same text.
        QTest::newRow("new session starts in the dark")
            << ObjectCapture::FeedbackSet{Feedback::environmentTooDark} << QStringList{light};
    }

    void feedbackTextsDoNotOutliveTheirSession()
    {
        QFETCH(ObjectCapture::FeedbackSet, newSessionFeedback);
        QFETCH(QStringList, textsAfterReset);
        Fixture f;
        f.session()->pushFeedback({Feedback::objectTooFar, Feedback::movingTooFast});
        pump();
        // Gives both messages their time on screen before the session ends, so that they can be
        // removed at once instead of lingering.
        f.services.scheduler.advanceSeconds(3);
        // The new session holds its starting set without sending it.
        f.sessions.feedbackAtCreation = newSessionFeedback;
        f.model->reset();
        pump();
        QCOMPARE(f.model->state(), ModelState::capturing);
        // The starting set is never sent as an update, so the model has to read it from the new
        // session when it attaches.
        QCOMPARE(f.model->currentFeedback(), newSessionFeedback);
        // Texts that were shown long enough go at once; the new session's own stay.
        QStringList texts;
        for (const auto &message : f.model->messageList()->messages())
            texts << message.message;
        QCOMPARE(texts, textsAfterReset);
        // Waits once more to show that the new session's own message does not expire, even when
        // its text equals one of the old session's.
        f.services.scheduler.advanceSeconds(3);
        // value(0) gives a default QString for an empty list where at(0) would not be allowed, so
        // the row without texts expects no active text.
        QCOMPARE(f.model->messageList()->activeMessageText(), textsAfterReset.value(0));
    }

    void previewPausesOnce()
    {
        Fixture f;
        FakeCaptureSession *session = f.session();
        QSignalSpy changed(f.model.get(), &AppDataModel::showPreviewModelChanged);
        f.model->setPreviewModelVisible(true);
        // Repeating a value must not reach the session: a second pause would make pauseCount 2. Of
        // the four calls in this test, two change something, hence two signals.
        f.model->setPreviewModelVisible(true);
        QCOMPARE(session->pauseCount, 1);
        QVERIFY(f.model->showPreviewModel());
        f.model->setPreviewModelVisible(false);
        f.model->setPreviewModelVisible(false);
        QCOMPARE(session->resumeCount, 1);
        QVERIFY(!f.model->showPreviewModel());
        QCOMPARE(changed.count(), 2);
    }

    void orbitsAndTexts()
    {
        QCOMPARE(ElomirCore::next(Orbit::orbit1), Orbit::orbit2);
        QCOMPARE(ElomirCore::next(Orbit::orbit2), Orbit::orbit3);
        // The last orbit is its own successor, so advancing too often does not wrap round to the
        // first.
        QCOMPARE(ElomirCore::next(Orbit::orbit3), Orbit::orbit3);
        QCOMPARE(ElomirCore::text(ModelState::prepareToReconstruct), QStringLiteral("prepareToReconstruct"));
        QCOMPARE(ElomirCore::text(ModelState::notSet), QStringLiteral("notSet"));
        QCOMPARE(ElomirCore::text(OrbitState::capturing), QStringLiteral("capturing"));
        // The values count from zero, so the third orbit is 2.
        QCOMPARE(int(Orbit::orbit3), 2);
    }

    void destroyedModelDropsUpdates()
    {
        Fixture f;
        QPointer<FakeCaptureSession> session = f.session();
        // This is the smart pointer's reset(), which destroys the model, not
        // AppDataModel::reset(), which begins a new scan.
        f.model.reset();
        // The session may already be gone with the model or still wait for its deferred deletion;
        // only in the second case can updates be pushed.
        if (session) {
            session->pushState(CaptureState{Kind::completed, {}});
            session->pushFeedback({Feedback::objectTooFar});
        }
        pump();
        QVERIFY(session.isNull());
        // A completed state that reached the model would have created a reconstruction session, so
        // zero shows that it was dropped.
        QCOMPARE(f.reconstructions.createCount, 0);
    }

    void usableFromQml()
    {
        // The types must be registered before the component is loaded, or the import of
        // Elomir.Core could not be resolved.
        registerCoreQmlTypes();
        Fixture f;
        QQmlEngine engine;
        // A context property does not pass ownership, so the Fixture keeps the model. Being
        // declared later, the engine is destroyed before it.
        engine.rootContext()->setContextProperty(QStringLiteral("model"), f.model.get());
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQml
            import Elomir.Core
            QtObject {
                property bool capturing: model.state === ElomirCore.ModelState.capturing
                property bool lastPass: model.orbit === ElomirCore.Orbit.orbit3
                property string text: feedback.text
                property FeedbackView feedback: FeedbackView { messageList: model.messageList }
                function restart() { model.state = ElomirCore.ModelState.restart }
            })", QUrl());
        // create() returns an object that belongs to the caller, or null when the QML does not
        // load; the next check then prints the component's errors.
        std::unique_ptr<QObject> item(component.create());
        QVERIFY2(item, qPrintable(component.errorString()));
        QVERIFY(item->property("capturing").toBool());
        QVERIFY(!item->property("lastPass").toBool());
        // No pump() is needed: the change signal updates the binding during the call. Feedback is
        // queued and does need it.
        f.model->setOrbit(Orbit::orbit3);
        QVERIFY(item->property("lastPass").toBool());
        f.session()->pushFeedback({Feedback::objectTooClose});
        pump();
        QCOMPARE(item->property("text").toString(), QStringLiteral("Move Farther Away"));
        // The assignment inside QML goes through the property's setter, so it sets off the same
        // chain of states as setState().
        QMetaObject::invokeMethod(item.get(), "restart");
        QCOMPARE(f.states, (QList<ModelState>{ModelState::restart, ModelState::ready, ModelState::capturing}));
    }

    void sharedInstance()
    {
        TestServices services;
        FakeCaptureSessionFactory sessions;
        FakePhotogrammetrySessionFactory reconstructions;
        AppDataModel &made = AppDataModel::createShared(
            {services.logging, services.console, *services.settings, services.documents, services.scheduler, sessions,
             reconstructions});
        QCOMPARE(&AppDataModel::shared(), &made);
        QCOMPARE(made.state(), ModelState::capturing);
        // The shared model is deleted by hand while the local services and factories it was given
        // still exist.
        delete &made;
    }
};

// Creates a QCoreApplication without a window system, which is enough for events, timers and the
// QML engine used here.
QTEST_GUILESS_MAIN(AppDataModelTest)
#include "tst_app_data_model.moc"
