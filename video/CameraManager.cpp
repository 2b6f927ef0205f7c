#include "CameraManager.h"

#include "ChunkRequestBody.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>
#include <numeric>

namespace {
constexpr auto requestTimeout = std::chrono::seconds(60);
constexpr auto resourceTimeout = std::chrono::seconds(300);

// Replies whose HTTP status says 4xx or 5xx still carry the service's text: only a
// failure to get a whole reply (network, proxy or protocol) counts as a transport error.
} // namespace

bool CameraManager::isTransportError(const QNetworkReply *reply)
{
    const int code = reply->error();
    if (code == QNetworkReply::NoError)
        return false;
    const bool httpStatus = (code >= 201 && code <= 299 && code != QNetworkReply::ContentReSendError) || (code >= 401 && code <= 499);
    return !httpStatus;
}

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
} // namespace

CameraManager::CameraManager(std::unique_ptr<CameraSession> session, Services services, QObject *parent)
    : QObject(parent), services_(std::move(services)), session_(std::move(session))
{
    // The session's own idle time-out; the whole-request limit runs on the scheduler.
    uploadSession_.setTransferTimeout(int(std::chrono::milliseconds(requestTimeout).count()));
}

CameraManager::~CameraManager() = default;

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
        session_->stopRecording();
    } else {
        const QString name = QStringLiteral("video_%1.mov").arg(UuidSource::text(services_.uuids.next()));
        outputURL_ = QUrl::fromLocalFile(QDir(services_.temporaryDirectory).filePath(name));
        wasCancelled_ = false;
        QPointer<CameraManager> self(this);
        Console *console = &services_.console;
        session_->startRecording(outputURL_.toLocalFile(), [self, console](const QString &path, const std::optional<QString> &error) {
            if (error) {
                console->writeLine(QStringLiteral("Recording error: ") + *error);
                return;
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, path] {
                    if (self)
                        self->didFinishRecording(path, std::nullopt);
                },
                Qt::QueuedConnection);
        });
    }
    setIsRecording(!isRecording_);
}

