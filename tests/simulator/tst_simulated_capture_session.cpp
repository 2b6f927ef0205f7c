#include "HeicImage.h"
#include "Scheduler.h"
#include "ShotCheckpoint.h"
#include "SimulatedCaptureSession.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <unordered_map>

using namespace ObjectCapture;
using Kind = CaptureState::Kind;

namespace {

DeviceProfile exactProfile()
{
    DeviceProfile p;
    p.depthNoise = p.depthHoles = p.poseDrift = p.colourDegradation = false;
    return p;
}

// Distance from a point to the object's true surface, through a grid of dense samples.
class SurfaceDistance {
public:
    explicit SurfaceDistance(const Scene &scene)
    {
        for (const SurfaceSample &s : scene.sampleObjectSurface(200000, 5))
            cells_[key(s.position)].push_back(s.position);
    }
    float operator()(const QVector3D &p) const
    {
        float best = INFINITY;
        const int cx = cell(p.x()), cy = cell(p.y()), cz = cell(p.z());
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const auto it = cells_.find(pack(cx + dx, cy + dy, cz + dz));
                    if (it == cells_.end())
                        continue;
                    for (const QVector3D &q : it->second)
                        best = std::min(best, (q - p).length());
                }
        return best; // infinite beyond one cell (1 cm)
    }

private:
    static int cell(float v) { return int(std::floor(v / 0.01f)); }
    static qint64 pack(int x, int y, int z) { return (qint64(x + 1000) << 40) | (qint64(y + 1000) << 20) | qint64(z + 1000); }
    static qint64 key(const QVector3D &p) { return pack(cell(p.x()), cell(p.y()), cell(p.z())); }
    std::unordered_map<qint64, std::vector<QVector3D>> cells_;
};

// One session on a manual clock with its folders.
struct Rig {
    explicit Rig(const DeviceProfile &profile = exactProfile())
        : world(std::make_shared<SimulatedWorld>(profile)), factory(scheduler, world), session(factory.create())
    {
        QDir().mkpath(images());
    }
    QString images() const { return QDir(temp.path()).filePath("Images"); }
    QString snapshots() const { return QDir(temp.path()).filePath("Snapshots"); }
    Configuration configuration(bool overCapture = true) const { return {snapshots(), overCapture}; }
    void run(double seconds) { scheduler.advanceSeconds(seconds); }
    // Runs until the pass is reported complete; false after `limit` seconds.
    bool runUntilPassComplete(double limit = 60)
    {
        for (double t = 0; t < limit; t += 0.5) {
            run(0.5);
            if (session->userCompletedScanPass())
                return true;
        }
        return false;
    }
    void startCapturing(bool overCapture = true)
    {
        session->start(images(), configuration(overCapture));
        QCOMPARE(session->state().kind, Kind::initializing);
        run(1.0);
        QCOMPARE(session->state().kind, Kind::ready);
        QVERIFY(session->startDetecting());
        QCOMPARE(session->state().kind, Kind::detecting);
        session->startCapturing();
        QCOMPARE(session->state().kind, Kind::capturing);
    }

    QTemporaryDir temp;
    ManualScheduler scheduler;
    std::shared_ptr<SimulatedWorld> world;
    SimulatedCaptureSessionFactory factory;
    std::unique_ptr<Session> session;
};

// Collects everything a stream delivers.
template <typename T>
struct StreamRecorder {
    QObject context;
    std::vector<T> values;
    bool ended = false;
    AsyncStream<T> stream;
    explicit StreamRecorder(AsyncStream<T> s) : stream(std::move(s)) { read(); }
    void read()
    {
        stream.next(&context, [this](typename AsyncStream<T>::Item item) {
            if (auto *value = std::get_if<T>(&item)) {
                values.push_back(*value);
                read();
            } else {
                ended = true;
            }
        });
    }
};

} // namespace

class TstSimulatedCaptureSession : public QObject {
    Q_OBJECT

private slots:
    void detectsOnlyWhenTheObjectIsCentred()
    {
        DeviceProfile profile = exactProfile();
        profile.autopilot.reset();
        Rig rig(profile);
        SimulatedPhone &phone = rig.world->phone();
        const QVector3D centre = rig.world->scene().objectCentreWorld();
        PhonePose aimed = PhonePose::lookingAt(centre + QVector3D(-0.5f, 0, 0.15f), centre);
        PhonePose away = aimed;
        away.yawDegrees += 25; // the object is in view, but near the edge
        phone.setPose(away);
        rig.session->start(rig.images(), rig.configuration());
        QVERIFY(!rig.session->startDetecting()); // not ready yet
        rig.run(1.0);
        QCOMPARE(rig.session->state().kind, Kind::ready);
        QVERIFY(!rig.session->startDetecting());
        QCOMPARE(rig.session->state().kind, Kind::ready);
        phone.setPose(aimed);
        rig.run(0.1);
        QVERIFY(rig.session->startDetecting());
        QCOMPARE(rig.session->state().kind, Kind::detecting);
    }

