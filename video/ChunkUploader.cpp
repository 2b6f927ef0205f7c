#include "ChunkUploader.h"

#include "ChunkRequestBody.h"
#include "LimitedReply.h"
#include "ServiceReplies.h"

#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>
#include <numeric>

namespace {
// Empty or malformed UTF-8 gives no text, and the reply is then judged by its HTTP status alone.
std::optional<QString> utf8Text(const QByteArray &body)
{
    if (body.isEmpty())
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The match is case-sensitive and looks anywhere in the text. It is made before the status is
// checked, so a 200 reply containing "Error" still ends the upload without a retry.
bool isRefusal(const QString &text)
{
    return text.contains(QLatin1String("No slot available")) || text.contains(QLatin1String("Error"));
}

QString abortReason(LimitedReply::Outcome outcome)
{
    switch (outcome) {
    case LimitedReply::Outcome::stalled:
        return QStringLiteral("The request timed out.");
    case LimitedReply::Outcome::tooSlow:
        return QStringLiteral("The request took too long.");
    case LimitedReply::Outcome::tooLarge:
        return QStringLiteral("The reply is too long.");
    case LimitedReply::Outcome::finished:
        break;
    }
    return {};
}

// An https address without a port and one with port 443 both give 443, so they compare as equal.
int defaultPort(const QUrl &url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}
} // namespace

// One send of one chunk, and what became of its request.
struct ChunkUploader::ChunkAttempt {
    int index = 0;
    qint64 start = 0;
    qint64 end = 0;
    quint64 generation = 0;
    QString abortReason; // set when the app ended the request itself
};

ChunkUploader::ChunkUploader(Services services, QObject *parent)
    : QObject(parent), services_(std::move(services))
{
    if (!services_.network)
        ownNetwork_ = std::make_unique<QNetworkAccessManager>();
    network_ = services_.network ? services_.network : ownNetwork_.get();
}

// Stopping here aborts the requests while the network manager still exists. The raised generation
// makes their callbacks return before they touch this object.
ChunkUploader::~ChunkUploader()
{
    stop();
}

// For example, "a b.mp4" becomes "a%20b%2Emp4": the dot is escaped too. The cast to unsigned
// matters for bytes above 0x7F, which could otherwise be negative and give a negative index into
// the hex digits.
QString ChunkUploader::percentEncodedFileName(const QString &fileName)
{
    static const char hex[] = "0123456789ABCDEF";
    QString encoded;
    for (const char c : fileName.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            encoded += QChar(byte);
        } else {
            encoded += QLatin1Char('%');
            encoded += QLatin1Char(hex[byte >> 4]);
            encoded += QLatin1Char(hex[byte & 0xF]);
        }
    }
    return encoded;
}

// Plain status text fails as an invalid or relative URL, and whitespace anywhere, even a trailing
// newline, rejects the text. The path test is a prefix match, so the base path's final slash keeps
// a sibling path with a longer name from matching.
bool ChunkUploader::isServiceAddress(const QUrl &serviceBaseURL, const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || text.contains(QRegularExpression(QStringLiteral("\\s"))))
        return false;
    return url.scheme() == serviceBaseURL.scheme() && url.host() == serviceBaseURL.host()
        && defaultPort(url) == defaultPort(serviceBaseURL) && url.userInfo().isEmpty()
        && url.path().startsWith(serviceBaseURL.path());
}

QString ChunkUploader::withoutAccountKey(QString text) const
{
    return ServiceReplies::withoutSecrets(std::move(text), {upload_.accountKey});
}

void ChunkUploader::reset()
{
    stop();
    chunkRetryCount_.clear();
    totalChunks_ = 0;
    nextChunkIndex_ = 0;
    chunkProgress_.clear();
    upload_ = Upload{};
}

void ChunkUploader::start(const QUrl &fileURL)
{
    reset();
    Upload upload;
    upload.videoId = services_.scheduler.now().toSecsSinceEpoch();
    const QString stored = services_.account.storedAPIKey ? services_.account.storedAPIKey() : QString();
    upload.accountKey = stored.isEmpty() ? services_.account.defaultServiceAPIKey : stored;
    upload.fileName = QFileInfo(fileURL.toLocalFile()).fileName();
    upload.fileURL = fileURL;

    upload.take = MappedTake::open(fileURL.toLocalFile());
    // An empty take has nothing for the service to model: it fails as an unreadable one does.
    if (upload.take && upload.take->size() == 0)
        upload.take.reset();
    // Stored even when there is no take, because resume needs the file URL to try reading it
    // again.
    upload_ = std::move(upload);
    if (!upload_.take) {
        services_.console.writeLine(QStringLiteral("Failed to read video data."));
        finish(Outcome::failed);
        return;
    }

    // Rounding up gives the remainder its own chunk: 12,000,000 bytes make 3 chunks, the last
    // holding 1,514,240 bytes.
    totalChunks_ = int(std::ceil(double(upload_.take->size()) / double(chunkSize)));
    chunkProgress_ = QList<qint64>(totalChunks_, 0);
    sendNextChunks();
}

