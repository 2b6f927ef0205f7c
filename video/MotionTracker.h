#pragma once

#include "MotionManager.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

// Turns the phone's heading since the take began into a ring of 72 five-degree
// segments and records which of them the phone has pointed from.
class MotionTracker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The video capture screen owns its tracker.")
    Q_PROPERTY(QList<int> visitedSegments READ visitedSegmentList NOTIFY visitedSegmentsChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(double currentDeltaYaw READ currentDeltaYaw NOTIFY currentDeltaYawChanged)

public:
    static constexpr int segmentCount = 72;
    static constexpr double twoPi = 6.283185307179586;

    explicit MotionTracker(std::unique_ptr<MotionManager> motionManager, QObject *parent = nullptr);
    ~MotionTracker() override;

    const QSet<int> &visitedSegments() const { return visitedSegments_; }
    QList<int> visitedSegmentList() const;
    double progress() const { return progress_; }
    double currentDeltaYaw() const { return currentDeltaYaw_; }
    std::optional<double> referenceYaw() const { return referenceYaw_; }
    MotionManager &motionManager() { return *motionManager_; }

    Q_INVOKABLE void startTracking();
    Q_INVOKABLE void stopTracking();
    Q_INVOKABLE void resetTracking();

    // Segment of a heading relative to the reference, already wrapped to -pi...pi.
    static int segmentIndex(double deltaYaw);
    // Heading difference wrapped once each way into -pi...pi.
    static double wrappedDelta(double yaw, double referenceYaw);

signals:
    void visitedSegmentsChanged();
    void progressChanged();
    void currentDeltaYawChanged();

private:
    void handleSample(const DeviceMotion &sample);
    // Every write of the set goes through here, so progress always follows it.
    void setVisitedSegments(QSet<int> segments);
    void setProgress(double progress);
    void setCurrentDeltaYaw(double delta);

    std::unique_ptr<MotionManager> motionManager_;
    std::optional<double> referenceYaw_;
    QSet<int> visitedSegments_;
    double progress_ = 0.0;
    double currentDeltaYaw_ = 0.0;
};
