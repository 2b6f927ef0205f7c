#include "LimitedReply.h"

LimitedReply::LimitedReply(QNetworkReply *reply, Limits limits, Done done)
    : QObject(reply), reply_(reply), limits_(limits), done_(std::move(done))
{
}

void LimitedReply::watch(QNetworkReply *reply, Scheduler &scheduler, Limits limits, Done done)
{
    auto *watcher = new LimitedReply(reply, limits, std::move(done));
    watcher->deadline_ = scheduler.singleShot(limits.deadline, [watcher] {
        if (watcher->ended_)
            return;
        watcher->outcome_ = Outcome::timedOut;
        watcher->reply_->abort();
    });
    connect(reply, &QNetworkReply::downloadProgress, watcher, &LimitedReply::checkSize);
    connect(reply, &QNetworkReply::finished, watcher, [watcher] { watcher->end(watcher->outcome_); });
}

void LimitedReply::checkSize(qint64 received, qint64 total)
{
    // The announced length counts too: nothing of a body that would not fit is kept.
    if (outcome_ != Outcome::finished || (received <= limits_.maxBodyBytes && total <= limits_.maxBodyBytes))
        return;
    outcome_ = Outcome::tooLarge;
    reply_->abort();
}

void LimitedReply::end(Outcome outcome)
{
    if (ended_)
        return;
    ended_ = true;
    // The deadline goes with the reply (this is its child): not from inside its own call.
    reply_->deleteLater();
    done_(reply_, outcome);
}
