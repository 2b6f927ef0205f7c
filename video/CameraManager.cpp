#include "CameraManager.h"

#include "ChunkRequestBody.h"
#include "LimitedReply.h"
#include "ServiceReplies.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringDecoder>

#include <cmath>
#include <numeric>

namespace {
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

int defaultPort(const QUrl &url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}
} // namespace

// One send of one chunk, and what became of its request.
struct CameraManager::ChunkAttempt {
    int index = 0;
    qint64 start = 0;
    qint64 end = 0;
    quint64 generation = 0;
    QString abortReason;   // set when the app ended the request itself
};

CameraManager::CameraManager(std::unique_ptr<CameraSession> session, Services services, QObject *parent)
    : QObject(parent), services_(std::move(services)), session_(std::move(session))
{
    if (!services_.network)
        ownUploadSession_ = std::make_unique<QNetworkAccessManager>();
    uploadSession_ = services_.network ? services_.network : ownUploadSession_.get();
}

CameraManager::~CameraManager()
{
    endUpload();
}

// Recording ------------------------------------------------------------------------

void CameraManager::requestCameraAccess(std::function<void(bool granted)> completion)
{
    QPointer<CameraManager> self(this);
    sessionQueue_.async([this, self, completion = std::move(completion)] {
        session_->requestAccess([this, self, completion](bool granted) {
            // The platform's answer thread: the session is set up right here.
            if (granted) {
                configureSession();
                session_->startRunning();
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, completion, granted] {
                    if (self && completion)
                        completion(granted);
                },
                Qt::QueuedConnection);
        });
    });
}

void CameraManager::configureSession()
{
    CameraSession &session = *session_;
    session.beginConfiguration();
    session.removeAllInputsAndOutputs();
    videoOutput_ = false;
    if (session.hasBackWideAngleCamera() && session.createDeviceInput() && session.canAddInput()
        && session.canAddMovieOutput()) {
        session.addInputAndMovieOutput();
        videoOutput_ = true;
        session.setMovieOrientationPortrait();
    }
    // Committed on every path; a failed set-up is a session without output.
    session.commitConfiguration();
}

void CameraManager::toggleRecording()
{
    if (!videoOutput_)
        return;
    if (isRecording_) {
        setIsFinishingTake(true);
        session_->stopRecording();
    } else {
        const QString name = QStringLiteral("video_%1.mov").arg(UuidSource::text(services_.uuids.next()));
        outputURL_ = QUrl::fromLocalFile(QDir(services_.temporaryDirectory).filePath(name));
        wasCancelled_ = false;
        postRecordingAlertAnswered_ = false;
        QPointer<CameraManager> self(this);
        Console *console = &services_.console;
        session_->startRecording(outputURL_.toLocalFile(), [self, console](const QString &path, const std::optional<QString> &error) {
            if (error)
                console->writeLine(QStringLiteral("Recording error: ") + *error);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, path, error] {
                    if (self)
                        self->didFinishRecording(path, error);
                },
                Qt::QueuedConnection);
        });
    }
    setIsRecording(!isRecording_);
}

void CameraManager::didFinishRecording(const QString &filePath, const std::optional<QString> &error)
{
    // Published last, so whoever waits for the take sees its outcome already in place.
    const auto finished = qScopeGuard([this] { setIsFinishingTake(false); });
    if (error)
        return; // the take is lost; reported where it failed
    if (wasCancelled_) {
        setRecordedVideoURL(QUrl());
        setShowPostRecordingAlert(false);
    } else {
        // A new accepted take: the earlier take's upload and result are not this one's.
        resetUpload();
        setRecordedVideoURL(QUrl::fromLocalFile(filePath));
        // The screen raises the alert as the take stops; once answered it stays down.
        setShowPostRecordingAlert(!postRecordingAlertAnswered_);
    }
}

void CameraManager::stopSession()
{
    sessionQueue_.async([this] {
        if (session_->isRunning())
            session_->stopRunning();
    });
}