    void autopilotPassTakesShotsAndCompletesAllAround()
    {
        Rig rig;
        QSignalSpy shots(rig.session.get(), &Session::numberOfShotsTakenChanged);
        QSignalSpy completed(rig.session.get(), &Session::userCompletedScanPassChanged);
        rig.startCapturing();
        rig.run(8.0); // a third of the way round at 15 degrees a second
        const int third = rig.session->numberOfShotsTaken();
        QVERIFY2(third >= 12 && third <= 22, qPrintable(QString::number(third)));
        QVERIFY(!rig.session->userCompletedScanPass());
        rig.run(8.0);
        QVERIFY(!rig.session->userCompletedScanPass());
        QVERIFY(rig.runUntilPassComplete(12));
        QCOMPARE(completed.count(), 1);
        const int all = rig.session->numberOfShotsTaken();
        QCOMPARE(shots.count(), all);
        QVERIFY2(all >= 40 && all <= 60, qPrintable(QString::number(all))); // a shot every ~7 degrees
        QVERIFY(rig.session->feedback().isEmpty());

        // Standing still takes no more shots.
        rig.world->phone().setAutopilot(std::nullopt);
        rig.run(3.0);
        QCOMPARE(rig.session->numberOfShotsTaken(), all);

        // A manual shot works while allowed, not while paused.
        QVERIFY(rig.session->canRequestImageCapture());
        rig.session->requestImageCapture();
        QCOMPARE(rig.session->numberOfShotsTaken(), all + 1);
        rig.session->pause();
        QVERIFY(rig.session->isPaused());
        QVERIFY(!rig.session->canRequestImageCapture());
        rig.session->requestImageCapture();
        QCOMPARE(rig.session->numberOfShotsTaken(), all + 1);
        rig.session->resume();
        QVERIFY(rig.session->canRequestImageCapture());

        // The next pass starts afresh.
        rig.session->beginNewScanPass();
        QVERIFY(!rig.session->userCompletedScanPass());
        QCOMPARE(completed.count(), 2);
    }

    void feedbackFollowsTheUsersMistakes_data()
    {
        QTest::addColumn<QString>("mistake");
        QTest::addColumn<double>("light");
        QTest::addColumn<int>("expected"); // Feedback, or -1 for none
        QTest::addColumn<bool>("shotsGoOn");
        QTest::addColumn<bool>("trackingLimited");
        QTest::newRow("careful") << "none" << 1.0 << -1 << true << false;
        QTest::newRow("too close") << "tooClose" << 1.0 << int(Feedback::objectTooClose) << false << false;
        QTest::newRow("too far") << "tooFar" << 1.0 << int(Feedback::objectTooFar) << false << false;
        QTest::newRow("too fast") << "tooFast" << 1.0 << int(Feedback::movingTooFast) << false << false;
        QTest::newRow("low light") << "none" << 0.2 << int(Feedback::environmentLowLight) << true << false;
        QTest::newRow("too dark") << "none" << 0.05 << int(Feedback::environmentTooDark) << false << false;
        QTest::newRow("aiming away") << "aimingAway" << 1.0 << int(Feedback::outOfFieldOfView) << false << false;
        QTest::newRow("erratic") << "erratic" << 1.0 << int(Feedback::movingTooFast) << false << true;
    }
    void feedbackFollowsTheUsersMistakes()
    {
        QFETCH(QString, mistake);
        QFETCH(double, light);
        QFETCH(int, expected);
        QFETCH(bool, shotsGoOn);
        QFETCH(bool, trackingLimited);
        Rig rig;
        rig.startCapturing();
        StreamRecorder<FeedbackSet> updates(rig.session->feedbackUpdates());
        rig.run(2.0);
        QVERIFY(rig.session->feedback().isEmpty());

        rig.world->phone().autopilotSettings()->mistake = *AutopilotSettings::mistakeFromName(mistake);
        rig.world->scene().setLightLevel(light);
        rig.run(0.5);
        const int before = rig.session->numberOfShotsTaken();
        rig.run(3.0);
        const FeedbackSet now = rig.session->feedback();
        if (expected < 0) {
            QVERIFY(now.isEmpty());
        } else {
            QVERIFY2(now.contains(Feedback(expected)), qPrintable(QString::number(now.size())));
            // Each element is the whole current set.
            QTRY_VERIFY(!updates.values.empty() && updates.values.back() == now);
        }
        QCOMPARE(rig.session->numberOfShotsTaken() > before, shotsGoOn);
        QCOMPARE(rig.session->cameraTracking() == CameraTracking::limited, trackingLimited);

        // Back to careful: the feedback clears.
        rig.world->phone().autopilotSettings()->mistake = AutopilotSettings::Mistake::none;
        rig.world->scene().setLightLevel(1.0);
        rig.run(2.5); // a jump back to the careful walk upsets tracking for a moment
        QVERIFY(rig.session->feedback().isEmpty());
        QCOMPARE(rig.session->cameraTracking(), CameraTracking::normal);
    }

