#pragma once

#include "Scheduler.h"

#include <QNetworkReply>
#include <QObject>

#include <functional>

// Holds one network reply to two limits: its body may grow to `maxBodyBytes` at most,
// and the whole request may last `deadline` at most on the scheduler's clock (a service
// that trickles a byte now and then never ends on its own). Past either the request is
// aborted. `done` runs once, when the reply has finished, with what ended it; the reply
// is deleted afterwards.
class LimitedReply : public QObject {
    Q_OBJECT

public:
    enum class Outcome { finished, tooLarge, timedOut };

    struct Limits {
        qint64 maxBodyBytes;
        Scheduler::Duration deadline;
    };
    using Done = std::function<void(QNetworkReply *reply, Outcome outcome)>;

    static void watch(QNetworkReply *reply, Scheduler &scheduler, Limits limits, Done done);

private:
    LimitedReply(QNetworkReply *reply, Limits limits, Done done);
    void checkSize(qint64 received, qint64 total);
    void end(Outcome outcome);

    QNetworkReply *reply_;
    Limits limits_;
    Done done_;
    TimerHandle deadline_;
    bool ended_ = false;
    Outcome outcome_ = Outcome::finished;
};
