/*
 * Drives a simulated capture session through whole captures on a manual clock and checks its
 * states, guidance, shots and written files. Rig owns the clock, the world, the session and a
 * temporary folder; a test changes the phone or the scene, runs the clock, and then reads what the
 * session reports. A capture goes from start through ready, detecting and capturing to finishing
 * and completed, and a flip leads back to ready for a second detection. Streams and file writing
 * finish on the real event loop, so their results are awaited with the QTRY macros instead of the
 * manual clock. Recorded points are in a tracking frame and must be mapped by the session's truth
 * before they are compared with the object.
 */
#include "HeicImage.h"
#include "PhotoMetadata.h"
#include "PassCoverage.h"
#include "Scheduler.h"
#include "SceneRenderer.h"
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

// Turns off the faults that would blur exact expectations. The other fields keep their defaults,
// including the walk of the autopilot, so a test that places the phone itself must also reset
// that.
DeviceProfile exactProfile()
{
    DeviceProfile p;
    p.depthNoise = p.depthHoles = p.poseDrift = p.trackingJitter = p.colourDegradation = false;
    return p;
}

// Distance from a point to the object's true surface, through a grid of dense samples.
class SurfaceDistance {
public:
    // Sorts the samples into 1 cm cells once, so that each query looks at a few cells and not at
    // all 200000 points. The samples and the queries are in the object's frame.
    explicit SurfaceDistance(const Scene &scene)
    {
        for (const SurfaceSample &s : scene.sampleObjectSurface(200000, 5))
            cells_[key(s.position)].push_back(s.position);
    }
    // Looks through the 27 cells around the point. A sample within 1 cm cannot lie outside them,
    // so results up to 1 cm are exact, and thresholds used with this class must not be larger than
    // that.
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
    // Rounds down and not towards zero: -0.004 m belongs to cell -1, whereas a plain cast would
    // put it in cell 0 with +0.004 m and make that cell twice as wide.
    static int cell(float v) { return int(std::floor(v / 0.01f)); }
    // The offset of 1000 keeps each index positive down to -10 m, so a negative one cannot borrow
    // from the field above it. The fields are 20 bits apart, which keeps the keys of different
    // cells distinct.
    static qint64 pack(int x, int y, int z) { return (qint64(x + 1000) << 40) | (qint64(y + 1000) << 20) | qint64(z + 1000); }
    static qint64 key(const QVector3D &p) { return pack(cell(p.x()), cell(p.y()), cell(p.z())); }
    std::unordered_map<qint64, std::vector<QVector3D>> cells_;
};

// One session on a manual clock with its folders.
struct Rig {
    explicit Rig(const DeviceProfile &profile = exactProfile())
        : world(std::make_shared<SimulatedWorld>(profile)), factory(scheduler, world), session(factory.create())
    {
        // A session fails at once if its images folder does not exist, so it is made before any
        // test can call start().
        QDir().mkpath(images());
    }
    QString images() const { return QDir(temp.path()).filePath("Images"); }
    QString snapshots() const { return QDir(temp.path()).filePath("Snapshots"); }
    Configuration configuration(bool overCapture = true) const { return {snapshots(), overCapture}; }
    void run(double seconds) { scheduler.advanceSeconds(seconds); }
    // Runs until the pass is reported complete; false after `limit` seconds.
    bool runUntilPassComplete(double limit = 60)
    {
        // The clock moves in half-second steps, so the pass may have been complete for up to half
        // a second on return. The default limit gives 120 looks.
        for (double t = 0; t < limit; t += 0.5) {
            run(0.5);
            if (session->userCompletedScanPass())
                return true;
        }
        return false;
    }
    // Takes a new session to the capturing state and checks each state on the way. A failed check
    // returns from this helper only, so the test goes on and its later checks fail as well.
    void startCapturing(bool overCapture = true)
    {
        session->start(images(), configuration(overCapture));
        QCOMPARE(session->state().kind, Kind::initializing);
        run(1.0);
        QCOMPARE(session->state().kind, Kind::ready);
        QVERIFY(session->startDetecting());
        QCOMPARE(session->state().kind, Kind::detecting);
        // The box can be corrected only between detection and capture, so this must stay between
        // the two calls.
        fitBox();
        session->startCapturing();
        QCOMPARE(session->state().kind, Kind::capturing);
    }
    // The user drags the box's handles where detection got it wrong.
    void fitBox()
    {
        if (const auto box = static_cast<SimulatedCaptureSession *>(session.get())->boxTheUserWants())
            session->setBoundingBox(*box);
    }
    // What a user does after turning the object over: aim at it until it is found, go on.
    bool redetect(double limit = 10)
    {
        // Detection can be refused while the phone is still walking or tracking is upset, so it is
        // tried again every quarter of a second, 40 times by default. The short-circuit keeps
        // startDetecting() from being called outside the ready state.
        for (double t = 0; t < limit; t += 0.25) {
            run(0.25);
            if (session->state().kind == Kind::ready && session->startDetecting()) {
                fitBox();
                session->startCapturing();
                return session->state().kind == Kind::capturing;
            }
        }
        return false;
    }
    // Points of a shot's depth inside the object's mask, in its tracking frame.
    static std::vector<QVector3D> maskedPoints(const ShotCheckpoint &shot, const QString &snapshots)
    {
        QString error;
        const auto depth = shot.readDepth(snapshots, &error);
        const QImage mask = shot.readMask(snapshots);
        std::vector<QVector3D> points;
        const CameraIntrinsics &k = shot.depthIntrinsics;
        for (int y = 0; depth && y < k.height; y += 3)
            for (int x = 0; x < k.width; x += 3) {
                const float z = depth->at(x, y);
                // Needs both a reading and a set mask pixel. The point is built in camera
                // coordinates through the pixel's centre, and cameraToObject then takes it into
                // the shot's tracking frame, which need not agree with the true object's frame.
                if (z > 0 && mask.constScanLine(y)[x] == 255)
                    points.push_back(shot.cameraToObject.map(
                        QVector3D(float((x + 0.5 - k.cx) / k.fx) * z, float((y + 0.5 - k.cy) / k.fy) * z, z)));
            }
        return points;
    }

