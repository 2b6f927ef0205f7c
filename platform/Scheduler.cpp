/*
 * Runs timers and delayed work either on Qt's event loop in scaled real time or on a millisecond
 * clock moved by hand. The real variant divides delays by the speed and multiplies elapsed time by
 * it, so timers and clock stay in step. The manual variant keeps timers and posted work in one
 * list of entries; advance() repeatedly picks the earliest, sets the clock to its due time and
 * runs it. Timer handles name entries by id and hold the list weakly, so they may outlive the
 * scheduler.
 */
#include "Scheduler.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

class QtTimer final : public Timer {
public:
    QtTimer(Scheduler::Duration interval, bool repeat, std::function<void()> work)
    {
        timer_.setSingleShot(!repeat);
        timer_.setInterval(interval);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [work = std::move(work)] { work(); });
        timer_.start();
    }
    void cancel() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

} // namespace

// A speed of zero or less becomes 1, which keeps the division in scaled() valid.
RealScheduler::RealScheduler(double speed)
    : speed_(speed > 0 ? speed : 1.0), startedAt_(QDateTime::currentDateTimeUtc())
{
}

Scheduler::Duration RealScheduler::scaled(Duration duration) const
{
    // At speed 4, 1000 ms becomes 250 ms, and 1 ms rounds to 0.
    return Duration(qint64(std::llround(double(duration.count()) / speed_)));
}

QDateTime RealScheduler::now() const
{
    const QDateTime wall = QDateTime::currentDateTimeUtc();
    if (speed_ == 1.0)
        return wall;
    // Counts from construction: at speed 10, the clock is 30 seconds on after 3 real seconds.
    return startedAt_.addMSecs(qint64(std::llround(double(startedAt_.msecsTo(wall)) * speed_)));
}

TimerHandle RealScheduler::singleShot(Duration delay, std::function<void()> work)
{
    return std::make_unique<QtTimer>(scaled(delay), false, std::move(work));
}

TimerHandle RealScheduler::repeating(Duration interval, std::function<void()> work)
{
    // Scaling can round a short interval to 0, and a QTimer would then fire on every pass of the
    // event loop.
    return std::make_unique<QtTimer>(std::max(scaled(interval), Duration(1)), true, std::move(work));
}

void RealScheduler::post(Duration delay, QObject *context, std::function<void()> work)
{
    QTimer::singleShot(scaled(delay), context, std::move(work));
}

struct ManualScheduler::State {
    struct Entry {
        quint64 id;
        qint64 due;      // ms since start
        qint64 interval; // 0 for one shot
        std::function<void()> work;
        // Tells work posted without a context from work whose context has died; the pointer is
        // null in both cases.
        bool hasContext = false;
        QPointer<QObject> context;
    };
    QDateTime start;
    qint64 elapsed = 0;
    // Ids are not reused, so the handle of a finished timer cannot match a later entry. They also
    // settle the order of entries due at the same time.
    quint64 nextId = 1;
    std::vector<Entry> entries;

    quint64 add(qint64 delay, qint64 interval, std::function<void()> work, QObject *context)
    {
        const quint64 id = nextId++;
        entries.push_back(Entry{id, elapsed + std::max<qint64>(delay, 0), interval, std::move(work), context != nullptr,
                                QPointer<QObject>(context)});
        return id;
    }
    void remove(quint64 id)
    {
        entries.erase(std::remove_if(entries.begin(), entries.end(), [id](const Entry &e) { return e.id == id; }),
                      entries.end());
    }
    bool contains(quint64 id) const
    {
        return std::any_of(entries.begin(), entries.end(), [id](const Entry &e) { return e.id == id; });
    }
};

namespace {

class ManualTimer final : public Timer {
public:
    ManualTimer(std::weak_ptr<ManualScheduler::State> state, quint64 id) : state_(std::move(state)), id_(id) {}
    ~ManualTimer() override { cancel(); }
    void cancel() override
    {
        if (auto state = state_.lock())
            state->remove(id_);
    }
    // A single shot is already inactive while its own work runs, because advance() erases the
    // entry first.
    bool isActive() const override
    {
        auto state = state_.lock();
        return state && state->contains(id_);
    }

private:
    std::weak_ptr<ManualScheduler::State> state_;
    quint64 id_;
};

} // namespace

ManualScheduler::ManualScheduler(QDateTime start) : state_(std::make_shared<State>())
{
    state_->start = start;
}

ManualScheduler::~ManualScheduler() = default;

QDateTime ManualScheduler::now() const
{
    return state_->start.addMSecs(state_->elapsed);
}

TimerHandle ManualScheduler::singleShot(Duration delay, std::function<void()> work)
{
    return std::make_unique<ManualTimer>(state_, state_->add(delay.count(), 0, std::move(work), nullptr));
}

TimerHandle ManualScheduler::repeating(Duration interval, std::function<void()> work)
{
    // An interval of 0 would mark the entry as a single shot, so 1 ms is the least.
    const qint64 step = std::max<qint64>(interval.count(), 1);
    return std::make_unique<ManualTimer>(state_, state_->add(step, step, std::move(work), nullptr));
}

void ManualScheduler::post(Duration delay, QObject *context, std::function<void()> work)
{
    state_->add(delay.count(), 0, std::move(work), context);
}

void ManualScheduler::advance(Duration by)
{
    const qint64 target = state_->elapsed + std::max<qint64>(by.count(), 0);
    for (;;) {
        auto &entries = state_->entries;
        auto earliest = std::min_element(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
            return a.due != b.due ? a.due < b.due : a.id < b.id;
        });
        if (earliest == entries.end() || earliest->due > target)
            break;
        state_->elapsed = earliest->due;
        // The work is copied, and its entry moved on or erased, before the call: the work may add
        // or remove entries, which would invalidate the iterator.
        std::function<void()> work = earliest->work;
        const bool contextGone = earliest->hasContext && !earliest->context;
        if (earliest->interval > 0) {
            // Steps from the due time, not from the target: a 100 ms timer started at 0 runs at
            // 100, 200 and 300 within one advance of 300 ms.
            earliest->due += earliest->interval;
        } else {
            entries.erase(earliest);
        }
        if (!contextGone)
            work();
    }
    state_->elapsed = target;
}

void ManualScheduler::advanceSeconds(double seconds)
{
    advance(Duration(qint64(std::llround(seconds * 1000.0))));
}

int ManualScheduler::pendingCount() const
{
    // Repeating timers count as one each, and posted work whose context is gone counts until its
    // due time is reached.
    return int(state_->entries.size());
}