// Meant for an upload that has already stopped, since a chunk still in flight also has zero
// progress and would be queued twice. Chunks are never empty, so zero can only mean
// unacknowledged. If 12 chunks were sent and 3 and 7 are missing, those two go first, then 12
// onwards. The video id stays the same, unless the file has to be read again.
void ChunkUploader::resume()
{
    if (!upload_.take) {
        const QUrl take = upload_.fileURL; // a copy: starting anew clears `upload_`
        start(take);
        return;
    }
    // The acknowledged chunks are kept; the others go first, in order, then the rest.
    chunkRetryCount_.clear();
    retryQueue_.clear();
    for (int index = 0; index < nextChunkIndex_; ++index)
        if (chunkProgress_.at(index) == 0)
            retryQueue_.append(index);
    sendNextChunks();
}

// Called at the start, on resume and after each reply that does not end the upload. sendChunk
// raises the active count, which is what ends the loop once the slots are full.
void ChunkUploader::sendNextChunks()
{
    // Failed chunks go first; each one is sent again on its own.
    while (activeUploads_ < maxConcurrentUploads && (!retryQueue_.isEmpty() || nextChunkIndex_ < totalChunks_)) {
        const int index = retryQueue_.isEmpty() ? nextChunkIndex_++ : retryQueue_.takeFirst();
        sendChunk(index);
    }
}

