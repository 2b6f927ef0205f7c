// The capture model on the simulated phone, driven as the capture screen and the review
// sheet drive it: passes, review states, flips, finishing, cancelling and start failures.
#include "AppDataModel.h"
#include "FakeCaptureSession.h"
#include "HeicImage.h"
#include "OnboardingStateMachine.h"
#include "ReviewState.h"
#include "ShotCheckpoint.h"
#include "SimulatedCaptureSession.h"
#include "TestServices.h"

#include <QDir>
#include <QTest>

using Kind = ObjectCapture::CaptureState::Kind;
using In = OnboardingUserInput;

namespace {
// At 30 degrees a second a full turn takes 12 simulated seconds, well inside the 60 that the tests
// allow for a pass.
DeviceProfile quickProfile()
{
    DeviceProfile profile;
    AutopilotSettings walk;
    walk.degreesPerSecond = 30.0; // a quick but careful walk
    profile.autopilot = walk;
    profile.shotsPerPass = 30;
    return profile;
}

struct Rig {
    TestServices services;
    SimulatedCaptureSessionFactory sessions;
    FakePhotogrammetrySessionFactory reconstructions;
    std::unique_ptr<AppDataModel> model;
    QList<ModelState> states;

    // The factory is built from services.scheduler, so `services` has to stay declared above
    // `sessions`: members are initialized in the order of their declaration.
    explicit Rig(const DeviceProfile &profile) : sessions(services.scheduler, profile)
    {
        model = std::make_unique<AppDataModel>(AppDataModel::Services{services.logging, services.console,
                                                                      *services.settings, services.documents,
                                                                      services.scheduler, sessions, reconstructions});
        QObject::connect(model.get(), &AppDataModel::stateChanged, [this] { states << model->state(); });
    }

    // Asks the model each time, because a restart replaces the session. It is null when the device
    // is unsupported and once reconstruction has begun.
    ObjectCapture::Session *session() const { return model->objectCaptureSession(); }

    // Moves simulated time in session ticks until `done`, for at most `seconds`.
    bool runUntil(const std::function<bool()> &done, double seconds)
    {
        // `done` may act (tap a button): it is asked once per tick, never again after it held.
        for (int i = 0; i < int(seconds * 30); ++i) {
            // Asked before the clock moves, so a condition that already holds costs no simulated
            // time.
            if (done())
                return true;
            // Time moves first and events follow, so that updates queued by this tick are
            // delivered before the next question. With 30 ticks counted per second, a limit of 10
            // allows 300 of them.
            services.scheduler.advance(SimulatedCaptureSession::tickInterval);
            QCoreApplication::processEvents();
        }
        // The last tick may have brought the result, so it is asked for once more before giving
        // up.
        return done();
    }

    // What the capture screen does: detect (tapping "Continue" until the object is found),
    // then capture.
    bool startCapturing()
    {
        // The condition also acts: startDetecting() is tried only in ready, and a refusal means
        // trying again on the next tick. Once it succeeds it must not be called again.
        if (!runUntil([&] { return session()->state().kind == Kind::ready && session()->startDetecting(); }, 10))
            return false;
        // The call does not change the reported state at once, so the new state is awaited before
        // going on.
        if (!runUntil([&] { return session()->state().kind == Kind::detecting; }, 2))
            return false;
        session()->startCapturing();
        model->setOrbitState(OrbitState::capturing); // the pass tutorial hands over
        return runUntil([&] { return session()->state().kind == Kind::capturing; }, 2);
    }

    // Opens the review sheet on a completed pass and presses `inputs`; returns the end state.
    OnboardingState review(const QList<In> &inputs, OnboardingState expectedOpening)
    {
        const std::optional<OnboardingState> opening = reviewStateForCurrentPass(*model);
        // An empty optional differs from any state, so the line that reads the value is reached
        // only when there is one. Here dismiss serves as the sign of failure, as none of the tests
        // expects it.
        if (opening != expectedOpening)
            return OnboardingState::dismiss;
        // Showing the preview pauses the session. It stays paused after this method returns, until
        // beginNextPass() hides the preview.
        model->setPreviewModelVisible(true);
        OnboardingStateMachine machine(*opening, services.logging);
        for (const In &input : inputs) {
            // An input that the current state does not accept ends the review, so a wrong sequence
            // cannot pass unnoticed.
            if (!machine.advance(input))
                return OnboardingState::dismiss;
        }
        return machine.currentState();
    }

