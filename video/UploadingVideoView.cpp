#include "UploadingVideoView.h"

#include "ActivityViewController.h"
#include "Device.h"
#include "ServiceReplies.h"
#include "VideoCaptureView.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QSaveFile>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <cmath>

namespace {
const QString arSuffix = QStringLiteral("/ar?default=1&size=1000");
}

UploadingVideoView::UploadingVideoView(CameraManager &cameraManager, const VideoScreenEnvironment &environment, QObject *parent)
    : QObject(parent),
      cameraManager_(cameraManager),
      device_(environment.device),
      scheduler_(environment.scheduler),
      console_(environment.console),
      client_(environment.client),
      documentsFolder_(environment.documentsFolder),
      webEnvironment_(environment.webPages),
      accountAPIKey_(environment.client.storedAPIKey())
{
    for (auto signal : {&CameraManager::uploadProgressChanged, &CameraManager::isModelingInProgressChanged,
                        &CameraManager::currentModelingStepChanged, &CameraManager::estimatedTimeRemainingTextChanged,
                        &CameraManager::imageURLChanged})
        connect(&cameraManager_, signal, this, &UploadingVideoView::displayChanged);
    connect(&cameraManager_, &CameraManager::showNoSlotAvailableAlertChanged, this, &UploadingVideoView::noSlotAlertChanged);
    connect(&cameraManager_, &CameraManager::showUploadFailedAlertChanged, this, &UploadingVideoView::uploadFailedAlertChanged);
    // The take's file may still be being finished when the sheet comes up.
    connect(&cameraManager_, &CameraManager::recordedVideoURLChanged, this, [this] {
        if (isShown_)
            startUploadIfTakeIsReady();
    });
}

UploadingVideoView::~UploadingVideoView() = default;

// Screen events ---------------------------------------------------------------------

void UploadingVideoView::appear()
{
    isShown_ = true;
    device_.setIdleTimerDisabled(true);
    startUploadIfTakeIsReady();
}

void UploadingVideoView::startUploadIfTakeIsReady()
{
    const QUrl take = cameraManager_.recordedVideoURL();
    if (!take.isEmpty() && !uploadStarted_ && cameraManager_.uploadProgress() == 0 && !cameraManager_.uploadCompleted()) {
        uploadStarted_ = true;
        cameraManager_.startUpload(take);
    }
}

void UploadingVideoView::disappear()
{
    isShown_ = false;
    device_.setIdleTimerDisabled(false);
}

void UploadingVideoView::noSlotAlertChanged()
{
    if (!cameraManager_.showNoSlotAvailableAlert())
        return;
    setActiveAlert(AlertType{AlertType::Kind::errorAPI, {}});
    cameraManager_.discardRecording();
}

void UploadingVideoView::uploadFailedAlertChanged()
{
    // As a refusal: the user is told, and the take that cannot be sent goes.
    if (!cameraManager_.showUploadFailedAlert())
        return;
    setActiveAlert(AlertType{AlertType::Kind::uploadFailed, {}});
    cameraManager_.discardRecording();
}

// Display ---------------------------------------------------------------------------

QString UploadingVideoView::topButtonTitle() const
{
    return cameraManager_.uploadProgress() < 1 ? QStringLiteral("Cancel") : QStringLiteral("Reset");
}

UploadingVideoView::Body UploadingVideoView::body() const
{
    if (cameraManager_.uploadProgress() < 1)
        return Body::progress;
    return cameraManager_.imageURL().isEmpty() ? Body::empty : Body::result;
}

QString UploadingVideoView::statusText() const
{
    return cameraManager_.isModelingInProgress() ? QStringLiteral("3D Modeling\u2026") : QStringLiteral("Uploading Video\u2026");
}

double UploadingVideoView::progressBarValue() const
{
    return std::max(cameraManager_.uploadProgress(), 0.001);
}

QString UploadingVideoView::stepText() const
{
    return cameraManager_.isModelingInProgress() ? cameraManager_.modelingStepText() : QStringLiteral("Uploading\u2026");
}

QString UploadingVideoView::percentText() const
{
    const double progress = cameraManager_.uploadProgress() == 0 ? 0.01 : cameraManager_.uploadProgress();
    return QStringLiteral("%1%").arg(std::lround(progress * 100.0));
}

