/*
 * Drives the result sheet from a CameraManager shared with the capture screen, and turns taps into
 * uploads, key storage, image fetches and device calls. Once appear() has run, a finished take
 * starts its upload by itself; progress and the code's address then decide which body is drawn.
 * The result body fetches the code image once, and that copy serves the drawing, the file, Photos
 * and sharing. Display texts are computed when read and refreshed through displayChanged, while
 * alerts go through setActiveAlert, where a new one replaces the last. Replies that may arrive
 * late hold a QPointer, because the capture screen deletes this object after dismissRequested.
 */
#include "UploadingVideoView.h"

#include "ActivityViewController.h"
#include "CodeImageData.h"
#include "Device.h"
#include "PercentText.h"
#include "ResultTexts.h"
#include "ServiceReplies.h"
#include "VideoCaptureView.h"

#include <QDir>
#include <QPointer>
#include <QSaveFile>

namespace {
// Cut out of the code's address by viewInARURL(), which needs this exact text, parameter order
// included.
const QString arSuffix = QStringLiteral("/ar?default=1&size=1000");
}

// The camera manager, device, scheduler, console and client are held by reference and must outlive
// this object. The key field starts with the stored key and from then on follows what is typed.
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
    // These five changes share one signal because the texts, the bar and the body are all derived
    // from them on reading: a single displayChanged makes QML read the whole group again.
    for (auto signal : {&CameraManager::uploadProgressChanged, &CameraManager::isModelingInProgressChanged,
                        &CameraManager::currentModelingStepChanged, &CameraManager::estimatedTimeRemainingTextChanged,
                        &CameraManager::imageURLChanged})
        connect(&cameraManager_, signal, this, &UploadingVideoView::displayChanged);
    connect(&cameraManager_, &CameraManager::showNoSlotAvailableAlertChanged, this, &UploadingVideoView::noSlotAlertChanged);
    connect(&cameraManager_, &CameraManager::showUploadFailedAlertChanged, this, &UploadingVideoView::uploadFailedAlertChanged);
    connect(&cameraManager_, &CameraManager::uploadCompletedChanged, this, &UploadingVideoView::checkForCodeAddress);
    connect(&cameraManager_, &CameraManager::recordingFailureChanged, this, &UploadingVideoView::checkForRecordingFailure);
    // The take's file may still be being finished when the sheet comes up: its upload
    // starts once it is written.
    for (auto signal : {&CameraManager::recordedVideoURLChanged, &CameraManager::isFinishingTakeChanged})
        connect(&cameraManager_, signal, this, [this] {
            // The connections exist from construction until destruction, so without this test a
            // take changing before appear() or after disappear() would start an upload with no
            // sheet on show.
            if (isShown_)
                startUploadIfTakeIsReady();
        });
}

UploadingVideoView::~UploadingVideoView() = default;

// Screen events ---------------------------------------------------------------------

void UploadingVideoView::appear()
{
    // Set before the checks below: two of them do nothing while the sheet is not shown.
    isShown_ = true;
    // A repeated appear() keeps the hold it already has instead of taking a second one.
    if (!awake_)
        awake_ = device_.keepAwake();
    // These three calls catch up with changes whose signals came before the sheet was shown; later
    // changes reach the same methods through the connections.
    startUploadIfTakeIsReady();
    checkForCodeAddress();
    checkForRecordingFailure();
}

// Runs from appear() and whenever the failure changes. An empty failure means there is nothing to
// report, and once an upload has started a failure no longer raises this alert. The platform's
// reason travels in the alert's text.
void UploadingVideoView::checkForRecordingFailure()
{
    // The take this sheet waits for was never written: there is nothing to send.
    if (isShown_ && !cameraManager_.isUploadStarted() && !cameraManager_.recordingFailure().isEmpty())
        setActiveAlert(AlertType{AlertType::Kind::takeNotWritten, cameraManager_.recordingFailure()});
}

void UploadingVideoView::startUploadIfTakeIsReady()
{
    // While a take is being finished the file named is the take before it.
    const QUrl take = cameraManager_.recordedVideoURL();
    // Several signals and appear() can lead here for the same take, so the upload must start just
    // once. The started flag, the zero progress and the completed flag together rule out a take
    // already on its way or delivered.
    if (!take.isEmpty() && !cameraManager_.isFinishingTake() && !cameraManager_.isUploadStarted()
        && cameraManager_.uploadProgress() == 0 && !cameraManager_.uploadCompleted())
        cameraManager_.startUpload(take);
}

