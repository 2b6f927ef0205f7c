#pragma once

#include "Scheduler.h"

#include <QString>

#include <chrono>
#include <functional>

// The time limits of every request the app sends, on the scheduler's clock. A request may
// stay silent (no byte moved either way) for `idleLimit`; every bit of progress starts that
// silence again, so a slow but steady link gets through. A total cap, generous for a slow
// link, ends a peer that trickles a byte now and then and so would never be silent.
class RequestDeadline {
public:
    enum class Expiry { idle, total };
    // When the silence starts counting: at once, or at the first sign of life (a request
    // that waits for a free connection behind the app's other requests is not silent).
    enum class IdleFrom { now, firstProgress };

    static constexpr std::chrono::seconds idleLimit{60};
    // The cap: a few minutes for any request, plus the time its body takes at a poor
    // uplink's pace shared among the uploader's parallel requests (4 KiB/s each).
    static constexpr std::chrono::seconds minimumTotal{300};
    static constexpr qint64 slowLinkBytesPerSecond = 4 * 1024;
    static Scheduler::Duration totalLimit(qint64 bodyBytes);
    // What ended the request, for console lines.
    static QString describe(Expiry expiry, qint64 bodyBytes);

    // Starts the total cap now, the silence as `idleFrom` says; `expired` runs at most once.
    RequestDeadline(Scheduler &scheduler, qint64 bodyBytes, IdleFrom idleFrom, std::function<void(Expiry)> expired);
    RequestDeadline(const RequestDeadline &) = delete;
    RequestDeadline &operator=(const RequestDeadline &) = delete;

    // Bytes moved (or the request got under way): the silence starts again.
    void progressed();
    // The request has ended: neither limit fires any more. Safe from inside `expired`.
    void stop();

private:
    void armIdle(Scheduler::Duration delay);
    void expire(Expiry expiry);

    Scheduler &scheduler_;
    std::function<void(Expiry)> expired_;
    bool stopped_ = false;
    bool idleArmed_ = false;
    QDateTime lastProgress_;
    // The idle timer is moved on by arming the other slot: a timer is never destroyed
    // from inside its own call.
    TimerHandle idle_[2];
    int nextIdle_ = 0;
    TimerHandle total_;
};
