/*
 * Checks the tracker that turns yaw readings into visited direction segments, 72 of 5 degrees
 * each, counted clockwise from the first reading. A rig joins the tracker to a simulated sensor
 * and a hand-driven scheduler, so a test sets a heading, moves the clock by one sample period and
 * reads the result. Tracking has to be started before samples count; starting again or resetting
 * clears the coverage, while stopping keeps it. Yaw grows counter-clockwise, so clockwise turns
 * have negative deltas.
 */
#include "MotionTracker.h"
#include "SimulatedMotionManager.h"
#include "TestServices.h"

#include <QSignalSpy>
#include <QtTest>

#include <cmath>

namespace {
constexpr double pi = 3.141592653589793;

// A tracker on the simulated sensor whose heading the test sets directly.
struct Rig {
    // The sensor reads heading through the captured this, so the rig has to stay at the address it
    // was built at.
    explicit Rig(bool available = true)
    {
        auto manager = std::make_unique<SimulatedMotionManager>(services.scheduler, [this] { return heading; }, available);
        // Taken before the move, because manager is null afterwards.
        sensor = manager.get();
        tracker = std::make_unique<MotionTracker>(std::move(manager));
    }
    // One sample at the given heading (the tracker asks for one every 20 ms).
    void sampleAt(double yaw)
    {
        heading = yaw;
        services.scheduler.advance(std::chrono::milliseconds(20));
    }
    // Declared before the tracker so that it is destroyed after it: the sensor was given this
    // scheduler.
    TestServices services;
    double heading = 0.0;
    SimulatedMotionManager *sensor = nullptr;
    std::unique_ptr<MotionTracker> tracker;
};
} // namespace

class TestMotionTracker : public QObject {
    Q_OBJECT

private slots:
    void workedValues_data();
    void workedValues();
    void firstSampleDefinesZero();
    void fullTurnCoversEveryDirection_data();
    void fullTurnCoversEveryDirection();
    void turningTooFastLeavesGaps();
    void unavailableMotionTracksNothing();
    void resetClearsEverythingWithoutUpdates();
    void restartTakesNewReference();
    void stopKeepsCoverage();
};

void TestMotionTracker::workedValues_data()
{
    QTest::addColumn<double>("reference");
    QTest::addColumn<double>("yaw");
    QTest::addColumn<double>("delta");
    QTest::addColumn<int>("index");

    QTest::newRow("no turn") << 0.4 << 0.4 << 0.0 << 0;
    // The index comes from -delta in degrees, brought into 0 to 360 and divided by 5: 90 / 5 = 18.
    // The next row turns the other way and gives 270 / 5 = 54.
    QTest::newRow("quarter clockwise") << 0.0 << -pi / 2 << -pi / 2 << 18;
    QTest::newRow("quarter counter-clockwise") << 0.0 << pi / 2 << pi / 2 << 54;
    // Both signs of pi are the same direction, 180 / 5 = 36, and the delta keeps the sign it came
    // with.
    QTest::newRow("half turn") << 0.0 << pi << pi << 36;
    QTest::newRow("half turn the other way") << 0.0 << -pi << -pi << 36;
    // 0.01 rad is about 0.57 degrees, so the clockwise angle is 359.43 and falls in the last
    // segment.
    QTest::newRow("just counter-clockwise") << 0.0 << 0.01 << 0.01 << 71;
    // The raw difference is 6.0 rad; less a full turn it is about -0.283, or 16.2 degrees
    // clockwise, hence segment 3. The next row mirrors it: 343.8 / 5 gives 68.
    QTest::newRow("wrapped across the seam") << -3.0 << 3.0 << 6.0 - 2 * pi << 3;
    QTest::newRow("wrapped the other way") << 3.0 << -3.0 << 2 * pi - 6.0 << 68;
    QTest::newRow("12 degrees clockwise") << 0.0 << -12.0 * pi / 180 << -12.0 * pi / 180 << 2;
}

void TestMotionTracker::workedValues()
{
    QFETCH(double, reference);
    QFETCH(double, yaw);
    QFETCH(double, delta);
    QFETCH(int, index);

    // The pure functions, and the same values through the sensor and handler.
    QCOMPARE(MotionTracker::segmentIndex(MotionTracker::wrappedDelta(yaw, reference)), index);

    Rig rig;
    rig.tracker->startTracking();
    rig.sampleAt(reference);
    rig.sampleAt(yaw);
    QVERIFY(std::abs(rig.tracker->currentDeltaYaw() - delta) < 1e-9);
    QVERIFY(rig.tracker->visitedSegments().contains(index));
    QCOMPARE(rig.tracker->progress(), rig.tracker->visitedSegments().size() / 72.0);
}

void TestMotionTracker::firstSampleDefinesZero()
{
    Rig rig;
    rig.tracker->startTracking();
    // Attached after the start, so a signal from the start itself would not be counted.
    QSignalSpy segments(rig.tracker.get(), &MotionTracker::visitedSegmentsChanged);
    rig.sampleAt(2.5);
    QCOMPARE(rig.tracker->visitedSegments(), QSet<int>{0});
    QCOMPARE(rig.tracker->progress(), 1 / 72.0);
    QCOMPARE(rig.tracker->currentDeltaYaw(), 0.0);
    QCOMPARE(rig.tracker->referenceYaw(), std::optional<double>(2.5));
    QCOMPARE(rig.sensor->deviceMotionUpdateInterval(), 0.02);
    // The same segment again is no change.
    rig.sampleAt(2.5);
    QCOMPARE(segments.count(), 1);
}