void UploadingVideoView::checkForCodeAddress()
{
    // No reply is left that could carry the address: the modeling display would end blank.
    if (isShown_ && cameraManager_.uploadCompleted() && cameraManager_.imageURL().isEmpty())
        setActiveAlert(AlertType{AlertType::Kind::notAnElomirAddress, {}});
}

void UploadingVideoView::disappear()
{
    // From here on, changes of the take or its failure are ignored, and dropping the hold ends
    // this sheet's claim to keep the device awake.
    isShown_ = false;
    awake_.reset();
}

void UploadingVideoView::noSlotAlertChanged()
{
    // The signal also comes when the flag is lowered again; only its raising counts.
    if (!cameraManager_.showNoSlotAvailableAlert())
        return;
    // Unlike a failed upload, this case drops the take at once, so the alert offers no second
    // attempt and its OK closes the sheet.
    setActiveAlert(AlertType{AlertType::Kind::errorAPI, {}});
    cameraManager_.discardRecording();
}

void UploadingVideoView::uploadFailedAlertChanged()
{
    // The take stays for "Try again"; only "Cancel" drops it.
    if (!cameraManager_.showUploadFailedAlert())
        return;
    setActiveAlert(AlertType{AlertType::Kind::uploadFailed, {}});
}

// Display ---------------------------------------------------------------------------

QString UploadingVideoView::topButtonTitle() const
{
    // Only the title differs: both wordings lead to topButtonTapped(), which drops the take and
    // closes the sheet.
    return cameraManager_.uploadProgress() < 1 ? QStringLiteral("Cancel") : QStringLiteral("Reset");
}

UploadingVideoView::Body UploadingVideoView::body() const
{
    // Progress comes first, so an address that arrives early is not drawn yet. At 0.99 the body is
    // progress; at 1 it is empty without an address and result with one.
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
    // Keeps a sliver of the bar visible at the start: 0 becomes 0.001, while 0.25 stays as it is.
    return std::max(cameraManager_.uploadProgress(), 0.001);
}

QString UploadingVideoView::stepText() const
{
    return cameraManager_.isModelingInProgress() ? cameraManager_.modelingStepText() : QStringLiteral("Uploading\u2026");
}

QString UploadingVideoView::percentText() const
{
    // Only an exact zero is raised, to 0.01; a small real value such as 0.004 is passed on
    // unchanged. The bar uses its own, lower floor.
    const double progress = cameraManager_.uploadProgress() == 0 ? 0.01 : cameraManager_.uploadProgress();
    return PercentText::of(progress);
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
    // Asks for the stored key, not the typed one, so the wording follows what the store holds.
    // Whoever changes the stored key must emit storedAPIKeyChanged, or the old text stays on
    // screen.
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
    // The field is updated before the store is tried and whatever the store answers. A failure is
    // remembered in accountKeyNotKept_ and told later by saveOnElomirTapped(), not while the user
    // is typing.
    accountAPIKey_ = key;
    const CredentialStore::Result stored = client_.setStoredAPIKey(key);
    accountKeyNotKept_ = stored.ok ? QString() : stored.error;
    emit accountAPIKeyChanged();
    emit storedAPIKeyChanged();
}

QString UploadingVideoView::accountKeyPlaceholder() const
{
    // Just the host is shown, without scheme, port or path.
    return QStringLiteral("API key (obtain one at %1)").arg(QUrl(client_.serviceBaseURL()).host());
}

