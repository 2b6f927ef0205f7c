/*
 * Turns yaw samples into visited segments of a ring. The first sample after a start becomes the
 * reference; each sample is then wrapped relative to it, mapped to a segment and added to the set,
 * from which progress follows. Stopping keeps the results, while starting or resetting clears the
 * set and the reference.
 */
#include "MotionTracker.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {
constexpr double pi = 3.141592653589793;
}

MotionTracker::MotionTracker(std::unique_ptr<MotionManager> motionManager, QObject *parent)
    : QObject(parent), motionManager_(std::move(motionManager))
{
}

MotionTracker::~MotionTracker()
{
    motionManager_->stopDeviceMotionUpdates();
}

QList<int> MotionTracker::visitedSegmentList() const
{
    QList<int> list(visitedSegments_.cbegin(), visitedSegments_.cend());
    std::sort(list.begin(), list.end());
    return list;
}

void MotionTracker::startTracking()
{
    referenceYaw_.reset();
    setVisitedSegments({});
    if (!motionManager_->isDeviceMotionAvailable())
        return;
    motionManager_->setDeviceMotionUpdateInterval(0.02);
    // The handler must not keep the tracker alive, nor touch it once it is gone.
    motionManager_->startDeviceMotionUpdates([self = QPointer<MotionTracker>(this)](const std::optional<DeviceMotion> &sample) {
        if (!self || !sample)
            return;
        self->handleSample(*sample);
    });
}

void MotionTracker::stopTracking()
{
    motionManager_->stopDeviceMotionUpdates();
}

void MotionTracker::resetTracking()
{
    motionManager_->stopDeviceMotionUpdates();
    referenceYaw_.reset();
    setVisitedSegments({});
    setProgress(0.0);
    setCurrentDeltaYaw(0.0);
}

// From a reference of 3.0 to a yaw of -3.0 the raw difference is -6.0, which wraps to about 0.28,
// the short way round. One correction is enough when both angles lie within -pi...pi.
double MotionTracker::wrappedDelta(double yaw, double referenceYaw)
{
    double delta = yaw - referenceYaw;
    if (delta > pi)
        delta -= twoPi;
    if (delta < -pi)
        delta += twoPi;
    return delta;
}

// A delta of 0 gives segment 0, -0.1 gives 1.15 and so segment 1, and 0.1 gives 70.9 and so
// segment 70. The clamp keeps rounding from yielding 72.
int MotionTracker::segmentIndex(double deltaYaw)
{
    // Turning clockwise (negative delta) walks up the ring from 0.
    const double position = std::fmod(twoPi - deltaYaw, twoPi) / twoPi * 72.0;
    const int index = static_cast<int>(position); // truncates toward zero
    return std::clamp(index, 0, segmentCount - 1);
}

void MotionTracker::handleSample(const DeviceMotion &sample)
{
    const double yaw = sample.yaw;
    if (!referenceYaw_)
        referenceYaw_ = yaw;
    const double delta = wrappedDelta(yaw, *referenceYaw_);
    setCurrentDeltaYaw(delta);
    QSet<int> segments = visitedSegments_;
    segments.insert(segmentIndex(delta));
    setVisitedSegments(std::move(segments));
}

void MotionTracker::setVisitedSegments(QSet<int> segments)
{
    const bool changed = segments != visitedSegments_;
    visitedSegments_ = std::move(segments);
    // Progress is updated before the set's change is announced, so a listener reads matching
    // values.
    setProgress(visitedSegments_.size() / 72.0);
    if (changed)
        emit visitedSegmentsChanged();
}

void MotionTracker::setProgress(double progress)
{
    if (progress_ == progress)
        return;
    progress_ = progress;
    emit progressChanged();
}

void MotionTracker::setCurrentDeltaYaw(double delta)
{
    if (currentDeltaYaw_ == delta)
        return;
    currentDeltaYaw_ = delta;
    emit currentDeltaYawChanged();
}