QString UploadingVideoView::remainingTimeText() const
{
    const auto remaining = cameraManager_.estimatedTimeRemainingText();
    if (!remaining)
        return {};
    return QStringLiteral("Keep app running while processing. Estimated time remaining: ") + *remaining;
}

QString UploadingVideoView::generatedMessage() const
{
    return client_.storedAPIKey().isEmpty()
        ? QStringLiteral("Your Elomir has been successfully generated. Tap it to access customization options.")
        : QStringLiteral("Your Elomir has been successfully generated and added to your Elomir dashboard. Tap it to access customization options.");
}

QString UploadingVideoView::saveOnElomirMenuTitle() const
{
    return client_.storedAPIKey().isEmpty() ? QStringLiteral("Save on Elomir") : QStringLiteral("Edit your API key");
}

QString UploadingVideoView::accountAPIKey() const
{
    return accountAPIKey_;
}

void UploadingVideoView::setAccountAPIKey(const QString &key)
{
    // Every edit goes straight through to the stored key; the field keeps what was typed
    // even when the secure store cannot keep it.
    if (key == accountAPIKey_)
        return;
    accountAPIKey_ = key;
    const CredentialStore::Result stored = client_.setStoredAPIKey(key);
    accountKeyNotKept_ = stored.ok ? QString() : stored.error;
    emit accountAPIKeyChanged();
    emit storedAPIKeyChanged();
}

QString UploadingVideoView::accountKeyPlaceholder() const
{
    return QStringLiteral("API key (obtain one at %1)").arg(QUrl(client_.serviceBaseURL()).host());
}

std::optional<QUrl> UploadingVideoView::viewInARURL() const
{
    QString text = cameraManager_.imageURL().toString();
    const qsizetype at = text.indexOf(arSuffix);
    if (at >= 0)
        text.remove(at, arSuffix.size());
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

QVariantList UploadingVideoView::contextMenuItems() const
{
    const bool hasKey = !client_.storedAPIKey().isEmpty();
    auto item = [](const QString &title, const QString &symbol) {
        return QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("symbol"), symbol}};
    };
    return {item(QStringLiteral("Save in Photos"), QStringLiteral("square.and.arrow.down")),
            hasKey ? item(QStringLiteral("Edit your API key"), QStringLiteral("square.and.arrow.down"))
                   : item(QStringLiteral("Save on Elomir"), QStringLiteral("cloud")),
            item(QStringLiteral("Scale 3D model"), QStringLiteral("cube")),
            item(QStringLiteral("Banner Customisation"), QStringLiteral("megaphone")),
            item(QStringLiteral("Design Customisation"), QStringLiteral("gear")),
            item(QStringLiteral("Share it"), QStringLiteral("square.and.arrow.up"))};
}

QString UploadingVideoView::alertTitle() const
{
    if (!activeAlert_)
        return {};
    return activeAlert_->kind == AlertType::Kind::elomir ? QStringLiteral("Elomir") : QStringLiteral("Error");
}

QString UploadingVideoView::alertMessage() const
{
    if (!activeAlert_)
        return {};
    if (activeAlert_->kind == AlertType::Kind::elomir)
        return activeAlert_->text;
    if (activeAlert_->kind == AlertType::Kind::uploadFailed)
        return QStringLiteral("The upload of your video failed, so no 3D model can be made from it. Please check your "
                              "connection and record the object again.");
    return QStringLiteral("Please check the API key you entered and try again. If the error persists, please contact "
                          "Elomir support. We apologise for the inconvenience.");
}

// Controls --------------------------------------------------------------------------

void UploadingVideoView::dismiss()
{
    emit dismissRequested();
}

void UploadingVideoView::topButtonTapped()
{
    // Requests already sent go on; only the take is dropped.
    cameraManager_.discardRecording();
    dismiss();
}

void UploadingVideoView::viewInARTapped()
{
    if (const auto url = viewInARURL())
        device_.openUrl(*url);
}

void UploadingVideoView::alertOKTapped()
{
    const bool closeSheet = activeAlert_ && activeAlert_->kind != AlertType::Kind::elomir;
    setActiveAlert(std::nullopt);
    if (closeSheet)
        dismiss();
}

void UploadingVideoView::saveOnElomirMenuTapped()
{
    setIsTextFieldVisible(!isTextFieldVisible_);
}

