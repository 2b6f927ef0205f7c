/*
 * Keeps texts in the order they were added and presents the first as the active one. Removing a
 * text only gives it an end time; the entry is deleted once the clock has reached that time. A
 * change then updates the active message and sets one timer for the nearest end time, whose firing
 * sweeps the list and schedules again. The scheduler supplies both clock and timers, and changes
 * must come from the application's main thread.
 */
#include "TimedMessageList.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cmath>

TimedMessageList::TimedMessageList(Scheduler &scheduler, QObject *parent) : QObject(parent), scheduler_(scheduler)
{
    assertMainThread();
}

TimedMessageList::~TimedMessageList() = default;

void TimedMessageList::assertMainThread() const
{
    // Checked in every build: a call from another thread would race the timer.
    const QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        qFatal("TimedMessageList used off the main thread");
}

void TimedMessageList::add(const QString &message)
{
    assertMainThread();
    auto it = std::find_if(messages_.begin(), messages_.end(), [&](const Message &m) { return m.message == message; });
    // A text already listed keeps its place and start time; clearing the end time cancels a
    // pending removal.
    if (it != messages_.end())
        it->endTime.reset();
    else
        messages_.append(Message{QUuid::createUuid(), message, scheduler_.now(), std::nullopt});
    refreshActiveMessage();
    scheduleNextExpiry();
}

void TimedMessageList::remove(const QString &message)
{
    assertMainThread();
    auto it = std::find_if(messages_.begin(), messages_.end(), [&](const Message &m) { return m.message == message; });
    if (it == messages_.end())
        return;
    const QDateTime now = scheduler_.now();
    const QDateTime earliest =
        it->startTime.addMSecs(qint64(std::llround(feedbackMessageMinimumDurationSecs * 1000)));
    // A text added at 0 s and removed at 0.5 s ends at 2 s; removed at 5 s, it ends at once.
    it->endTime = std::max(now, earliest);
    refreshActiveMessage();
    scheduleNextExpiry();
}

void TimedMessageList::refreshActiveMessage()
{
    const std::optional<Message> wanted = messages_.isEmpty() ? std::nullopt : std::optional<Message>(messages_.first());
    if (!wanted && !activeMessage_)
        return;
    if (wanted && activeMessage_ && wanted->message == activeMessage_->message) {
        activeMessage_ = wanted; // keeps the text; the stored copy follows the list's endTime
        return;
    }
    activeMessage_ = wanted;
    emit activeMessageChanged();
}

void TimedMessageList::removeExpiredMessages()
{
    const QDateTime now = scheduler_.now();
    messages_.removeIf([&](const Message &m) { return m.endTime && *m.endTime <= now; });
    refreshActiveMessage();
}

void TimedMessageList::scheduleNextExpiry()
{
    // Dropping the old timer first leaves at most one pending, and none when no text has an end
    // time.
    timer_.reset();
    removeExpiredMessages();
    std::optional<QDateTime> earliest;
    for (const Message &m : messages_) {
        if (m.endTime && (!earliest || *m.endTime < *earliest))
            earliest = m.endTime;
    }
    if (!earliest)
        return;
    // The clock may pass the end time after the sweep above, so a negative wait becomes zero.
    const qint64 delay = std::max<qint64>(scheduler_.now().msecsTo(*earliest), 0);
    timer_ = scheduler_.singleShot(Scheduler::Duration(delay), [this] { onTimer(); });
}

void TimedMessageList::onTimer()
{
    assertMainThread();
    // This runs inside the timer's own callback: keep the spent timer alive until the next one
    // fires instead of destroying it under its caller.
    firedTimer_ = std::move(timer_);
    removeExpiredMessages();
    scheduleNextExpiry();
}