void CameraManager::didFinishRecording(const QString &filePath, const std::optional<QString> &)
{
    if (wasCancelled_) {
        setRecordedVideoURL(QUrl());
        setShowPostRecordingAlert(false);
    } else {
        setRecordedVideoURL(QUrl::fromLocalFile(filePath));
        setShowPostRecordingAlert(true);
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

void CameraManager::startUpload(const QUrl &fileURL)
{
    Upload upload;
    upload.videoId = services_.scheduler.now().toSecsSinceEpoch();
    const QString stored = services_.account.storedAPIKey ? services_.account.storedAPIKey() : QString();
    upload.accountKey = stored.isEmpty() ? services_.account.defaultServiceAPIKey : stored;
    upload.fileName = QFileInfo(fileURL.toLocalFile()).fileName();

    upload.take = MappedTake::open(fileURL.toLocalFile());
    if (!upload.take) {
        services_.console.writeLine(QStringLiteral("Failed to read video data."));
        return;
    }
    upload_ = std::move(upload);

    totalChunks_ = int(std::ceil(double(upload_.take->size()) / 5242880.0));
    chunkProgress_ = QList<qint64>(totalChunks_, 0);

    setUploadProgress(0.0);
    setUploadCompleted(false);
    activeUploads_ = 0;
    nextChunkIndex_ = 0;

    for (int i = 0; i < maxConcurrentUploads; ++i)
        uploadNextChunk(chunkSize);
}

void CameraManager::uploadNextChunk(qint64 size)
{
    if (nextChunkIndex_ >= totalChunks_ || activeUploads_ >= maxConcurrentUploads)
        return;
    const int index = nextChunkIndex_;
    ++nextChunkIndex_;
    ++activeUploads_;

    const qint64 fileSize = upload_.take->size();
    const qint64 start = qint64(index) * size;
    const qint64 end = std::min(start + size, fileSize);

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
    request.setTransferTimeout(int(std::chrono::milliseconds(requestTimeout).count()));
    auto *body = new ChunkRequestBody(head, upload_.take, start, end, tail);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    QNetworkReply *reply = uploadSession_.post(request, body);
    body->setParent(reply);

    auto limit = std::make_shared<TimerHandle>(services_.scheduler.singleShot(resourceTimeout, [reply = QPointer<QNetworkReply>(reply)] {
        if (reply && reply->isRunning())
            reply->abort();
    }));
    connect(reply, &QNetworkReply::finished, this, [this, index, start, end, reply, limit] {
        limit->reset();
        reply->deleteLater();
        handleChunkReply(index, start, end, reply);
    });
    emit chunkRequestSent(index);

    if (activeUploads_ < maxConcurrentUploads)
        uploadNextChunk(size);
}

void CameraManager::handleChunkReply(int index, qint64 start, qint64 end, QNetworkReply *reply)
{
    --activeUploads_;

    bool counted = true;
    if (isTransportError(reply)) {
        counted = false;
        services_.console.writeLine(QStringLiteral("Chunk %1 failed: %2").arg(index).arg(reply->errorString()));
        const int retries = chunkRetryCount_.value(index, 0);
        if (retries >= 2) {
            services_.console.writeLine(QStringLiteral("Chunk %1 failed after 3 attempts.").arg(index));
        } else {
            chunkRetryCount_[index] = retries + 1;
            // Every chunk from this one on goes again, delivered or not.
            nextChunkIndex_ = std::min(nextChunkIndex_, index);
        }
    } else {
        if (const auto text = utf8Text(reply->readAll())) {
            services_.console.writeLine(QStringLiteral("Server response: ") + *text);
            setUploadResponseText(*text);
            if (text->contains(QLatin1String("No slot available")) || text->contains(QLatin1String("Error"))) {
                setShowNoSlotAvailableAlert(true);
                setIsModelingInProgress(false);
                return;
            }
            QString origin = services_.account.serviceBaseURL.toString();
            if (origin.endsWith(QLatin1Char('/')))
                origin.chop(1);
            if (text->startsWith(origin)) {
                const QUrl url(*text, QUrl::StrictMode);
                setImageURL(url.isValid() && !text->contains(QRegularExpression(QStringLiteral("\\s"))) ? url : QUrl());
            }
        }
    }

    if (counted) {
        chunkProgress_[index] = end - start;
        const qint64 acknowledged = std::accumulate(chunkProgress_.cbegin(), chunkProgress_.cend(), qint64(0));
        setUploadProgress(double(acknowledged) / double(upload_.take->size()) * 0.3);
    }

    if (nextChunkIndex_ < totalChunks_)
        uploadNextChunk(chunkSize);

    if (nextChunkIndex_ >= totalChunks_ && activeUploads_ == 0) {
        services_.console.writeLine(QStringLiteral("\u2705 Upload complete."));
        setUploadCompleted(true);
        startModelingProgress();
    }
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
ELOMIR_SETTER(setShowPostRecordingAlert, bool, showPostRecordingAlert_, showPostRecordingAlertChanged)
ELOMIR_SETTER(setRecordedVideoURL, const QUrl &, recordedVideoURL_, recordedVideoURLChanged)
ELOMIR_SETTER(setUploadProgress, double, uploadProgress_, uploadProgressChanged)
ELOMIR_SETTER(setUploadCompleted, bool, uploadCompleted_, uploadCompletedChanged)
ELOMIR_SETTER(setImageURL, const QUrl &, imageURL_, imageURLChanged)
ELOMIR_SETTER(setIsModelingInProgress, bool, isModelingInProgress_, isModelingInProgressChanged)
ELOMIR_SETTER(setShowNoSlotAvailableAlert, bool, showNoSlotAvailableAlert_, showNoSlotAvailableAlertChanged)
ELOMIR_SETTER(setCurrentModelingStep, ModelingStep, currentModelingStep_, currentModelingStepChanged)

#undef ELOMIR_SETTER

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