    void overCapturingPastThePassBudget_data()
    {
        QTest::addColumn<bool>("overCaptureEnabled");
        QTest::newRow("enabled") << true;
        QTest::newRow("disabled") << false;
    }
    void overCapturingPastThePassBudget()
    {
        QFETCH(bool, overCaptureEnabled);
        DeviceProfile profile = exactProfile();
        profile.shotsPerPass = 20;
        Rig rig(profile);
        QCOMPARE(rig.session->maximumNumberOfShots(), 60);
        rig.startCapturing(overCaptureEnabled);
        rig.run(6.0);
        QVERIFY(rig.session->numberOfShotsTaken() < 20);
        QVERIFY(!rig.session->feedback().contains(Feedback::overCapturing));
        rig.run(20.0);
        if (overCaptureEnabled) {
            QVERIFY(rig.session->numberOfShotsTaken() > 20);
            QVERIFY(rig.session->feedback().contains(Feedback::overCapturing));
        } else {
            QCOMPARE(rig.session->numberOfShotsTaken(), 20);
            QVERIFY(!rig.session->feedback().contains(Feedback::overCapturing));
        }
        // A new pass has a new budget.
        rig.session->beginNewScanPass();
        QVERIFY(!rig.session->feedback().contains(Feedback::overCapturing));
    }

    void flipKeepsEveryShotInTheObjectFrame()
    {
        Rig rig;
        rig.startCapturing();
        rig.run(3.0);
        rig.session->beginNewScanPassAfterFlip();
        QVERIFY(rig.world->scene().isFlipped());
        rig.run(3.0);
        QCOMPARE(rig.session->cameraTracking(), CameraTracking::normal); // the walk eased to the new height
        rig.session->finish();
        QTRY_COMPARE(rig.session->state().kind, Kind::completed);

        QString error;
        const auto shots = ShotCheckpoint::readAll(rig.snapshots(), &error);
        QVERIFY2(shots, qPrintable(error));
        const SurfaceDistance distance(rig.world->scene());
        int before = 0, after = 0;
        for (const ShotCheckpoint &shot : *shots) {
            QCOMPARE(shot.flipped, shot.pass == 1);
            const auto depth = shot.readDepth(rig.snapshots(), &error);
            QVERIFY2(depth, qPrintable(error));
            const QImage mask = shot.readMask(rig.snapshots());
            const CameraIntrinsics &k = shot.depthIntrinsics;
            int onSurface = 0, seen = 0;
            for (int y = 0; y < k.height; y += 3)
                for (int x = 0; x < k.width; x += 3) {
                    const float z = depth->at(x, y);
                    if (z <= 0 || mask.constScanLine(y)[x] != 255)
                        continue;
                    const QVector3D p = shot.cameraToObject.map(
                        QVector3D(float((x + 0.5 - k.cx) / k.fx) * z, float((y + 0.5 - k.cy) / k.fy) * z, z));
                    ++seen;
                    onSurface += distance(p) < 0.003f;
                }
            QVERIFY(seen > 100);
            QVERIFY2(onSurface > seen * 98 / 100, qPrintable(QStringLiteral("%1 of %2").arg(onSurface).arg(seen)));
            (shot.flipped ? after : before)++;
        }
        QVERIFY(before > 3);
        QVERIFY(after > 3);

        // The next scan on the same phone starts with the object standing again.
        auto next = rig.factory.create();
        next->start(rig.images(), rig.configuration());
        QVERIFY(!rig.world->scene().isFlipped());
    }