    // The order of these members matters. The factory is built from the scheduler and the world,
    // and the session from the factory; destruction runs the other way, so the session goes first
    // and the folder last.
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
    // Starts listening at once, so a recorder must be created before the changes it should see.
    // The callback holds this, so a recorder must stay where it was built.
    explicit StreamRecorder(AsyncStream<T> s) : stream(std::move(s)) { read(); }
    void read()
    {
        // A stream hands over one item per request. Each value therefore asks for the next one,
        // and anything that is not a value is taken as the end and stops the asking.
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
        // Without the autopilot the phone stays exactly where setPose puts it.
        profile.autopilot.reset();
        profile.scene.clutter = false; // else turning away centres the tea box, an object too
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
        // The object is visible but off centre. The refusal must leave the session ready, so that
        // the user can aim again and retry.
        QVERIFY(!rig.session->startDetecting());
        QCOMPARE(rig.session->state().kind, Kind::ready);
        phone.setPose(aimed);
        // Gives the session a moment on its clock to take in the new pose before it is asked
        // again.
        rig.run(0.1);
        QVERIFY(rig.session->startDetecting());
        QCOMPARE(rig.session->state().kind, Kind::detecting);
    }

    // A phone without a depth sensor finds the object from the features its tracking
    // follows and the plane they fit, never from sensor depth: with that depth gone wrong
    // (read 40 % long), its detection is as good as ever, where a depth phone's is not.
    void detectsFromWhatThePhoneHas_data()
    {
        QTest::addColumn<bool>("depthSensor");
        QTest::addColumn<bool>("depthMiscalibrated");
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<bool>("expectFound");
        for (quint32 seed = 1; seed <= 3; ++seed)
            QTest::addRow("without depth, seed %u", seed) << false << false << seed << true;
        // Seed 2 is used for all the variants below, so they can be compared with the plain row of
        // the same seed. They differ only in the sensor and in the scale of its depth.
        QTest::newRow("without depth, the depth path miscalibrated") << false << true << 2u << true;
        QTest::newRow("with depth, miscalibrated") << true << true << 2u << false;
        QTest::newRow("with depth") << true << false << 2u << true;
    }
    void detectsFromWhatThePhoneHas()
    {
        QFETCH(bool, depthSensor);
        QFETCH(bool, depthMiscalibrated);
        QFETCH(quint32, seed);
        QFETCH(bool, expectFound);
        DeviceProfile profile; // every fault, clutter and the room on
        profile.depthSensor = depthSensor;
        profile.seed = seed;
        Rig rig(profile);
        if (depthMiscalibrated)
            rig.world->setDepthScale(1.4);
        rig.session->start(rig.images(), rig.configuration());
        rig.run(1.0);
        QCOMPARE(rig.session->state().kind, Kind::ready);
        const bool detected = rig.session->startDetecting();
        auto *simulated = static_cast<SimulatedCaptureSession *>(rig.session.get());
        // Where the frame's support and the box stand against the truth: the support
        // within a few millimetres, the frame's origin near the object's axis, and every
        // face of the box within what a person corrects with a drag, but the far one: the
        // handle hides behind the mug from where the user stands.
        float supportError = INFINITY, offAxis = INFINITY, worstFace = INFINITY;
        // When nothing is detected the errors stay infinite, so found is false without a separate
        // case.
        if (detected) {
            // A perfect detection would put the tracking frame on the object's own. The place of
            // the frame's origin in the object's frame is then the error itself: z for the
            // support, x and y for the distance from the axis.
            const QMatrix4x4 objectFromFrame = simulated->objectFromTrackingFrame(0);
            const QVector3D origin = objectFromFrame.map(QVector3D());
            supportError = std::abs(origin.z());
            offAxis = std::hypot(origin.x(), origin.y());
            const QMatrix4x4 frameFromObject = objectFromFrame.inverted();
            // The object's bounds are taken in the tracking frame because the box is aligned with
            // that frame's axes. Bounds taken in the object's frame would not match if the two are
            // rotated against each other.
            QVector3D low(INFINITY, INFINITY, INFINITY), high = -low;
            for (const QVector3D &p : rig.world->scene().objectMesh().positions) {
                const QVector3D q = frameFromObject.map(p);
                for (int i = 0; i < 3; ++i) {
                    low[i] = std::min(low[i], q[i]);
                    high[i] = std::max(high[i], q[i]);
                }
            }
            const BoundingBox box = rig.session->boundingBox();
            const QVector3D boxLow = box.centre - box.halfExtent, boxHigh = box.centre + box.halfExtent;
            // Four of the six faces are compared. The high x face is the far one, and the low z
            // face is already judged by the support error.
            worstFace = std::max({std::abs(boxLow.x() - low.x()), std::abs(boxLow.y() - low.y()), std::abs(boxHigh.y() - high.y()),
                                  std::abs(boxHigh.z() - high.z())});
            qInfo("support %.1f mm off, origin %.1f mm off the axis, the box's worst face %.1f mm off", supportError * 1000,
                  offAxis * 1000, worstFace * 1000);
        }
        // All the limits must hold together: 5 mm for the support, 25 mm off the axis and 20 mm
        // for the worst face. A box in the wrong place thus counts as not found, which is what the
        // miscalibrated depth phone is expected to give.
        const bool found = detected && supportError < 0.005f && offAxis < 0.025f && worstFace < 0.02f;
        QCOMPARE(found, expectFound);
    }

