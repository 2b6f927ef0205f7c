#pragma once

#include "RequestDeadline.h"
#include "Scheduler.h"

#include <QNetworkReply>
#include <QObject>

#include <functional>
#include <optional>

// Holds one network reply to the limits every request of the app runs under: its body
// may grow to `maxBodyBytes` at most, and the request's time limits (RequestDeadline:
// 60 s of silence from when it gets under way, restarted by progress either way, and a
// total cap scaled by the bytes sent). Past any of them the request is aborted. `done` runs once, when the reply has
// finished, with what ended it; the reply is deleted afterwards.
class LimitedReply : public QObject {
    Q_OBJECT

public:
    enum class Outcome { finished, tooLarge, stalled, tooSlow };

    struct Limits {
        qint64 maxBodyBytes;
        qint64 sentBytes = 0; // the request body, which the total cap allows time for
    };
    using Done = std::function<void(QNetworkReply *reply, Outcome outcome)>;
    static constexpr qint64 readBufferMargin = 1024 * 1024;

    static void watch(QNetworkReply *reply, Scheduler &scheduler, Limits limits, Done done);
    // Why the app ended a request, for console lines; empty for `finished`.
    static QString describe(Outcome outcome, Limits limits);

private:
    LimitedReply(QNetworkReply *reply, Scheduler &scheduler, Limits limits, Done done);
    void checkSize(qint64 received, qint64 total);
    void abortWith(Outcome outcome);
    void end();

    QNetworkReply *reply_;
    Limits limits_;
    Done done_;
    RequestDeadline deadline_;
    bool ended_ = false;
    Outcome outcome_ = Outcome::finished;
};