    // What the sheet does on reaching a pass state.
    void beginNextPass(bool flip)
    {
        if (flip) {
            // After a flip the session goes back to ready and has to find the object again, so the
            // caller must run startCapturing() once more. A pass without a flip goes on capturing.
            session()->beginNewScanPassAfterFlip();
            model->setIsObjectFlipped(true);
        } else {
            session()->beginNewScanPass();
        }
        // Hidden only after the new pass has begun, so the session resumes in that pass and not in
        // the completed one.
        model->setPreviewModelVisible(false);
        model->setOrbitState(OrbitState::initial);
        model->setOrbit(ElomirCore::next(model->orbit()));
    }
};
} // namespace

class CaptureWithSimulatorTest : public QObject {
    Q_OBJECT

private slots:
    void threePassesEndInReconstruction()
    {
        Rig rig(quickProfile());
        QCOMPARE(rig.model->state(), ModelState::capturing);
        auto *scan = rig.model->scanFolderManager();
        QVERIFY(scan);
        const QString images = scan->imagesFolder();
        const QString snapshots = scan->snapshotsFolder();
        QCOMPARE(rig.services.settings->value("timestamp").toLongLong(),
                 rig.services.scheduler.now().toSecsSinceEpoch());

        QVERIFY(rig.startCapturing());
        // Calls session() anew each time instead of keeping a pointer, and is used for all three
        // passes.
        auto passDone = [&] { return rig.session()->userCompletedScanPass(); };

        // Pass 1, then flip the object anyway.
        QVERIFY(rig.runUntil(passDone, 60));
        // The three inputs lead from firstSegmentComplete to secondSegment. A wrong opening state
        // or a refused input would give dismiss and fail the comparison.
        QCOMPARE(rig.review({In::continueInput(true), In::flipObjectAnyway(), In::continueInput(true)},
                            OnboardingState::firstSegmentComplete),
                 OnboardingState::secondSegment);
        QVERIFY(rig.session()->isPaused());
        rig.model->setHasIndicatedFlipObjectAnyway(true);
        rig.beginNextPass(true);
        QCOMPARE(rig.model->orbit(), Orbit::orbit2);
        QVERIFY(!rig.session()->isPaused());
        // The flag has to drop with the new pass, otherwise the next wait for passDone would end
        // immediately.
        QVERIFY(!rig.session()->userCompletedScanPass());
        // The object lies on its side now: the session looks for it again.
        QCOMPARE(rig.session()->state().kind, Kind::ready);
        QVERIFY(rig.startCapturing());

        // Pass 2, then another pass from higher up without flipping.
        QVERIFY(rig.runUntil(passDone, 60));
        QCOMPARE(rig.review({In::continueInput(false), In::continueInput(false)}, OnboardingState::secondSegmentComplete),
                 OnboardingState::additionalOrbitOnCurrentSegment);
        // No flip this time, so the third pass is awaited without another startCapturing().
        rig.beginNextPass(false);
        QCOMPARE(rig.model->orbit(), Orbit::orbit3);

        // Pass 3, then finish.
        QVERIFY(rig.runUntil(passDone, 60));
        QCOMPARE(rig.review({In::finish()}, OnboardingState::thirdSegmentComplete), OnboardingState::reconstruction);
        // Read before finishing, because the model gives up the session when it moves on to
        // reconstruction.
        const int shots = rig.session()->numberOfShotsTaken();
        rig.session()->finish();
        // Shots still being written on worker threads end the capture when they land.
        QTRY_COMPARE_WITH_TIMEOUT(rig.model->state(), ModelState::reconstructing, 120000);
        QVERIFY(rig.states.contains(ModelState::prepareToReconstruct));
        QVERIFY(!rig.model->objectCaptureSession());
        QCOMPARE(rig.reconstructions.imagesFolder, images);
        QCOMPARE(rig.reconstructions.configuration.checkpointDirectory, snapshots);

        // Sorted by name, so that the list can be compared entry by entry with the images named in
        // the checkpoints.
        const QStringList heic = QDir(images).entryList({"*.HEIC"}, QDir::Files, QDir::Name);
        QCOMPARE(heic.size(), shots);
        QVERIFY(shots >= 30);
        // Decodes the first and the last file only, which shows that both ends of the capture were
        // written completely without reading each image.
        for (const QString &name : {heic.first(), heic.last()}) {
            QString error;
            const QImage image = HeicImage::read(QDir(images).filePath(name), &error);
            QVERIFY2(!image.isNull(), qPrintable(error));
            QVERIFY(image.width() >= 640 && image.height() >= 480);
        }
        QString error;
        const auto checkpoints = ShotCheckpoint::readAll(snapshots, &error);
        QVERIFY2(checkpoints, qPrintable(error));
        // Images and checkpoints must match one to one: first the counts, then below the names in
        // the same order.
        QCOMPARE(int(checkpoints->size()), shots);
        QStringList checkpointImages;
        for (const ShotCheckpoint &shot : *checkpoints)
            checkpointImages << shot.image;
        QCOMPARE(checkpointImages, heic);
        // The shots of the second and third pass were taken after the flip, so at least one
        // checkpoint has to carry the mark.
        QVERIFY(std::any_of(checkpoints->begin(), checkpoints->end(), [](const ShotCheckpoint &s) { return s.flipped; }));
        QVERIFY(QFileInfo(scan->modelsFolder()).isDir());
        QVERIFY(!rig.model->error());
    }