    // Without a depth sensor the points shown while capturing are the features tracking
    // followed in the box: on the object, whatever the unused depth path would say.
    void pointsWithoutDepthAreTrackedFeatures()
    {
        DeviceProfile profile;
        profile.depthSensor = false;
        Rig rig(profile);
        // A depth that reads 40 per cent long would throw points well off the mug if it were used,
        // so points on the surface show that they came from elsewhere.
        rig.world->setDepthScale(1.4);
        rig.startCapturing();
        rig.run(6.0);
        const QList<CloudPoint> points = rig.session->capturedPoints();
        QVERIFY(rig.session->numberOfShotsTaken() > 5);
        const QMatrix4x4 objectFromFrame = static_cast<SimulatedCaptureSession *>(rig.session.get())->objectFromTrackingFrame(0);
        const SurfaceDistance distance(rig.world->scene());
        int near = 0;
        for (const CloudPoint &p : points)
            near += distance(objectFromFrame.map(p.position)) < 0.01f;
        qInfo("%lld points from %d shots, %d within 1 cm of the mug", qlonglong(points.size()), rig.session->numberOfShotsTaken(), near);
        // The bounds grow with the number of shots: ten shots must give more than 200 and fewer
        // than 3000 points.
        QVERIFY(points.size() > 20 * rig.session->numberOfShotsTaken());
        QVERIFY(points.size() < 300 * rig.session->numberOfShotsTaken()); // sparse: a depth phone shows thousands a shot
        QVERIFY(near > 0.9 * double(points.size()));
    }

