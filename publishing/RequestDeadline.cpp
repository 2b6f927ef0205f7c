/*
 * Ends a request that falls silent or runs too long. The constructor arms the total cap and, if
 * asked, the idle timer; progressed() merely stamps the time, which the idle timer checks when it
 * comes due. Both timers lead to expire(), which goes through stop() before it calls the handler.
 */
#include "RequestDeadline.h"

#include <algorithm>

Scheduler::Duration RequestDeadline::totalLimit(qint64 bodyBytes)
{
    // A negative size counts as zero, and the division drops a part below 4096 bytes: 8 MiB gives
    // 2048 s, so the limit is 2348 s.
    const qint64 bodySeconds = std::max<qint64>(bodyBytes, 0) / slowLinkBytesPerSecond;
    return std::chrono::duration_cast<Scheduler::Duration>(minimumTotal + std::chrono::seconds(bodySeconds));
}

QString RequestDeadline::describe(Expiry expiry, qint64 bodyBytes)
{
    if (expiry == Expiry::idle)
        return QStringLiteral("nothing was sent or received for %1 s").arg(idleLimit.count());
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(totalLimit(bodyBytes));
    return QStringLiteral("the request did not end within %1 s").arg(total.count());
}

RequestDeadline::RequestDeadline(Scheduler &scheduler, qint64 bodyBytes, IdleFrom idleFrom,
                                 std::function<void(Expiry)> expired)
    : scheduler_(scheduler), expired_(std::move(expired)), lastProgress_(scheduler.now())
{
    if (idleFrom == IdleFrom::now)
        armIdle(idleLimit);
    total_ = scheduler_.singleShot(totalLimit(bodyBytes), [this] { expire(Expiry::total); });
}

void RequestDeadline::progressed()
{
    // Only the time is noted: progress comes many times a second; the idle timer moves
    // on when it comes due.
    lastProgress_ = scheduler_.now();
    if (!idleArmed_ && !stopped_)
        armIdle(idleLimit);
}

void RequestDeadline::stop()
{
    stopped_ = true;
    for (TimerHandle &idle : idle_)
        if (idle)
            idle->cancel();
    if (total_)
        total_->cancel();
}

void RequestDeadline::armIdle(Scheduler::Duration delay)
{
    idleArmed_ = true;
    TimerHandle &slot = idle_[nextIdle_];
    nextIdle_ = 1 - nextIdle_;
    slot = scheduler_.singleShot(delay, [this] {
        if (stopped_)
            return;
        // With the last progress at 45 s, the timer due at 60 s finds 15 s of silence and arms
        // again for 45 s, coming due at 105 s.
        const Scheduler::Duration silent(lastProgress_.msecsTo(scheduler_.now()));
        if (silent < idleLimit)
            armIdle(idleLimit - silent);
        else
            expire(Expiry::idle);
    });
}

void RequestDeadline::expire(Expiry expiry)
{
    if (stopped_)
        return;
    // The handler may end the request, and with it this deadline's owner's interest.
    auto expired = std::move(expired_);
    // Sets stopped_ before the handler runs, so the other limit can't call it again.
    stop();
    if (expired)
        expired(expiry);
}