void ChunkUploader::sendChunk(int index)
{
    ++activeUploads_;
    auto attempt = std::make_shared<ChunkAttempt>();
    attempt->index = index;
    attempt->start = qint64(index) * chunkSize;
    // The last chunk is cut at the end of the file, which keeps the body's window inside the
    // mapping.
    attempt->end = std::min(attempt->start + chunkSize, upload_.take->size());
    attempt->generation = generation_;

    // Each send draws a new boundary, including a retry of the same chunk.
    const QByteArray boundary = UuidSource::text(services_.uuids.next()).toUtf8();
    const QByteArray crlf("\r\n");
    QByteArray head;
    head += "--" + boundary + crlf;
    head += "Content-Disposition: form-data; name=\"chunk\"; filename=\"" + upload_.fileName.toUtf8() + "\"" + crlf;
    head += "Content-Type: video/mp4" + crlf + crlf;

    // The form fields come from a hash: their order is not fixed, and the service takes any.
    const QHash<QString, QString> fields{
        {QStringLiteral("videoId"), QString::number(upload_.videoId)},
        {QStringLiteral("chunkIndex"), QString::number(index)},
        {QStringLiteral("totalChunks"), QString::number(totalChunks_)},
        {QStringLiteral("fileName"), percentEncodedFileName(upload_.fileName)},
        {QStringLiteral("videoid"), QString::number(upload_.videoId)},
        {QStringLiteral("accountId"), upload_.accountKey},
    };
    // This line break closes the file part; the boundary of the first form field must begin on a
    // new line.
    QByteArray tail = crlf;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        tail += "--" + boundary + crlf;
        tail += "Content-Disposition: form-data; name=\"" + it.key().toUtf8() + "\"" + crlf + crlf;
        tail += it.value().toUtf8() + crlf;
    }
    tail += "--" + boundary + "--" + crlf;

    QNetworkRequest request(QUrl(services_.account.serviceBaseURL.toString() + QStringLiteral("up/uploadobjectcaptureapp.php")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=") + boundary);
    // A redirect would carry the take and the key elsewhere: it is a failed send.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    auto *body = new ChunkRequestBody(head, upload_.take, attempt->start, attempt->end, tail);
    // The length covers the framing as well as the file window, so it differs from the chunk's own
    // size.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    QNetworkReply *reply = network_->post(request, body);
    // The reply now owns the body, which therefore lasts as long as the request may read from it
    // and is deleted along with it.
    body->setParent(reply);
    inFlight_.insert(reply);

    // The app's request limits, on the scheduler's clock.
    const LimitedReply::Limits limits{maxChunkReplyBytes, body->size()};
    const QPointer<ChunkUploader> self(this);
    LimitedReply::watch(reply, services_.scheduler, limits, [self, attempt](QNetworkReply *reply, LimitedReply::Outcome outcome) {
        if (outcome != LimitedReply::Outcome::finished)
            attempt->abortReason = abortReason(outcome);
        // A reply of a stopped upload says nothing about the current one.
        if (!self || attempt->generation != self->generation_)
            return;
        // Taken out before the reply is judged, because a refusal or final failure calls stop,
        // which aborts whatever is still in this set.
        self->inFlight_.remove(reply);
        self->handleChunkReply(*attempt, reply);
    });
    emit chunkRequestSent(index);
}

ChunkUploader::ChunkOutcome ChunkUploader::judgeChunkReply(const ChunkAttempt &attempt, QNetworkReply *reply, QString &failure)
{
    if (!attempt.abortReason.isEmpty()) {
        failure = attempt.abortReason;
        return ChunkOutcome::failed;
    }
    if (ServiceReplies::isTransportFailure(reply)) {
        failure = reply->errorString();
        return ChunkOutcome::failed;
    }
    // HTTP error statuses are replies too: their text says whether the service refused the
    // take. A server failure is not a refusal, whatever its page says (a proxy's "Internal
    // Server Error"): the send failed, and the take is kept.
    const int status = ServiceReplies::httpStatus(reply);
    const std::optional<QString> text = utf8Text(reply->read(maxChunkReplyBytes));
    if (text) {
        const QString shown = withoutAccountKey(*text);
        services_.console.writeLine(QStringLiteral("Server response: ") + shown);
        emit responseReceived(shown);
        if (status < 500 && isRefusal(*text))
            return ChunkOutcome::refused;
    }
    if (status < 200 || status > 299) {
        failure = QStringLiteral("HTTP status %1").arg(status);
        return ChunkOutcome::failed;
    }
    if (text && isServiceAddress(services_.account.serviceBaseURL, *text))
        emit imageAddressReceived(QUrl(*text, QUrl::StrictMode));
    return ChunkOutcome::delivered;
}

void ChunkUploader::handleChunkReply(const ChunkAttempt &attempt, QNetworkReply *reply)
{
    --activeUploads_;
    QString failure;
    switch (judgeChunkReply(attempt, reply, failure)) {
    case ChunkOutcome::refused:
        finish(Outcome::refused);
        return;
    case ChunkOutcome::failed:
        if (!chunkFailed(attempt.index, failure))
            return; // abandoned: the upload has failed
        break;
    case ChunkOutcome::delivered: {
        chunkProgress_[attempt.index] = attempt.end - attempt.start;
        // Summing the whole list, rather than adding to a running total, keeps a chunk from
        // counting twice. With two full chunks of a 12,000,000-byte file acknowledged, the
        // fraction is 10,485,760 / 12,000,000, about 0.87.
        const qint64 acknowledgedBytes = std::accumulate(chunkProgress_.cbegin(), chunkProgress_.cend(), qint64(0));
        emit acknowledged(double(acknowledgedBytes) / double(upload_.take->size()));
        break;
    }
    }

    // Slots are refilled before the completion test. A chunk just queued for retry is sent here
    // and counted as active, so the test below cannot pass while it is outstanding.
    sendNextChunks();

    // Every chunk delivered: nothing waits, nothing is in flight.
    if (nextChunkIndex_ >= totalChunks_ && retryQueue_.isEmpty() && activeUploads_ == 0) {
        services_.console.writeLine(QStringLiteral("\u2705 Upload complete."));
        emit finished(Outcome::completed);
    }
}

bool ChunkUploader::chunkFailed(int index, const QString &failure)
{
    services_.console.writeLine(QStringLiteral("Chunk %1 failed: %2").arg(index).arg(withoutAccountKey(failure)));
    const int retries = chunkRetryCount_.value(index, 0);
    // The count holds earlier failures: the first and second failures store 1 and 2 and queue the
    // chunk again, and the third makes 2 + 1 reach the limit.
    if (retries + 1 >= maxAttemptsPerChunk) {
        // Without this chunk the service can never build the model.
        services_.console.writeLine(QStringLiteral("Chunk %1 failed after 3 attempts.").arg(index));
        finish(Outcome::failed);
        return false;
    }
    chunkRetryCount_[index] = retries + 1;
    retryQueue_.append(index);
    return true;
}

void ChunkUploader::stop()
{
    // Raised before the aborts, because abort can deliver the reply's end at once, and the
    // callback must already see it as outdated.
    ++generation_;
    // Emptying the member first leaves the loop a set of its own that no callback can change.
    const QSet<QNetworkReply *> running = std::exchange(inFlight_, {});
    // A reply that already ended (its connection dropped, its finish not yet delivered)
    // must not be aborted a second time.
    for (QNetworkReply *reply : running)
        if (reply->isRunning())
            reply->abort();
    // The dropped callbacks never lower this count, so it is cleared here.
    activeUploads_ = 0;
    retryQueue_.clear();
}

// Stopping comes before the signal, so a listener finds no active uploads and may start or resume
// from its handler.
void ChunkUploader::finish(Outcome outcome)
{
    // A refused or failed upload ends here; nothing of it is still in flight.
    stop();
    emit finished(outcome);
}
