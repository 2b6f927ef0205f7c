#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// A timer owned by whoever started it: destroying the handle invalidates the timer.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};
using TimerHandle = std::unique_ptr<Timer>;

// Every timer and delay of the application goes through this service, so tests can
// run minutes of behaviour in milliseconds on a manual clock. All work runs on the
// thread that owns the scheduler (the main thread).
class Scheduler {
public:
    using Duration = std::chrono::milliseconds;
    virtual ~Scheduler() = default;

    virtual QDateTime now() const = 0;
    virtual TimerHandle singleShot(Duration delay, std::function<void()> work) = 0;
    virtual TimerHandle repeating(Duration interval, std::function<void()> work) = 0;
    // Fire-and-forget delayed work; dropped if `context` is destroyed first.
    virtual void post(Duration delay, QObject *context, std::function<void()> work) = 0;
};

// Real time, optionally sped up (the demo runs minutes of behaviour faster): at speed N
// a 60-second timer fires after 60/N real seconds and the clock moves N times as fast.
class RealScheduler final : public Scheduler {
public:
    explicit RealScheduler(double speed = 1.0);
    double speed() const { return speed_; }

    QDateTime now() const override;
    TimerHandle singleShot(Duration delay, std::function<void()> work) override;
    TimerHandle repeating(Duration interval, std::function<void()> work) override;
    void post(Duration delay, QObject *context, std::function<void()> work) override;

private:
    Duration scaled(Duration duration) const;

    double speed_;
    QDateTime startedAt_;
};

// Time moves only when advanced. Due work runs in time order (then in the order it
// was scheduled), including work scheduled by work that runs during the advance.
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(QDateTime start = QDateTime(QDate(2024, 5, 1), QTime(12, 34, 56), Qt::UTC));
    ~ManualScheduler() override;

    QDateTime now() const override;
    TimerHandle singleShot(Duration delay, std::function<void()> work) override;
    TimerHandle repeating(Duration interval, std::function<void()> work) override;
    void post(Duration delay, QObject *context, std::function<void()> work) override;

    void advance(Duration by);
    void advanceSeconds(double seconds);
    // Runs work that is due now without moving the clock.
    void runDue() { advance(Duration(0)); }
    int pendingCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