    // The whole thing as the app would run it, with every fault on.
    void threePassCaptureWritesEveryShot()
    {
        Rig rig(DeviceProfile{});
        StreamRecorder<CaptureState> states(rig.session->stateUpdates());
        rig.startCapturing();
        QVERIFY(rig.runUntilPassComplete());
        rig.session->pause(); // the review sheet
        rig.run(2.0);
        const int firstPass = rig.session->numberOfShotsTaken();
        rig.session->beginNewScanPass();
        rig.session->resume();
        QVERIFY(rig.runUntilPassComplete());
        rig.session->pause();
        rig.session->beginNewScanPassAfterFlip();
        rig.session->resume();
        QVERIFY(rig.runUntilPassComplete());
        const int total = rig.session->numberOfShotsTaken();
        QVERIFY(total > 2 * firstPass);
        QVERIFY(total <= rig.session->maximumNumberOfShots());
        QVERIFY(rig.session->capturedPoints().size() > 1000);

        rig.session->finish();
        QCOMPARE(rig.session->state().kind, Kind::finishing);
        QTRY_COMPARE_WITH_TIMEOUT(rig.session->state().kind, Kind::completed, 60000);
        QTRY_VERIFY(states.ended);
        std::vector<Kind> kinds;
        for (const CaptureState &s : states.values)
            kinds.push_back(s.kind);
        QCOMPARE(kinds, (std::vector<Kind>{Kind::ready, Kind::detecting, Kind::capturing,
                                           Kind::finishing, Kind::completed}));

        const QStringList images = QDir(rig.images()).entryList({"*.HEIC"}, QDir::Files, QDir::Name);
        QCOMPARE(images.size(), total);
        QCOMPARE(images.first(), QStringLiteral("IMG_0001.HEIC"));
        QString error;
        for (const QString &name : {images.first(), images.last()}) {
            const QImage decoded = HeicImage::read(QDir(rig.images()).filePath(name), &error);
            QVERIFY2(!decoded.isNull(), qPrintable(error));
            QCOMPARE(decoded.size(), QSize(640, 480));
        }
        const auto shots = ShotCheckpoint::readAll(rig.snapshots(), &error);
        QVERIFY2(shots, qPrintable(error));
        QCOMPARE(int(shots->size()), total);
        QCOMPARE(shots->back().pass, 2);
        QVERIFY(shots->back().flipped);
        QVERIFY(!shots->front().flipped);
        QCOMPARE(shots->front().image, QStringLiteral("IMG_0001.HEIC"));
        const auto depth = shots->front().readDepth(rig.snapshots(), &error);
        QVERIFY2(depth, qPrintable(error));
        QCOMPARE(depth->width, 256);

        // Points from all three passes lie near the true surface despite noise and drift.
        const SurfaceDistance distance(rig.world->scene());
        const auto points = rig.session->capturedPoints();
        int near = 0;
        for (const CloudPoint &p : points)
            near += distance(p.position) < 0.01f;
        QVERIFY2(near > points.size() * 9 / 10, qPrintable(QStringLiteral("%1 of %2").arg(near).arg(points.size())));
    }

    void cancelEndsInFailedCancelled()
    {
        Rig rig;
        StreamRecorder<CaptureState> states(rig.session->stateUpdates());
        rig.startCapturing();
        rig.run(2.0);
        rig.session->cancel();
        QCOMPARE(rig.session->state().kind, Kind::failed);
        QVERIFY(rig.session->state().error.isCancelled());
        QCOMPARE(rig.session->state().text(), QStringLiteral("failed(cancelled)"));
        QTRY_VERIFY(states.ended);
        QCOMPARE(states.values.back().kind, Kind::failed);
        const int shots = rig.session->numberOfShotsTaken();
        rig.run(3.0);
        QCOMPARE(rig.session->numberOfShotsTaken(), shots); // nothing runs any more
    }

    void missingImagesFolderFailsAtStart()
    {
        Rig rig;
        QSignalSpy changed(rig.session.get(), &Session::stateChanged);
        const QString missing = QDir(rig.temp.path()).filePath("nowhere");
        rig.session->start(missing, rig.configuration());
        QCOMPARE(rig.session->state().kind, Kind::failed);
        QCOMPARE(rig.session->state().error.code, Error::Code::invalidImagesDirectory);
        QCOMPARE(changed.count(), 1);
        rig.run(2.0);
        QCOMPARE(rig.session->state().kind, Kind::failed);
        StreamRecorder<CaptureState> late(rig.session->stateUpdates());
        QTRY_VERIFY(late.ended);
        QVERIFY(late.values.empty());
    }

    void previewFrameFollowsThePhone()
    {
        Rig rig;
        QSignalSpy frames(rig.session.get(), &Session::cameraFeedFrameChanged);
        rig.startCapturing();
        rig.run(1.0);
        QVERIFY(frames.count() >= 5);
        const QImage first = rig.session->cameraFeedFrame();
        QCOMPARE(first.size(), QSize(320, 240));
        rig.run(2.0);
        QVERIFY(rig.session->cameraFeedFrame() != first);
    }
};

QTEST_GUILESS_MAIN(TstSimulatedCaptureSession)
#include "tst_simulated_capture_session.moc"