void CameraManager::discardRecording()
{
    if (!recordedVideoURL_.isEmpty()) {
        QFile::remove(recordedVideoURL_.toLocalFile());
        setRecordedVideoURL(QUrl());
    }
    wasCancelled_ = true;
}

// Upload ---------------------------------------------------------------------------

QString CameraManager::percentEncodedFileName(const QString &fileName)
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

bool CameraManager::isServiceAddress(const QUrl &serviceBaseURL, const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || text.contains(QRegularExpression(QStringLiteral("\\s"))))
        return false;
    return url.scheme() == serviceBaseURL.scheme() && url.host() == serviceBaseURL.host()
        && defaultPort(url) == defaultPort(serviceBaseURL) && url.userInfo().isEmpty()
        && url.path().startsWith(serviceBaseURL.path());
}

QString CameraManager::withoutAccountKey(QString text) const
{
    return ServiceReplies::withoutSecrets(std::move(text), {upload_.accountKey});
}

void CameraManager::resetUpload()
{
    isUploadStarted_ = false;
    endUpload();
    modelingTimer_.reset();
    chunkRetryCount_.clear();
    retryQueue_.clear();
    totalChunks_ = 0;
    nextChunkIndex_ = 0;
    chunkProgress_.clear();
    upload_ = Upload{};
    setUploadProgress(0.0);
    setUploadCompleted(false);
    if (uploadResponseText_) {
        uploadResponseText_.reset();
        emit uploadResponseTextChanged();
    }
    setImageURL(QUrl());
    setIsModelingInProgress(false);
    setShowNoSlotAvailableAlert(false);
    setShowUploadFailedAlert(false);
    setCurrentModelingStep(ModelingStep::preProcessing);
    setEstimatedTimeRemainingText(QStringLiteral("03:00"));
}

void CameraManager::startUpload(const QUrl &fileURL)
{
    // Whatever an earlier upload still has in flight, or ended in, belongs to it, not to this one.
    resetUpload();
    isUploadStarted_ = true;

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
    upload_ = std::move(upload);
    if (!upload_.take) {
        services_.console.writeLine(QStringLiteral("Failed to read video data."));
        failUpload();
        return;
    }

    totalChunks_ = int(std::ceil(double(upload_.take->size()) / double(chunkSize)));
    chunkProgress_ = QList<qint64>(totalChunks_, 0);
    uploadNextChunk();
}

void CameraManager::retryUpload()
{
    if (!showUploadFailedAlert_ || upload_.fileURL.isEmpty())
        return;
    if (!upload_.take) {
        const QUrl take = upload_.fileURL; // a copy: starting anew clears `upload_`
        startUpload(take);
        return;
    }
    setShowUploadFailedAlert(false);
    // The acknowledged chunks are kept; the others go first, in order, then the rest.
    chunkRetryCount_.clear();
    retryQueue_.clear();
    for (int index = 0; index < nextChunkIndex_; ++index)
        if (chunkProgress_.at(index) == 0)
            retryQueue_.append(index);
    uploadNextChunk();
}

void CameraManager::uploadNextChunk()
{
    // Failed chunks go first; each one is sent again on its own.
    while (activeUploads_ < maxConcurrentUploads && (!retryQueue_.isEmpty() || nextChunkIndex_ < totalChunks_)) {
        const int index = retryQueue_.isEmpty() ? nextChunkIndex_++ : retryQueue_.takeFirst();
        sendChunk(index);
    }
}