void UploadingVideoView::openPage(int page)
{
    const QString identifier = client_.codeIdentifier(cameraManager_.imageURL().toString());
    const auto url = client_.customisationPageURL(static_cast<CustomisationPage>(page), identifier);
    if (!url || !url->isValid())
        return;
    webViewModel_.setUrl(*url);
    setIsWebViewPresented(true);
}

void UploadingVideoView::shareTapped()
{
    setIsSharing(true);
    if (loadedImage_)
        ActivityViewController{QVariantList{QVariant::fromValue(*loadedImage_)}, std::nullopt}.present(device_);
}

void UploadingVideoView::shareSheetClosed()
{
    setIsSharing(false);
}

void UploadingVideoView::saveInPhotosTapped()
{
    if (!loadedImage_)
        return;
    QPointer<UploadingVideoView> self(this);
    imageSaver_.completion = [self](bool success, std::optional<QString> error) {
        if (!self)
            return;
        if (success)
            self->setActiveAlert(AlertType{AlertType::Kind::elomir, QStringLiteral("Your Elomir has been saved successfully in your Photos library.")});
        else
            self->setActiveAlert(AlertType{AlertType::Kind::elomir, error.value_or(QStringLiteral("Unknown error"))});
    };
    imageSaver_.save(device_, *loadedImage_);
}

void UploadingVideoView::saveOnElomirTapped()
{
    const QString key = accountAPIKey_;
    if (!PublishingServiceClient::isValidAPIKey(key)) {
        client_.setStoredAPIKey(QString());
        accountAPIKey_.clear();
        accountKeyNotKept_.clear();
        emit accountAPIKeyChanged();
        emit storedAPIKeyChanged();
        setActiveAlert(AlertType{AlertType::Kind::elomir,
                                 QStringLiteral("API key unknown. You need a valid API key to save to your Elomir account.")});
        return;
    }
    // Without a secure store the key is not kept; the user is told with the outcome.
    const QString notKept = accountKeyNotKept_.isEmpty()
        ? QString()
        : QStringLiteral("\n\nThe API key could not be kept on this device: ") + accountKeyNotKept_;
    const QString identifier = client_.codeIdentifier(cameraManager_.imageURL().toString());
    QPointer<UploadingVideoView> self(this);
    Console *console = &console_;
    client_.saveToAccount(key, identifier, [self, console, key, notKept](SaveToAccountResult result) {
        if (!self)
            return;
        auto tell = [&](const QString &text) { self->setActiveAlert(AlertType{AlertType::Kind::elomir, text + notKept}); };
        using Kind = SaveToAccountResult::Kind;
        switch (result.kind) {
        case Kind::transportFailure:
            tell(QStringLiteral("Error: ") + ServiceReplies::withoutSecrets(result.errorText, {key}));
            break;
        case Kind::serverFailure:
            tell(QStringLiteral("Server error"));
            break;
        case Kind::noResult:
            break;
        case Kind::saved:
            console->writeLine(QStringLiteral("API Response: ") + ServiceReplies::withoutSecrets(result.body, {key}));
            tell(QStringLiteral("Elomir successfully saved on your account."));
            break;
        case Kind::rejected:
            console->writeLine(QStringLiteral("API Response: ") + ServiceReplies::withoutSecrets(result.body, {key}));
            tell(QStringLiteral("Failed, please retry."));
            break;
        }
    });
}

// Image loading and the image file ------------------------------------------------