void TestMotionTracker::fullTurnCoversEveryDirection_data()
{
    QTest::addColumn<double>("direction");
    QTest::newRow("clockwise") << -1.0;
    QTest::newRow("counter-clockwise") << 1.0;
}

void TestMotionTracker::fullTurnCoversEveryDirection()
{
    QFETCH(double, direction);
    Rig rig;
    rig.tracker->startTracking();
    // A walk round the object in 40 s, starting from an arbitrary heading: 9 degrees a second.
    const double start = 1.3;
    // 2000 steps of 20 ms make the 40 s. A step is 0.18 degrees, so a segment gets about 27
    // samples and rounding at a border cannot leave one empty.
    for (int sample = 0; sample <= 2000; ++sample)
        rig.sampleAt(start + direction * 2 * pi * sample / 2000.0);
    QCOMPARE(rig.tracker->visitedSegments().size(), 72);
    QCOMPARE(rig.tracker->progress(), 1.0);
    for (int i = 0; i < 72; ++i)
        QVERIFY(rig.tracker->visitedSegments().contains(i));
}

void TestMotionTracker::turningTooFastLeavesGaps()
{
    Rig rig;
    rig.tracker->startTracking();
    // 360 degrees a second: 7.2 degrees between samples, more than one 5-degree segment.
    for (int sample = 0; sample <= 50; ++sample)
        rig.sampleAt(-2 * pi * sample / 50.0);
    const int covered = rig.tracker->visitedSegments().size();
    QVERIFY2(covered < 72, qPrintable(QString::number(covered)));
    // Samples 7.2 degrees apart cannot share a segment, so the 50 distinct headings mark 50; the
    // 51st sample is back at the start.
    QVERIFY(covered >= 50);
    QCOMPARE(rig.tracker->progress(), covered / 72.0);

    // Just under the limit of 250 degrees a second nothing is skipped.
    Rig slow;
    slow.tracker->startTracking();
    // 75 steps of 4.8 degrees in 20 ms are 240 degrees a second.
    for (int sample = 0; sample <= 75; ++sample)
        slow.sampleAt(-2 * pi * sample / 75.0);
    QCOMPARE(slow.tracker->visitedSegments().size(), 72);

    // Samples at 0 and 12 degrees clockwise mark 0 and 2, not the segment between.
    Rig two;
    two.tracker->startTracking();
    two.sampleAt(0.0);
    two.sampleAt(-12.0 * pi / 180);
    QCOMPARE(two.tracker->visitedSegments(), (QSet<int>{0, 2}));
}

void TestMotionTracker::unavailableMotionTracksNothing()
{
    Rig rig(false);
    rig.tracker->startTracking();
    // Two seconds would be 100 samples at the 20 ms interval.
    rig.services.scheduler.advanceSeconds(2);
    QVERIFY(rig.tracker->visitedSegments().isEmpty());
    QCOMPARE(rig.tracker->progress(), 0.0);
    QCOMPARE(rig.sensor->samplesDelivered(), 0);
    QVERIFY(!rig.sensor->isDeviceMotionActive());
}

void TestMotionTracker::resetClearsEverythingWithoutUpdates()
{
    Rig rig;
    rig.tracker->startTracking();
    rig.sampleAt(0.0);
    rig.sampleAt(-1.0);
    rig.tracker->stopTracking();
    // Stopping leaves progress and delta in place, so the checks further down show that the reset
    // itself cleared them.
    QVERIFY(rig.tracker->progress() > 0);
    QVERIFY(rig.tracker->currentDeltaYaw() != 0.0);

    rig.tracker->resetTracking();
    QVERIFY(rig.tracker->visitedSegments().isEmpty());
    QCOMPARE(rig.tracker->progress(), 0.0);
    QCOMPARE(rig.tracker->currentDeltaYaw(), 0.0);
    QVERIFY(!rig.tracker->referenceYaw());
}

void TestMotionTracker::restartTakesNewReference()
{
    Rig rig;
    rig.tracker->startTracking();
    rig.sampleAt(0.0);
    rig.sampleAt(-1.0);
    // Started again without stopping: the set and the reference are cleared, the
    // delta keeps its last value until the next sample.
    rig.tracker->startTracking();
    QVERIFY(rig.tracker->visitedSegments().isEmpty());
    QCOMPARE(rig.tracker->currentDeltaYaw(), -1.0);
    rig.sampleAt(-1.0);
    QCOMPARE(rig.tracker->visitedSegments(), QSet<int>{0});
    QCOMPARE(rig.tracker->currentDeltaYaw(), 0.0);
}

void TestMotionTracker::stopKeepsCoverage()
{
    Rig rig;
    rig.tracker->startTracking();
    rig.sampleAt(0.0);
    rig.sampleAt(-pi / 2);
    rig.tracker->stopTracking();
    const int delivered = rig.sensor->samplesDelivered();
    // This heading would have marked segment 54 had the sensor still been delivering.
    rig.sampleAt(pi / 2);
    QCOMPARE(rig.sensor->samplesDelivered(), delivered);
    QCOMPARE(rig.tracker->visitedSegments(), (QSet<int>{0, 18}));
}

QTEST_GUILESS_MAIN(TestMotionTracker)
#include "tst_motion_tracker.moc"