    void cancelStartsAFreshCapture()
    {
        Rig rig(quickProfile());
        QVERIFY(rig.startCapturing());
        QVERIFY(rig.runUntil([&] { return rig.session()->numberOfShotsTaken() >= 3; }, 10));
        // Kept for comparing addresses only; it is not used to reach the session after the cancel.
        const ObjectCapture::Session *first = rig.session();
        rig.states.clear();
        rig.session()->cancel();
        // Waits for three changes because a cancel passes through restart and ready before the new
        // capture starts.
        QVERIFY(rig.runUntil([&] { return rig.states.size() >= 3; }, 2));
        QCOMPARE(rig.states, (QList<ModelState>{ModelState::restart, ModelState::ready, ModelState::capturing}));
        QVERIFY(rig.session() && rig.session() != first);
        QVERIFY(!rig.model->error());
        QVERIFY(!rig.model->showAlert());
        QCOMPARE(rig.session()->numberOfShotsTaken(), 0);
        // The clock has moved on during the capture, and the new scan begins with an empty images
        // folder and no shots.
        QVERIFY(QDir(rig.model->scanFolderManager()->imagesFolder()).isEmpty());
        QVERIFY(rig.startCapturing());
    }

    void failureInTheMiddleOfACaptureRaisesTheAlert()
    {
        DeviceProfile profile = quickProfile();
        // Six shots come early in a pass of 30, so the failure meets a capture that is well under
        // way but far from complete.
        profile.failAtShot = 6;
        Rig rig(profile);
        QVERIFY(rig.startCapturing());
        QVERIFY(rig.runUntil([&] { return rig.model->state() == ModelState::failed; }, 10));
        QVERIFY(rig.model->error());
        QCOMPARE(rig.model->error()->code, ObjectCapture::Error::Code::sessionFailed);
        QVERIFY(rig.model->showAlert());
        QCOMPARE(rig.model->alertMessage(), rig.model->error()->text());
    }

    void startFailureEndsInFailed()
    {
        DeviceProfile profile = quickProfile();
        // Without camera access the session fails while the model is being constructed, so failed
        // is seen without moving the clock.
        profile.cameraAccessGranted = false;
        Rig rig(profile);
        QCOMPARE(rig.model->state(), ModelState::failed);
        QVERIFY(rig.model->error());
        QVERIFY(rig.model->showAlert());
        QCOMPARE(rig.model->alertMessage(), rig.model->error()->text());
        QVERIFY(rig.services.logSink->contains(LogLevel::Error, "Starting new capture failed!"));
    }

    void unsupportedDeviceTakesTheVideoPath()
    {
        DeviceProfile profile = quickProfile();
        profile.isSupported = false;
        Rig rig(profile);
        // Resting in ready without lidar and without a session is what tells this device from one
        // whose capture failed to start.
        QCOMPARE(rig.model->state(), ModelState::ready);
        QVERIFY(!rig.model->lidarEquipped());
        QVERIFY(!rig.model->objectCaptureSession());
    }
};

// The simulation needs an application object for its queued events but no window, so the variant
// without a GUI is used.
QTEST_GUILESS_MAIN(CaptureWithSimulatorTest)
#include "tst_capture_with_simulator.moc"