void CameraManager::sendChunk(int index)
{
    ++activeUploads_;
    auto attempt = std::make_shared<ChunkAttempt>();
    attempt->index = index;
    attempt->start = qint64(index) * chunkSize;
    attempt->end = std::min(attempt->start + chunkSize, upload_.take->size());
    attempt->generation = uploadGeneration_;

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
    request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    QNetworkReply *reply = uploadSession_->post(request, body);
    body->setParent(reply);
    inFlight_.insert(reply);

    // The app's request limits, on the scheduler's clock.
    const LimitedReply::Limits limits{maxChunkReplyBytes, body->size()};
    const QPointer<CameraManager> self(this);
    LimitedReply::watch(reply, services_.scheduler, limits, [self, attempt](QNetworkReply *reply, LimitedReply::Outcome outcome) {
        if (outcome != LimitedReply::Outcome::finished)
            attempt->abortReason = abortReason(outcome);
        // A reply of an ended upload says nothing about the current one.
        if (!self || attempt->generation != self->uploadGeneration_)
            return;
        self->inFlight_.remove(reply);
        self->handleChunkReply(*attempt, reply);
    });
    emit chunkRequestSent(index);
}

CameraManager::ChunkOutcome CameraManager::judgeChunkReply(const ChunkAttempt &attempt, QNetworkReply *reply, QString &failure)
{
    if (!attempt.abortReason.isEmpty()) {
        failure = attempt.abortReason;
        return ChunkOutcome::failed;
    }
    if (ServiceReplies::isTransportFailure(reply)) {
        failure = reply->errorString();
        return ChunkOutcome::failed;
    }
    // HTTP error statuses are replies too: their text says whether the service refused the take.
    const std::optional<QString> text = utf8Text(reply->read(maxChunkReplyBytes));
    if (text) {
        const QString shown = withoutAccountKey(*text);
        services_.console.writeLine(QStringLiteral("Server response: ") + shown);
        setUploadResponseText(shown);
        if (isRefusal(*text))
            return ChunkOutcome::refused;
    }
    const int status = ServiceReplies::httpStatus(reply);
    if (status < 200 || status > 299) {
        failure = QStringLiteral("HTTP status %1").arg(status);
        return ChunkOutcome::failed;
    }
    if (text && isServiceAddress(services_.account.serviceBaseURL, *text))
        setImageURL(QUrl(*text, QUrl::StrictMode));
    return ChunkOutcome::delivered;
}

void CameraManager::handleChunkReply(const ChunkAttempt &attempt, QNetworkReply *reply)
{
    --activeUploads_;
    QString failure;
    switch (judgeChunkReply(attempt, reply, failure)) {
    case ChunkOutcome::refused:
        // The service will not build this take: the upload ends here.
        endUpload();
        setShowNoSlotAvailableAlert(true);
        setIsModelingInProgress(false);
        return;
    case ChunkOutcome::failed:
        if (!chunkFailed(attempt.index, failure))
            return; // abandoned: the upload has failed
        break;
    case ChunkOutcome::delivered: {
        chunkProgress_[attempt.index] = attempt.end - attempt.start;
        const qint64 acknowledged = std::accumulate(chunkProgress_.cbegin(), chunkProgress_.cend(), qint64(0));
        setUploadProgress(double(acknowledged) / double(upload_.take->size()) * 0.3);
        break;
    }
    }

    uploadNextChunk();

    // Every chunk delivered: nothing waits, nothing is in flight.
    if (nextChunkIndex_ >= totalChunks_ && retryQueue_.isEmpty() && activeUploads_ == 0) {
        services_.console.writeLine(QStringLiteral("\u2705 Upload complete."));
        setUploadCompleted(true);
        startModelingProgress();
    }
}

bool CameraManager::chunkFailed(int index, const QString &failure)
{
    services_.console.writeLine(QStringLiteral("Chunk %1 failed: %2").arg(index).arg(withoutAccountKey(failure)));
    const int retries = chunkRetryCount_.value(index, 0);
    if (retries + 1 >= maxAttemptsPerChunk) {
        // Without this chunk the service can never build the model.
        services_.console.writeLine(QStringLiteral("Chunk %1 failed after 3 attempts.").arg(index));
        failUpload();
        return false;
    }
    chunkRetryCount_[index] = retries + 1;
    retryQueue_.append(index);
    return true;
}

