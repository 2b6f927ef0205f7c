#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>

#include <functional>

// Runs `work` on `pool` and then `done` with its result on `context`'s thread, so the
// event loop never waits on it. `context` must outlive the work: its owner waits for the
// pool before it goes. A result that arrives after `context` went is dropped.
template <typename Result>
void runOffThread(QThreadPool &pool, QObject *context, std::function<Result()> work, std::function<void(Result)> done)
{
    pool.start([context, work = std::move(work), done = std::move(done)] {
        Result result = work();
        QMetaObject::invokeMethod(context, [done, result] { done(result); }, Qt::QueuedConnection);
    });
}