std::optional<QUrl> UploadingVideoView::viewInARURL() const
{
    // Takes the code's address and removes the suffix wherever it first occurs, leaving what
    // stands before and after it. An address without the suffix is used as it is.
    QString text = cameraManager_.imageURL().toString();
    const qsizetype at = text.indexOf(arSuffix);
    if (at >= 0)
        text.remove(at, arSuffix.size());
    // Strict parsing refuses malformed text instead of repairing it. An empty, invalid or
    // scheme-less address gives no URL, which QML sees as an empty one and which makes
    // viewInARTapped() do nothing.
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

QVariantList UploadingVideoView::contextMenuItems() const
{
    // The key decides only the second item. The number and order of items stay the same either
    // way, and its title has the same wording as saveOnElomirMenuTitle().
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
    // A take that was never written borrows the capture screen's title, so the same failure reads
    // alike on both screens.
    if (activeAlert_->kind == AlertType::Kind::takeNotWritten)
        return VideoCaptureView::recordingFailedAlertTitle();
    return activeAlert_->kind == AlertType::Kind::elomir ? QStringLiteral("Elomir") : QStringLiteral("Error");
}

QString UploadingVideoView::alertMessage() const
{
    if (!activeAlert_)
        return {};
    // The alert's own text is used for elomir, as the whole message, and for takeNotWritten, as
    // the reason inside it. errorAPI leaves the switch for the message at the end. There is no
    // default case, so a compiler can point out a kind added without a message.
    switch (activeAlert_->kind) {
    case AlertType::Kind::elomir:
        return activeAlert_->text;
    case AlertType::Kind::uploadFailed:
        //: The take could not be sent to the service; it is kept and can be sent again.
        //% "The upload of your video failed. Please check your internet connection and try again."
        return qtTrId("The upload of your video failed. Please check your internet connection and try again. (Video result screen)");
    case AlertType::Kind::notAnElomirAddress:
        return ResultTexts::notAnElomirAddress();
    case AlertType::Kind::takeNotWritten:
        return VideoCaptureView::takeNotWrittenMessage(activeAlert_->text);
    case AlertType::Kind::errorAPI:
        break;
    }
    return QStringLiteral("Please check the API key you entered and try again. If the error persists, please contact "
                          "Elomir support. We apologise for the inconvenience.");
}

QString UploadingVideoView::alertActionTitle() const
{
    // These are the two kinds where sending again makes sense because the take is still there. For
    // the others the empty title means an alert with OK alone.
    const bool keepsTake = activeAlert_
        && (activeAlert_->kind == AlertType::Kind::uploadFailed || activeAlert_->kind == AlertType::Kind::notAnElomirAddress);
    return keepsTake ? ResultTexts::tryAgain() : QString();
}

QString UploadingVideoView::retryTitle() const
{
    return ResultTexts::tryAgain();
}

QUrl UploadingVideoView::loadedImageSource() const
{
    return loadedImage_ ? CodeImageData::source(*loadedImage_) : QUrl();
}

// Controls --------------------------------------------------------------------------

void UploadingVideoView::dismiss()
{
    // The capture screen answers by hiding the sheet, calling disappear() and then deleteLater().
    // Deletion therefore waits for the event loop, and code following a dismiss() in this class
    // can still use its members.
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
    // Decided before the alert is cleared, since clearing loses the kind. An elomir alert, such as
    // the one after saving to Photos, leaves the sheet open; the other kinds end it.
    const bool closeSheet = activeAlert_ && activeAlert_->kind != AlertType::Kind::elomir;
    setActiveAlert(std::nullopt);
    if (closeSheet)
        dismiss();
}

void UploadingVideoView::alertTryAgainTapped()
{
    if (!activeAlert_)
        return;
    // The kind is copied and the alert cleared before anything is sent. Clearing afterwards could
    // wipe a new alert raised by the second attempt.
    const AlertType::Kind kind = activeAlert_->kind;
    setActiveAlert(std::nullopt);
    const QUrl take = cameraManager_.recordedVideoURL();
    if (take.isEmpty()) {
        dismiss(); // nothing left to send
        return;
    }
    // A failed upload is resumed through retryUpload(), whereas a delivered one that brought no
    // address has nothing left to resume and starts over.
    if (kind == AlertType::Kind::uploadFailed)
        cameraManager_.retryUpload();
    else if (kind == AlertType::Kind::notAnElomirAddress)
        cameraManager_.startUpload(take); // everything was delivered: the take goes again as a whole
}

void UploadingVideoView::alertCancelTapped()
{
    // Cancelling has the effect of the top button: the take is dropped and the sheet closes.
    setActiveAlert(std::nullopt);
    topButtonTapped();
}

void UploadingVideoView::saveOnElomirMenuTapped()
{
    setIsTextFieldVisible(!isTextFieldVisible_);
}

void UploadingVideoView::openPage(int page)
{
    // The customisation page is found by the identifier taken from the code's address. Without a
    // valid page address the tap has no effect.
    const QString identifier = client_.codeIdentifier(cameraManager_.imageURL().toString());
    const auto url = client_.customisationPageURL(static_cast<CustomisationPage>(page), identifier);
    if (!url || !url->isValid())
        return;
    // The address is set first so that the web sheet already has its page when it comes up.
    webViewModel_.setUrl(*url);
    setIsWebViewPresented(true);
}

void UploadingVideoView::shareTapped()
{
    if (!loadedImage_)
        return;
    const ShareOutcome outcome =
        ActivityViewController{QVariantList{QVariant::fromValue(*loadedImage_)}, std::nullopt}.present(device_);
    // Say what happened, or nothing when nothing was shared.
    if (outcome.sharedNothing())
        return;
    // The message has no signal of its own and is announced by isSharingChanged, so it must be in
    // place before the flag is raised.
    shareMessage_ = ResultTexts::shared(outcome);
    setIsSharing(true);
}

void UploadingVideoView::shareSheetClosed()
{
    setIsSharing(false);
}

void UploadingVideoView::saveInPhotosTapped()
{
    if (!loadedImage_)
        return;
    // The outcome is reported through a callback, which must find out whether the sheet still
    // exists before it touches it.
    QPointer<UploadingVideoView> self(this);
    // Set before save() is called, so the outcome finds its receiver however soon it comes.
    // Success and failure both use the elomir kind, whose OK keeps the sheet open.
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
    // The typed key is used, not the stored one, so saving works even when the secure store could
    // not keep it.
    const QString key = accountAPIKey_;
    if (!PublishingServiceClient::isValidAPIKey(key)) {
        // A key that fails the check is not left behind: the stored key is overwritten with an
        // empty one, and the field and its storage note are emptied too. Both signals are needed,
        // one for the field and one for the texts that depend on the stored key.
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
        : QStringLiteral("\n\n") + ResultTexts::keyNotKept(accountKeyNotKept_);
    const QString identifier = client_.codeIdentifier(cameraManager_.imageURL().toString());
    QPointer<UploadingVideoView> self(this);
    Console *console = &console_;
    // The key and the note are copied into the callback, so editing the field while the request
    // runs does not change what is reported.
    client_.saveToAccount(key, identifier, [self, console, key, notKept](SaveToAccountResult result) {
        if (!self)
            return;
        // Adds the storage note to whichever outcome is told: "Server error" is followed by a
        // blank line and the note, or stands alone when the key was kept.
        auto tell = [&](const QString &text) { self->setActiveAlert(AlertType{AlertType::Kind::elomir, text + notKept}); };
        using Kind = SaveToAccountResult::Kind;
        switch (result.kind) {
        case Kind::transportFailure:
            // Error texts and reply bodies go through withoutSecrets() with the key used for this
            // request before they are shown or logged, since they come from outside this class.
            tell(QStringLiteral("Error: ") + ServiceReplies::withoutSecrets(result.errorText, {key}));
            break;
        case Kind::serverFailure:
            tell(QStringLiteral("Server error"));
            break;
        // Ends silently: no alert appears, and the storage note is not told either.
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

QString UploadingVideoView::fileNameForSavedImage(const QDateTime &localTime)
{
    // Fixed-width fields make the names sort by time: 14:07:09 gives a name ending in
    // "-140709.jpg". Two images named within the same second get the same name.
    return QStringLiteral("Elomir-") + localTime.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".jpg");
}

// After a failure the error text blocks another fetch here, so making the view again does not
// repeat it; the user has to ask through retryCodeImage().
void UploadingVideoView::resultViewAppeared()
{
    // The view may be made again while its image is on the way: one fetch at a time.
    if (!loadedImage_ && codeImageError_.isEmpty())
        fetchCodeImage();
}

void UploadingVideoView::retryCodeImage()
{
    // Clearing the error takes the message away while the new fetch runs, and lets a second
    // failure with the same text be announced again.
    setCodeImageError(QString());
    fetchCodeImage();
}

void UploadingVideoView::fetchCodeImage()
{
    // The flag covers the time between request and reply, when neither an image nor an error
    // exists yet. Both callbacks must lower it, or no later fetch could start.
    if (isFetchingCodeImage_ || cameraManager_.imageURL().isEmpty())
        return;
    isFetchingCodeImage_ = true;
    // The name is fixed when the fetch starts, so it carries the time of the request, not that of
    // the image's arrival.
    const QString fileName = fileNameForSavedImage(scheduler_.now().toLocalTime());
    QPointer<UploadingVideoView> self(this);
    // The client's fetch is bounded in bytes, pixels and time; the drawing shows what it holds.
    client_.fetchCodeImage(
        cameraManager_.imageURL().toString(),
        [self, fileName](QImage image) {
            if (self)
                self->codeImageFetched(image, fileName);
        },
        [self](const CodeImageFailure &failure) {
            if (!self)
                return;
            // Lowered before the error is announced, so that a retry made in answer to it is not
            // turned away as a fetch still running.
            self->isFetchingCodeImage_ = false;
            // One fetch stands for the image view's and the file's download: both say so.
            switch (failure.kind) {
            case CodeImageFailure::Kind::transport:
                self->console_.writeLine(QStringLiteral("Failed to load image: ") + failure.reason);
                self->console_.writeLine(QStringLiteral("Download error: ") + failure.reason);
                break;
            case CodeImageFailure::Kind::noData:
                self->console_.writeLine(QStringLiteral("No data downloaded"));
                break;
            case CodeImageFailure::Kind::unusable:
                self->console_.writeLine(QStringLiteral("Download error: ") + failure.reason);
                break;
            }
            // The user gets the same text for all three kinds; the detail goes to the console. The
            // finished signal follows on failure as well, so a listener is not left waiting.
            self->setCodeImageError(ResultTexts::codeImageNotLoaded());
            emit self->imageFileSaveFinished();
        });
}

void UploadingVideoView::codeImageFetched(const QImage &image, const QString &fileName)
{
    isFetchingCodeImage_ = false;
    // From here on sharing and saving to Photos work, as both do nothing without this image. It is
    // set before the signal so that QML reads the new source.
    loadedImage_ = image;
    emit loadedImageChanged();
    // The take was dropped while the image downloaded: the sheet goes, nothing is kept.
    if (cameraManager_.recordedVideoURL().isEmpty())
        dismiss();
    else
        saveImageFile(image, fileName);
    // Sent whether the file was written, could not be written or was skipped because the take was
    // gone: it marks the end of the fetch, not a success.
    emit imageFileSaveFinished();
}

// Writes the file as an extra copy: failures go to the console alone, and the image stays on
// screen and available for sharing.
void UploadingVideoView::saveImageFile(const QImage &image, const QString &fileName)
{
    const QString folder = documentsFolder_;
    // mkpath() creates missing parent folders too and succeeds when the folder already exists.
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        console_.writeLine(QStringLiteral("File saving error: ") + QStringLiteral("The documents folder is not available."));
        return;
    }
    // Only the decoded picture is written, encoded afresh: never the bytes as they came.
    const QString path = QDir(folder).filePath(fileName);
    QSaveFile file(path);
    // QSaveFile writes to a temporary file, and commit() moves it to the final name. If a step
    // fails the later ones are skipped and no half-written picture appears under that name. 95 is
    // the JPEG quality on a scale up to 100.
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "JPG", 95) || !file.commit()) {
        console_.writeLine(QStringLiteral("File saving error: ") + file.errorString());
        return;
    }
    console_.writeLine(QStringLiteral("Image saved at: ") + QUrl::fromLocalFile(path).toString());
}

// Published fields ------------------------------------------------------------------

void UploadingVideoView::setActiveAlert(std::optional<AlertType> alert)
{
    // An alert equal in kind and text is not announced twice. Passing nullopt closes the current
    // one, and after that the same alert can be raised anew.
    if (activeAlert_ == alert)
        return;
    activeAlert_ = std::move(alert);
    emit activeAlertChanged();
}

void UploadingVideoView::setCodeImageError(const QString &error)
{
    if (codeImageError_ == error)
        return;
    // As in the setters below, the value is stored before the signal, so a listener reading it
    // back gets the new one.
    codeImageError_ = error;
    emit codeImageErrorChanged();
}

void UploadingVideoView::setIsTextFieldVisible(bool value)
{
    if (isTextFieldVisible_ == value)
        return;
    isTextFieldVisible_ = value;
    emit isTextFieldVisibleChanged();
}

// Also the property's WRITE method, so QML can lower the flag itself when the web sheet is closed.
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