void CameraManager::endUpload()
{
    ++uploadGeneration_;
    const QSet<QNetworkReply *> running = std::exchange(inFlight_, {});
    // A reply that already ended (its connection dropped, its finish not yet delivered)
    // must not be aborted a second time.
    for (QNetworkReply *reply : running)
        if (reply->isRunning())
            reply->abort();
    activeUploads_ = 0;
    retryQueue_.clear();
}

void CameraManager::failUpload()
{
    endUpload();
    setIsModelingInProgress(false);
    setShowUploadFailedAlert(true);
}

void CameraManager::startModelingProgress()
{
    setIsModelingInProgress(true);
    setUploadProgress(0.3);
    setCurrentModelingStep(ModelingStep::preProcessing);

    auto elapsed = std::make_shared<int>(0);
    auto lastStep = std::make_shared<int>(0);
    const QList<ModelingStep> steps = Modeling::allCases();

    modelingTimer_.reset();
    modelingTimer_ = services_.scheduler.repeating(std::chrono::seconds(1), [this, elapsed, lastStep, steps] {
        *elapsed += 1;
        const int step = *elapsed / 20;
        if (step != *lastStep && step < steps.size()) {
            *lastStep = step;
            setCurrentModelingStep(steps.at(step));
            const int remaining = 120 - *elapsed;
            setEstimatedTimeRemainingText(QString::asprintf("%02d:%02d", remaining / 60, remaining % 60));
        }
        const double fraction = std::min(*elapsed / 120.0, 1.0);
        setUploadProgress(0.3 + 0.7 * fraction);
        if (fraction >= 1) {
            setIsModelingInProgress(false);
            modelingTimer_->cancel();
        }
    });
}

// Published fields ------------------------------------------------------------------

#define ELOMIR_SETTER(name, type, member, signal) \
    void CameraManager::name(type value)             \
    {                                                \
        if (member == value)                         \
            return;                                  \
        member = value;                              \
        emit signal();                               \
    }

ELOMIR_SETTER(setIsRecording, bool, isRecording_, isRecordingChanged)
ELOMIR_SETTER(setRecordedVideoURL, const QUrl &, recordedVideoURL_, recordedVideoURLChanged)
ELOMIR_SETTER(setIsFinishingTake, bool, isFinishingTake_, isFinishingTakeChanged)
ELOMIR_SETTER(setUploadProgress, double, uploadProgress_, uploadProgressChanged)
ELOMIR_SETTER(setUploadCompleted, bool, uploadCompleted_, uploadCompletedChanged)
ELOMIR_SETTER(setImageURL, const QUrl &, imageURL_, imageURLChanged)
ELOMIR_SETTER(setIsModelingInProgress, bool, isModelingInProgress_, isModelingInProgressChanged)
ELOMIR_SETTER(setShowNoSlotAvailableAlert, bool, showNoSlotAvailableAlert_, showNoSlotAvailableAlertChanged)
ELOMIR_SETTER(setShowUploadFailedAlert, bool, showUploadFailedAlert_, showUploadFailedAlertChanged)
ELOMIR_SETTER(setCurrentModelingStep, ModelingStep, currentModelingStep_, currentModelingStepChanged)

#undef ELOMIR_SETTER

void CameraManager::setShowPostRecordingAlert(bool show)
{
    if (showPostRecordingAlert_ == show)
        return;
    // Taken down while the take may still be being finished: it has been answered.
    if (!show)
        postRecordingAlertAnswered_ = true;
    showPostRecordingAlert_ = show;
    emit showPostRecordingAlertChanged();
}

void CameraManager::setUploadResponseText(const QString &text)
{
    if (uploadResponseText_ == text)
        return;
    uploadResponseText_ = text;
    emit uploadResponseTextChanged();
}

void CameraManager::setEstimatedTimeRemainingText(const QString &text)
{
    if (estimatedTimeRemainingText_ == text)
        return;
    estimatedTimeRemainingText_ = text;
    emit estimatedTimeRemainingTextChanged();
}