void UploadingVideoView::fetchCodeImage(std::function<void(FetchedImage)> completion)
{
    const QUrl url = cameraManager_.imageURL();
    QNetworkRequest request(url);
    // The image lives on the service; a redirect elsewhere is not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply *reply = sharedSession_.get(request);
    const QUrl base(client_.serviceBaseURL());
    connect(reply, &QNetworkReply::redirected, reply, [reply, base](const QUrl &target) {
        if (CameraManager::isServiceAddress(base, reply->url().resolved(target).toString()))
            emit reply->redirectAllowed();
        else
            reply->abort();
    });
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64 total) {
        if (received > maxCodeImageBytes || total > maxCodeImageBytes) {
            *tooLarge = true;
            reply->abort();
        }
    });
    auto duration = std::make_shared<TimerHandle>(scheduler_.singleShot(requestDuration, [reply = QPointer<QNetworkReply>(reply)] {
        if (reply && reply->isRunning())
            reply->abort();
    }));
    connect(reply, &QNetworkReply::finished, this, [reply, tooLarge, duration, completion] {
        duration->reset();
        reply->deleteLater();
        FetchedImage fetched;
        if (*tooLarge) {
            fetched.kind = FetchedImage::Kind::notAnImage;
            fetched.error = QStringLiteral("the image is larger than %1 bytes").arg(maxCodeImageBytes);
        } else if (ServiceReplies::isTransportFailure(reply)) {
            fetched.kind = FetchedImage::Kind::transportError;
            fetched.error = reply->errorString();
        } else {
            QByteArray data = reply->readAll();
            QBuffer buffer(&data);
            QImageReader reader(&buffer);
            const QSize size = reader.size();
            if (data.isEmpty()) {
                fetched.kind = FetchedImage::Kind::noData;
            } else if (!size.isValid() || size.width() > maxCodeImageSide || size.height() > maxCodeImageSide
                       || !reader.read(&fetched.image)) {
                fetched.kind = FetchedImage::Kind::notAnImage;
                fetched.error = QStringLiteral("the reply is not an image of at most %1 pixels a side").arg(maxCodeImageSide);
            } else {
                fetched.kind = FetchedImage::Kind::image;
            }
        }
        completion(std::move(fetched));
    });
}

void UploadingVideoView::codeImageAppeared()
{
    if (cameraManager_.imageURL().isEmpty())
        return;
    QPointer<UploadingVideoView> self(this);
    fetchCodeImage([self](FetchedImage fetched) {
        if (!self)
            return;
        if (fetched.kind == FetchedImage::Kind::transportError) {
            self->console_.writeLine(QStringLiteral("Failed to load image: ") + fetched.error);
        } else if (fetched.kind == FetchedImage::Kind::image) {
            self->loadedImage_ = fetched.image;
            emit self->loadedImageChanged();
        }
    });
}

QString UploadingVideoView::fileNameForSavedImage(const QDateTime &localTime)
{
    return QStringLiteral("Elomir-") + localTime.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".jpg");
}

void UploadingVideoView::resultViewAppeared()
{
    const QString fileName = fileNameForSavedImage(scheduler_.now().toLocalTime());
    QPointer<UploadingVideoView> self(this);
    fetchCodeImage([self, fileName](FetchedImage fetched) {
        if (!self)
            return;
        switch (fetched.kind) {
        case FetchedImage::Kind::transportError:
        case FetchedImage::Kind::notAnImage:
            self->console_.writeLine(QStringLiteral("Download error: ") + fetched.error);
            break;
        case FetchedImage::Kind::noData:
            self->console_.writeLine(QStringLiteral("No data downloaded"));
            break;
        case FetchedImage::Kind::image:
            // The take was dropped while the image downloaded: the sheet goes, nothing is kept.
            if (self->cameraManager_.recordedVideoURL().isEmpty())
                self->dismiss();
            else
                self->saveImageFile(fetched.image, fileName);
            break;
        }
        emit self->imageFileSaveFinished();
    });
}

void UploadingVideoView::saveImageFile(const QImage &image, const QString &fileName)
{
    const QString folder = documentsFolder_;
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        console_.writeLine(QStringLiteral("File saving error: ") + QStringLiteral("The documents folder is not available."));
        return;
    }
    // Only the decoded picture is written, encoded afresh: never the bytes as they came.
    const QString path = QDir(folder).filePath(fileName);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "JPG", 95) || !file.commit()) {
        console_.writeLine(QStringLiteral("File saving error: ") + file.errorString());
        return;
    }
    console_.writeLine(QStringLiteral("Image saved at: ") + QUrl::fromLocalFile(path).toString());
}

// Published fields ------------------------------------------------------------------

void UploadingVideoView::setActiveAlert(std::optional<AlertType> alert)
{
    if (activeAlert_ == alert)
        return;
    activeAlert_ = std::move(alert);
    emit activeAlertChanged();
}

void UploadingVideoView::setIsTextFieldVisible(bool value)
{
    if (isTextFieldVisible_ == value)
        return;
    isTextFieldVisible_ = value;
    emit isTextFieldVisibleChanged();
}

void UploadingVideoView::setIsWebViewPresented(bool value)
{
    if (isWebViewPresented_ == value)
        return;
    isWebViewPresented_ = value;
    emit isWebViewPresentedChanged();
}

void UploadingVideoView::setIsSharing(bool value)
{
    if (isSharing_ == value)
        return;
    isSharing_ = value;
    emit isSharingChanged();
}
