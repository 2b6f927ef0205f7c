#include "LimitedReply.h"

LimitedReply::LimitedReply(QNetworkReply *reply, Scheduler &scheduler, Limits limits, Done done)
    : QObject(reply), reply_(reply), limits_(limits), done_(std::move(done)),
      deadline_(scheduler, limits.sentBytes, RequestDeadline::IdleFrom::firstProgress, [this](RequestDeadline::Expiry expiry) {
          abortWith(expiry == RequestDeadline::Expiry::idle ? Outcome::stalled : Outcome::tooSlow);
      })
{
}

void LimitedReply::watch(QNetworkReply *reply, Scheduler &scheduler, Limits limits, Done done)
{
    // Qt reads a body into its own buffer as fast as the network gives it, faster than a
    // busy main thread checks the size: the buffer is bounded just past the limit, so an
    // endless body waits in the peer's socket until the check ends it. Qt stops filling it
    // somewhat short of its bound (at 8 MiB of a bound 256 KiB past that); the margin lets
    // a body past the limit always show as one.
    reply->setReadBufferSize(limits.maxBodyBytes + readBufferMargin);
    auto *watcher = new LimitedReply(reply, scheduler, limits, std::move(done));
    // Qt runs six requests per host at once and queues the rest: a request's silence
    // counts from when it gets under way (connecting, or sending on a kept connection).
    auto alive = [watcher] { watcher->deadline_.progressed(); };
    connect(reply, &QNetworkReply::socketStartedConnecting, watcher, alive);
    connect(reply, &QNetworkReply::requestSent, watcher, alive);
    connect(reply, &QNetworkReply::metaDataChanged, watcher, [watcher, reply] {
        watcher->deadline_.progressed();
        // A length past the limit ends the reply before any of its body is read.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            watcher->checkSize(0, length.toLongLong());
    });
    connect(reply, &QNetworkReply::uploadProgress, watcher, alive);
    connect(reply, &QNetworkReply::downloadProgress, watcher, [watcher](qint64 received, qint64 total) {
        watcher->deadline_.progressed();
        watcher->checkSize(received, total);
    });
    connect(reply, &QNetworkReply::finished, watcher, &LimitedReply::end);
}

QString LimitedReply::describe(Outcome outcome, Limits limits)
{
    switch (outcome) {
    case Outcome::finished:
        return {};
    case Outcome::tooLarge:
        return QStringLiteral("the reply is longer than %1 bytes").arg(limits.maxBodyBytes);
    case Outcome::stalled:
        return RequestDeadline::describe(RequestDeadline::Expiry::idle, limits.sentBytes);
    case Outcome::tooSlow:
        return RequestDeadline::describe(RequestDeadline::Expiry::total, limits.sentBytes);
    }
    return {};
}

void LimitedReply::checkSize(qint64 received, qint64 total)
{
    // The announced length counts too: nothing of a body that would not fit is kept.
    if (received <= limits_.maxBodyBytes && total <= limits_.maxBodyBytes)
        return;
    abortWith(Outcome::tooLarge);
}

void LimitedReply::abortWith(Outcome outcome)
{
    if (ended_ || outcome_ != Outcome::finished)
        return;
    // A reply that has ended (its finish not yet delivered) is not aborted again; its
    // body is still too large, but it did end in time.
    if (!reply_->isRunning()) {
        if (outcome == Outcome::tooLarge)
            outcome_ = outcome;
        return;
    }
    outcome_ = outcome;
    reply_->abort();
}

void LimitedReply::end()
{
    if (ended_)
        return;
    ended_ = true;
    deadline_.stop();
    // The watcher goes with the reply (it is its child): not from inside its own call.
    reply_->deleteLater();
    done_(reply_, outcome_);
}