    // Guidance knows the object only as the phone does: before detection by the depth at
    // the middle of the view, after it by the box, wherever the truth is.
    void guidanceKnowsOnlyWhatThePhoneSensed_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<float>("distance"); // metres from the object's centre
        QTest::addColumn<float>("yaw");      // degrees turned from the object
        QTest::addColumn<float>("boxShift"); // metres the box is dragged sideways
        // Feedback is carried as an int so that -1 can mean that no aiming advice is expected.
        QTest::addColumn<int>("expected");   // Feedback, or -1 for none
        QTest::newRow("ready, at the object") << "ready" << 0.5f << 0.f << 0.f << -1;
        QTest::newRow("ready, close up") << "ready" << 0.2f << 0.f << 0.f << int(Feedback::objectTooClose);
        QTest::newRow("ready, the wall behind in view") << "ready" << 0.5f << 180.f << 0.f << int(Feedback::objectTooFar);
        QTest::newRow("capturing, box where the object is") << "capturing" << 0.5f << 0.f << 0.f << -1;
        QTest::newRow("capturing, box dragged off the object")
            << "capturing" << 0.5f << 0.f << 0.4f << int(Feedback::outOfFieldOfView);
    }
    void guidanceKnowsOnlyWhatThePhoneSensed()
    {
        QFETCH(QString, when);
        QFETCH(float, distance);
        QFETCH(float, yaw);
        QFETCH(float, boxShift);
        QFETCH(int, expected);
        DeviceProfile profile = exactProfile();
        profile.autopilot.reset();
        Rig rig(profile);
        SimulatedPhone &phone = rig.world->phone();
        const QVector3D centre = rig.world->scene().objectCentreWorld();
        PhonePose pose = PhonePose::lookingAt(centre + QVector3D(-0.5f, 0, 0.15f), centre);
        phone.setPose(pose);
        rig.session->start(rig.images(), rig.configuration());
        rig.run(1.0);
        // Detection needs the good starting pose, so it happens before the phone is moved. The box
        // is shifted before capturing starts, while it can still be edited.
        if (when == "capturing") {
            QVERIFY(rig.session->startDetecting());
            BoundingBox box = rig.session->boundingBox();
            box.centre += QVector3D(0, boxShift, 0);
            rig.session->setBoundingBox(box);
            rig.session->startCapturing();
        }
        // Keeps the direction from the object and changes only the distance. The extra yaw is
        // added after aiming, so 180 degrees turns the phone's back to the object from the same
        // spot.
        pose = PhonePose::lookingAt(centre + (QVector3D(-0.5f, 0, 0.15f).normalized() * distance), centre);
        pose.yawDegrees += yaw;
        phone.setPose(pose);
        rig.run(0.5);
        const FeedbackSet now = rig.session->feedback();
        const FeedbackSet aiming{Feedback::objectTooClose, Feedback::objectTooFar, Feedback::outOfFieldOfView};
        // Only the three kinds of aiming feedback are compared. The jump to the new pose or the
        // light may raise others, which are not the matter here.
        QCOMPARE(now & aiming, expected < 0 ? FeedbackSet{} : FeedbackSet{Feedback(expected)});
    }

    // Nothing the renderer knows reaches the checkpoint: a shot's mask is what the box,
    // the tracked pose and the shot's own depth give (in the box, above the support), not
    // the object's silhouette, and the first tracking frame is where detection put it.
    void masksComeFromBoxPoseAndDepth()
    {
        Rig rig(DeviceProfile{}); // every fault, clutter and the room on
        rig.startCapturing();
        rig.run(10.0);
        rig.session->finish();
        // Writing the shots is not driven by the manual clock, so this waits in real time, up to a
        // minute.
        QTRY_COMPARE_WITH_TIMEOUT(rig.session->state().kind, Kind::completed, 60000);
        auto *simulated = static_cast<SimulatedCaptureSession *>(rig.session.get());
        const QMatrix4x4 objectFromFrame = simulated->objectFromTrackingFrame(0);
        // The error is the distance between the frame's origin and the object's. It must be more
        // than 0.1 mm, as a perfect result would mean that detection had been handed the truth,
        // and less than 3 cm to be of use.
        const float detectionError = objectFromFrame.column(3).toVector3D().length();
        QVERIFY2(detectionError > 1e-4f && detectionError < 0.03f, qPrintable(QString::number(detectionError)));

        const BoundingBox box = rig.session->boundingBox();
        // A millimetre either side of the box's faces is left to rounding.
        const BoundingBox inner{box.centre, box.halfExtent - QVector3D(1, 1, 1) * 0.001f};
        const BoundingBox outer{box.centre, box.halfExtent + QVector3D(1, 1, 1) * 0.001f};
        QString error;
        const auto shots = ShotCheckpoint::readAll(rig.snapshots(), &error);
        QVERIFY2(shots && shots->size() > 10, qPrintable(error));
        Scene scene = rig.world->scene();
        const SceneRenderer renderer(scene);
        int masked = 0, silhouette = 0, both = 0;
        for (const ShotCheckpoint &shot : *shots) {
            // The box the user left is the one reconstruction reads back.
            QVERIFY(qFuzzyCompare(shot.boxCentre + QVector3D(1, 1, 1), box.centre + QVector3D(1, 1, 1)));
            // The comparison is relative and fails near zero, which is why 1 is added to both
            // centres above. The half extents are clearly larger than zero and need no such shift.
            QVERIFY(qFuzzyCompare(shot.boxHalfExtent, box.halfExtent));
            const auto depth = shot.readDepth(rig.snapshots(), &error);
            const QImage mask = shot.readMask(rig.snapshots());
            QVERIFY2(depth && !mask.isNull(), qPrintable(error));
            const CameraIntrinsics &k = shot.depthIntrinsics;
            for (int y = 0; y < k.height; ++y)
                for (int x = 0; x < k.width; ++x) {
                    const float z = depth->at(x, y);
                    const bool in = mask.constScanLine(y)[x] == 255;
                    if (z <= 0) {
                        QVERIFY(!in); // no depth, no mask
                        continue;
                    }
                    const QVector3D p = shot.cameraToObject.map(
                        QVector3D(float((x + 0.5 - k.cx) / k.fx) * z, float((y + 0.5 - k.cy) / k.fy) * z, z));
                    // The cases are tried in order: outside the box, well above the support, and
                    // clearly below it. Points between -4 and 12 mm, or within the box's 1 mm
                    // margin, may go either way, because each shot finds the support anew and not
                    // exactly at z = 0.
                    if (!outer.contains(p))
                        QVERIFY(!in);
                    else if (inner.contains(p) && p.z() > 0.012f) // well above the support, wherever the shot found it
                        QVERIFY(in);
                    else if (p.z() < -0.004f)
                        QVERIFY(!in);
                }
            // The silhouette the renderer knows, from where the phone truly was (give or
            // take the drift): the masks are close to it, and not it.
            QImage truth;
            DepthMap unused;
            RenderSettings exact;
            exact.depthNoise = exact.depthHoles = false;
            // Read from right to left, this takes camera points into the tracking frame, then into
            // the true object's frame, then into the world, which gives the camera pose to render
            // from. Only the silhouette is used.
            renderer.renderDepth(scene.worldFromObject() * objectFromFrame * shot.cameraToObject, k, exact, &unused, &truth);
            for (int y = 0; y < k.height; ++y)
                for (int x = 0; x < k.width; ++x) {
                    const bool in = mask.constScanLine(y)[x] == 255, object = truth.constScanLine(y)[x] == 255;
                    masked += in;
                    silhouette += object;
                    both += in && object;
                }
        }
        qInfo("masks %d pixels, silhouettes %d, both %d", masked, silhouette, both);
        // The counts are summed over all shots. With 1000 silhouette pixels, between 801 and 999
        // of them must be masked, and the masks must also hold some pixels outside the silhouette.
        QVERIFY(both > 0.8 * silhouette);      // a useful mask ...
        QVERIFY(both < silhouette);            // ... that misses what depth missed
        QVERIFY(masked > both);                // and holds what is not the object (mixed pixels)
    }

    void autopilotPassTakesShotsAndCompletesAllAround()
    {
        Rig rig;
        QSignalSpy shots(rig.session.get(), &Session::numberOfShotsTakenChanged);
        QSignalSpy completed(rig.session.get(), &Session::userCompletedScanPassChanged);
        rig.startCapturing();
        rig.run(8.0); // a third of the way round at 15 degrees a second
        const int third = rig.session->numberOfShotsTaken();
        // Eight seconds at 15 degrees a second are 120 degrees, and a shot every 7 degrees or so
        // makes about 17. The range leaves room for the start of the walk.
        QVERIFY2(third >= 12 && third <= 22, qPrintable(QString::number(third)));
        QVERIFY(!rig.session->userCompletedScanPass());
        rig.run(8.0);
        QVERIFY(!rig.session->userCompletedScanPass());
        // The round closes after about 24 s, and 16 have passed, so 12 more are enough.
        QVERIFY(rig.runUntilPassComplete(12));
        QCOMPARE(completed.count(), 1);
        const int all = rig.session->numberOfShotsTaken();
        // The signal must come once for each shot, neither repeated nor merged.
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
        // The requested shot is counted at once, without running the clock.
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
        // The signal is sent for both changes, when the pass becomes complete and when the new
        // pass clears it.
        QCOMPARE(completed.count(), 2);
    }

    void feedbackFollowsTheUsersMistakes_data()
    {
        QTest::addColumn<QString>("mistake");
        QTest::addColumn<double>("light");
        QTest::addColumn<int>("expected"); // Feedback, or -1 for none
        // Tells whether the number of shots should still grow while the mistake lasts. Low light
        // only warns, whereas the other kinds of feedback in this table hold the shots back.
        QTest::addColumn<bool>("shotsGoOn");
        QTest::addColumn<bool>("trackingDisturbed");
        QTest::newRow("careful") << "none" << 1.0 << -1 << true << false;
        QTest::newRow("too close") << "tooClose" << 1.0 << int(Feedback::objectTooClose) << false << false;
        QTest::newRow("too far") << "tooFar" << 1.0 << int(Feedback::objectTooFar) << false << false;
        QTest::newRow("too fast") << "tooFast" << 1.0 << int(Feedback::movingTooFast) << false << false;
        QTest::newRow("low light") << "none" << 0.2 << int(Feedback::environmentLowLight) << true << false;
        QTest::newRow("too dark") << "none" << 0.05 << int(Feedback::environmentTooDark) << false << false;
        QTest::newRow("aiming away") << "aimingAway" << 1.0 << int(Feedback::outOfFieldOfView) << false << false;
        QTest::newRow("erratic") << "erratic" << 1.0 << int(Feedback::movingTooFast) << false << true;
        QTest::newRow("too dark from the shadow side, low light overall")
            << "none" << 0.13 << int(Feedback::environmentTooDark) << false << false;
    }
    void feedbackFollowsTheUsersMistakes()
    {
        QFETCH(QString, mistake);
        QFETCH(double, light);
        QFETCH(int, expected);
        QFETCH(bool, shotsGoOn);
        QFETCH(bool, trackingDisturbed);
        Rig rig;
        rig.startCapturing();
        StreamRecorder<FeedbackSet> updates(rig.session->feedbackUpdates());
        rig.run(2.0);
        QVERIFY(rig.session->feedback().isEmpty());

        // The names in the table must be ones that mistakeFromName knows, because its result is
        // used without a check.
        rig.world->phone().autopilotSettings()->mistake = *AutopilotSettings::mistakeFromName(mistake);
        rig.world->scene().setLightLevel(light);
        // Half a second passes before the shots are counted, so that one taken just as the mistake
        // begins is not held against it.
        rig.run(0.5);
        const int before = rig.session->numberOfShotsTaken();
        rig.run(3.0);
        const FeedbackSet now = rig.session->feedback();
        if (expected < 0) {
            QVERIFY(now.isEmpty());
        } else {
            // A mistake can bring further feedback with it, so the expected one has to be in the
            // set but need not be alone.
            QVERIFY2(now.contains(Feedback(expected)), qPrintable(QString::number(now.size())));
            // Each element is the whole current set.
            QTRY_VERIFY(!updates.values.empty() && updates.values.back() == now);
        }
        // Compares two truths: whether any shot was added in the 3 s, and whether any should have
        // been.
        QCOMPARE(rig.session->numberOfShotsTaken() > before, shotsGoOn);
        QCOMPARE(rig.session->cameraTracking() != CameraTracking::normal, trackingDisturbed);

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
        // The maximum covers three passes of 20 shots.
        QCOMPARE(rig.session->maximumNumberOfShots(), 60);
        rig.startCapturing(overCaptureEnabled);
        // Six seconds are about 90 degrees of the walk, or some 13 shots, still inside the budget
        // of 20.
        rig.run(6.0);
        QVERIFY(rig.session->numberOfShotsTaken() < 20);
        QVERIFY(!rig.session->feedback().contains(Feedback::overCapturing));
        // After 26 s the walk has gone a little more than once round, which would give about 50
        // shots. With over-capture the session goes on and warns; without it, it stops at exactly
        // 20.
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

    void flippedPassIsFoundAgainInAFrameOfItsOwn()
    {
        Rig rig;
        StreamRecorder<CaptureState> states(rig.session->stateUpdates());
        rig.startCapturing();
        rig.run(3.0);
        rig.session->beginNewScanPassAfterFlip();
        QVERIFY(rig.world->scene().isFlipped());
        QCOMPARE(rig.session->state().kind, Kind::ready);
        const int before = rig.session->numberOfShotsTaken();
        // Looking away, nothing is found; no shots while the object is not detected.
        SimulatedPhone &phone = rig.world->phone();
        // Keeps a copy of the walk, so that it can be taken up again once the phone has been held
        // away from the object.
        const auto walk = phone.autopilot();
        phone.setAutopilot(std::nullopt);
        PhonePose away = phone.pose();
        away.yawDegrees += 90;
        phone.setPose(away);
        rig.run(2.5); // the turn upset tracking for a moment
        // Rules out lost tracking as the reason for the refusal that follows: the object simply is
        // not in view.
        QVERIFY(rig.session->cameraTracking() != CameraTracking::notAvailable);
        QVERIFY(!rig.session->startDetecting());
        QCOMPARE(rig.session->numberOfShotsTaken(), before);
        phone.setAutopilot(walk);
        QVERIFY(rig.redetect());
        rig.run(3.0);
        QVERIFY(rig.session->numberOfShotsTaken() > before);
        QCOMPARE(rig.session->cameraTracking(), CameraTracking::normal); // the walk eased to the new height
        rig.session->finish();
        QTRY_COMPARE(rig.session->state().kind, Kind::completed);
        std::vector<Kind> kinds;
        for (const CaptureState &s : states.values)
            kinds.push_back(s.kind);
        // The flip shows as a second run of ready, detecting and capturing. The initializing state
        // right after start() is not among the values the stream gives.
        QCOMPARE(kinds, (std::vector<Kind>{Kind::ready, Kind::detecting, Kind::capturing, Kind::ready, Kind::detecting,
                                           Kind::capturing, Kind::finishing, Kind::completed}));

        // Each shot lies on the object in its own frame; the flipped pass's frame is not the
        // object's, and only the session's truth relates them.
        QString error;
        const auto shots = ShotCheckpoint::readAll(rig.snapshots(), &error);
        QVERIFY2(shots, qPrintable(error));
        auto *simulated = static_cast<SimulatedCaptureSession *>(rig.session.get());
        QCOMPARE(simulated->trackingFrameCount(), 2);
        const SurfaceDistance distance(rig.world->scene());
        int flippedShots = 0;
        for (const ShotCheckpoint &shot : *shots) {
            // Pass 0 is the standing object and pass 1 the flipped one, and each was detected
            // once, so the pass number and the number of the tracking frame agree here.
            QCOMPARE(shot.flipped, shot.pass == 1);
            QCOMPARE(shot.trackingFrame, shot.pass);
            const QMatrix4x4 truth = simulated->objectFromTrackingFrame(shot.trackingFrame);
            int onSurface = 0, asRecorded = 0;
            const auto points = Rig::maskedPoints(shot, rig.snapshots());
            QVERIFY(points.size() > 100);
            for (const QVector3D &p : points) {
                // Each point is measured twice, through the session's true transform and as it was
                // recorded. The first must fit the surface in both passes; the second must fit
                // badly after the flip, which shows that the new frame is not quietly aligned with
                // the object.
                onSurface += distance(truth.map(p)) < 0.003f;
                asRecorded += distance(p) < 0.003f;
            }
            const int seen = int(points.size());
            // Integer arithmetic: for 200 points the limit is 196, so at least 197 must lie within
            // 3 mm.
            QVERIFY2(onSurface > seen * 98 / 100, qPrintable(QStringLiteral("%1 of %2").arg(onSurface).arg(seen)));
            if (shot.flipped) {
                QVERIFY2(asRecorded < seen / 2, qPrintable(QStringLiteral("%1 of %2").arg(asRecorded).arg(seen)));
                ++flippedShots;
            }
        }
        QVERIFY(flippedShots > 3);

        // The next scan on the same phone starts with the object standing again.
        auto next = rig.factory.create();
        next->start(rig.images(), rig.configuration());
        QVERIFY(!rig.world->scene().isFlipped());
    }

    void trackingIsLostAndRecovers_data()
    {
        QTest::addColumn<bool>("covered"); // else shaken hard
        QTest::newRow("lens covered") << true;
        QTest::newRow("shaken hard") << false;
    }
    void trackingIsLostAndRecovers()
    {
        QFETCH(bool, covered);
        Rig rig;
        rig.startCapturing();
        rig.run(2.0);
        // Created only now, so the changes of tracking during the start are not counted.
        QSignalSpy tracking(rig.session.get(), &Session::cameraTrackingChanged);
        SimulatedPhone &phone = rig.world->phone();
        if (covered) {
            phone.setCovered(true);
            rig.run(0.1);
            // The middle of the 320 by 240 preview, where a covered lens must give pure black.
            QCOMPARE(rig.session->cameraFeedFrame().pixel(160, 120), qRgb(0, 0, 0));
        } else {
            phone.shake();
            // The shake is checked almost at once, after 0.04 s, whereas a covered lens is given
            // 0.1 s.
            rig.run(0.04);
        }
        QCOMPARE(rig.session->cameraTracking(), CameraTracking::notAvailable);
        QVERIFY(!rig.session->canRequestImageCapture());
        const int shots = rig.session->numberOfShotsTaken();
        rig.run(0.5);
        QCOMPARE(rig.session->numberOfShotsTaken(), shots);
        QCOMPARE(rig.session->cameraTracking(), CameraTracking::notAvailable);
        phone.setCovered(false);
        // Uncovering does nothing in the shaken case, where recovery runs by itself. Both cases
        // must be limited after 1.2 s and normal after 2.4 s.
        rig.run(1.2);
        QCOMPARE(rig.session->cameraTracking(), CameraTracking::limited); // relocalising
        rig.run(1.2);
        QCOMPARE(rig.session->cameraTracking(), CameraTracking::normal);
        QVERIFY(rig.session->cameraFeedFrame().pixel(160, 120) != qRgb(0, 0, 0));
        // Lost, limited and normal: three changes, with no flickering between them.
        QCOMPARE(tracking.count(), 3);
        rig.run(1.0);
        QVERIFY(rig.session->numberOfShotsTaken() > shots);
    }

    void lightChangesDuringAPass()
    {
        DeviceProfile profile = exactProfile();
        // The times count from the start of the session, and startCapturing() uses up the first
        // second. The checks below therefore fall at 3, 5, 8.5, 11.5 and 13.5 s, one in each
        // stretch of light and two in the darkest. Changing a run() shifts all the later ones.
        profile.lightChanges = {{4.0, 0.2}, {8.0, 0.05}, {12.0, 1.0}};
        Rig rig(profile);
        rig.startCapturing(); // a second into the session
        rig.run(2.0);
        QVERIFY(rig.session->feedback().isEmpty());
        rig.run(2.0);
        QCOMPARE(rig.session->feedback(), FeedbackSet{Feedback::environmentLowLight});
        const int dim = rig.session->numberOfShotsTaken();
        rig.run(3.5);
        QVERIFY(rig.session->numberOfShotsTaken() > dim); // low light slows nothing down
        QCOMPARE(rig.session->feedback(), FeedbackSet{Feedback::environmentTooDark});
        const int dark = rig.session->numberOfShotsTaken();
        rig.run(3.0);
        QCOMPARE(rig.session->numberOfShotsTaken(), dark);
        rig.run(2.0);
        QVERIFY(rig.session->feedback().isEmpty());
        QVERIFY(rig.session->numberOfShotsTaken() > dark);
    }

    void dimRoomIsTooDarkOnlyFromTheShadowSide()
    {
        DeviceProfile profile = exactProfile();
        profile.autopilot.reset();
        profile.lightLevel = 0.14;
        Rig rig(profile);
        SimulatedPhone &phone = rig.world->phone();
        const QVector3D centre = rig.world->scene().objectCentreWorld();
        const QVector3D light = Scene::lightDirection();
        // Only the horizontal part of the light's direction is kept, so the two positions are
        // opposite each other at the same distance and height and differ only in the side they
        // see.
        const QVector3D towardsLight = QVector3D(light.x(), light.y(), 0).normalized() * 0.5f;
        rig.session->start(rig.images(), rig.configuration());
        // The shadow side must come first. Its refused detection leaves the session ready for the
        // second try, while a successful one would already have moved it on to detecting.
        for (const bool litSide : {false, true}) {
            const QVector3D at = centre + (litSide ? towardsLight : -towardsLight) + QVector3D(0, 0, 0.1f);
            phone.setPose(PhonePose::lookingAt(at, centre));
            rig.run(2.5); // past the tracking upset of the jump
            const FeedbackSet expected = litSide ? FeedbackSet{Feedback::environmentLowLight}
                                                 : FeedbackSet{Feedback::environmentLowLight, Feedback::environmentTooDark};
            QCOMPARE(rig.session->feedback(), expected);
            QCOMPARE(rig.session->startDetecting(), litSide); // too dark to find it from the shadow side
        }
    }

    void failsInTheMiddleOfACaptureWhereTheProfileSays()
    {
        DeviceProfile profile = exactProfile();
        profile.failAtShot = 5;
        Rig rig(profile);
        StreamRecorder<CaptureState> states(rig.session->stateUpdates());
        rig.startCapturing();
        rig.run(6.0);
        QCOMPARE(rig.session->state().kind, Kind::failed);
        QCOMPARE(rig.session->state().error.code, Error::Code::sessionFailed);
        // The fifth shot is the one that fails, so it is not counted.
        QCOMPARE(rig.session->numberOfShotsTaken(), 4);
        // The stream ends after the failure and delivers that state as its last value. Delivery
        // needs the event loop, hence the wait.
        QTRY_VERIFY(states.ended);
        QCOMPARE(states.values.back().kind, Kind::failed);
    }

    void reportsAnObjectThatCannotBeFlipped_data()
    {
        QTest::addColumn<bool>("flippable");
        QTest::newRow("flippable") << true;
        QTest::newRow("not flippable") << false;
    }
    void reportsAnObjectThatCannotBeFlipped()
    {
        QFETCH(bool, flippable);
        DeviceProfile profile = exactProfile();
        profile.objectFlippable = flippable;
        Rig rig(profile);
        rig.session->start(rig.images(), rig.configuration());
        rig.run(1.0);
        QCOMPARE(rig.session->state().kind, Kind::ready);
        QVERIFY(!rig.session->feedback().contains(Feedback::objectNotFlippable)); // a capture's verdict
        QVERIFY(rig.session->startDetecting());
        // The box is used as detected, without fitting, because the verdict does not depend on its
        // exact faces.
        rig.session->startCapturing();
        rig.run(1.0);
        QCOMPARE(rig.session->feedback().contains(Feedback::objectNotFlippable), !flippable);
        QVERIFY(rig.session->numberOfShotsTaken() > 0); // it says so, and captures on
    }

    void passMustKeepItsHeight()
    {
        Rig rig;
        rig.startCapturing();
        // 12 s at 15 degrees a second are 180 degrees.
        rig.run(12.0); // half way round
        // Halfway, the user climbs 30 degrees higher: the shots below no longer belong to the pass.
        rig.world->phone().autopilotSettings()->passElevationDegrees = {50.0};
        // 26 s make 390 degrees, so every direction has been visited, but the first half from the
        // old height. The pass must stay open.
        rig.run(14.0); // the first round closes, at two heights
        QVERIFY(!rig.session->userCompletedScanPass());
        // A full round at the new height takes 24 s from the climb, so it ends within these 20 s.
        QVERIFY(rig.runUntilPassComplete(20)); // once round again at the new height
    }

    // One shot in the middle of each sector but `skipped`, every other one at `oddHeight`
    // degrees and the rest level.
    void passCoverage_data()
    {
        QTest::addColumn<int>("skipped");
        QTest::addColumn<double>("oddHeight");
        QTest::addColumn<bool>("complete");
        QTest::newRow("all round, level") << -1 << 0.0 << true;
        // Shots alternate between level and the odd height, so 19 degrees apart still counts as
        // one height and 25 does not.
        QTest::newRow("all round, within the band") << -1 << 19.0 << true;
        QTest::newRow("all round, at two heights") << -1 << 25.0 << false;
        QTest::newRow("first sector missed") << 0 << 0.0 << false;
        QTest::newRow("last sector missed") << PassCoverage::sectors - 1 << 0.0 << false;
        QTest::newRow("a middle sector missed") << 11 << 0.0 << false;
    }

    void passCoverage()
    {
        QFETCH(int, skipped);
        QFETCH(double, oddHeight);
        PassCoverage coverage;
        const double width = 360.0 / PassCoverage::sectors;
        for (int sector = 0; sector < PassCoverage::sectors; ++sector) {
            if (sector == skipped)
                continue;
            // Aims at the middle of the sector, so that rounding cannot move a shot into the next
            // one. Were there 36 sectors, each would be 10 degrees wide and sector 0 would be hit
            // at -175 degrees.
            const double azimuth = ((sector + 0.5) * width - 180.0) * M_PI / 180.0;
            const double elevation = (sector % 2 ? oddHeight : 0.0) * M_PI / 180.0;
            // A unit vector from its two angles: the cosine of the elevation shortens the
            // horizontal part, and the sine is the height.
            coverage.addShot(QVector3D(float(std::cos(azimuth) * std::cos(elevation)),
                                       float(std::sin(azimuth) * std::cos(elevation)), float(std::sin(elevation))));
        }
        QTEST(coverage.isComplete(), "complete");
        // After a reset the old shots must no longer count, even if they had completed the pass.
        coverage.reset();
        QVERIFY(!coverage.isComplete());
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
        // The new pass begins while the session is still paused, so no shot can fall between the
        // two calls and be counted in the wrong pass.
        rig.session->beginNewScanPass();
        rig.session->resume();
        QVERIFY(rig.runUntilPassComplete());
        rig.session->pause();
        rig.session->beginNewScanPassAfterFlip();
        rig.session->resume();
        // The flipped object has to be detected again before any shot is taken. The second pass
        // needed no such step, because the object had not moved.
        QVERIFY(rig.redetect());
        QVERIFY(rig.runUntilPassComplete());
        const int total = rig.session->numberOfShotsTaken();
        // The second and third passes together must add more shots than the first pass took, so
        // neither can have ended almost empty.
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
        // The second pass leaves no trace here: without a flip the session stays in capturing, and
        // pausing is not a state of its own.
        QCOMPARE(kinds, (std::vector<Kind>{Kind::ready, Kind::detecting, Kind::capturing, Kind::ready, Kind::detecting,
                                           Kind::capturing, Kind::finishing, Kind::completed}));

        // Sorting by name gives the order of capture because the numbers are padded with zeros.
        const QStringList images = QDir(rig.images()).entryList({"*.HEIC"}, QDir::Files, QDir::Name);
        QCOMPARE(images.size(), total);
        QCOMPARE(images.first(), QStringLiteral("IMG_0001.HEIC"));
        QString error;
        for (const QString &name : {images.first(), images.last()}) {
            const QImage decoded = HeicImage::read(QDir(rig.images()).filePath(name), &error);
            QVERIFY2(!decoded.isNull(), qPrintable(error));
            QCOMPARE(decoded.size(), QSize(640, 480));
            // The lens, as a phone states it: whole 35 mm millimetres, within a few per cent.
            const auto focal = PhotoMetadata::read(QDir(rig.images()).filePath(name)).focalPixels(640, 480);
            QVERIFY(focal);
            // The focal length read back from the photo is compared as a ratio with the
            // renderer's, so the 2 per cent allows for rounding to whole millimetres.
            QVERIFY2(std::abs(*focal / SceneRenderer::intrinsics(QSize(640, 480)).fx - 1) < 0.02, qPrintable(QString::number(*focal)));
        }
        const auto shots = ShotCheckpoint::readAll(rig.snapshots(), &error);
        QVERIFY2(shots, qPrintable(error));
        QCOMPARE(int(shots->size()), total);
        // Passes count from 0, so 2 is the third one.
        QCOMPARE(shots->back().pass, 2);
        QVERIFY(shots->back().flipped);
        QVERIFY(!shots->front().flipped);
        QCOMPARE(shots->front().image, QStringLiteral("IMG_0001.HEIC"));
        const auto depth = shots->front().readDepth(rig.snapshots(), &error);
        QVERIFY2(depth, qPrintable(error));
        QCOMPARE(depth->width, 256);

        // The points of the pass in view (the flipped one, in its own frame) lie near the true
        // surface despite noise and drift.
        const SurfaceDistance distance(rig.world->scene());
        const auto points = rig.session->capturedPoints();
        // Frame 1 is the one found after the flip. The first two passes share frame 0, since the
        // object was detected once for both.
        const QMatrix4x4 truth = static_cast<SimulatedCaptureSession *>(rig.session.get())->objectFromTrackingFrame(1);
        int near = 0;
        for (const CloudPoint &p : points)
            near += distance(truth.map(p.position)) < 0.01f;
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
        // The clock still runs after the cancel, so a timer left behind would show up as a further
        // shot.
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
        // The session goes straight to failed, without passing through initializing, and running
        // the clock afterwards does not revive it.
        QCOMPARE(changed.count(), 1);
        rig.run(2.0);
        QCOMPARE(rig.session->state().kind, Kind::failed);
        // A listener that comes after the end gets the end alone and not the last state, which has
        // to be read from state().
        StreamRecorder<CaptureState> late(rig.session->stateUpdates());
        QTRY_VERIFY(late.ended);
        QVERIFY(late.values.empty());
    }

    void previewFrameFollowsThePhone()
    {
        Rig rig;
        // Set up before the start, so it also counts the frames of the first second, before
        // capturing.
        QSignalSpy frames(rig.session.get(), &Session::cameraFeedFrameChanged);
        rig.startCapturing();
        rig.run(1.0);
        QVERIFY(frames.count() >= 5);
        const QImage first = rig.session->cameraFeedFrame();
        QCOMPARE(first.size(), QSize(320, 240));
        rig.run(2.0);
        // The walk has moved on by about 30 degrees in the 2 s, so the picture cannot be the same
        // unless the preview has stopped.
        QVERIFY(rig.session->cameraFeedFrame() != first);
    }
};

// Runs without a window system but with an event loop, which the streams and the QTRY waits depend
// on.
QTEST_GUILESS_MAIN(TstSimulatedCaptureSession)
#include "tst_simulated_capture_session.moc"
