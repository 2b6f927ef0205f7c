/*
 * Keeps the state of the result screen and carries out its actions: uploading the model, fetching
 * the code image, saving and sharing it, and storing the API key. An upload yields an address, the
 * address leads to a download, and the downloaded image makes the code appear; `codeArea` derives
 * the visible stage from the address and the image. Replies arrive later, so their handlers hold
 * guarded pointers and test them before touching the view. State changes go through setters that
 * signal real changes and also announce the values derived from them. Most actions return at once
 * while there is no environment.
 */
#include "ReconstructionPrimaryView.h"

#include "ActivityViewController.h"
#include "AppDataModel.h"
#include "Console.h"
#include "ConsoleQuote.h"
#include "Device.h"
#include "CodeImageData.h"
#include "CodeImageFile.h"
#include "PublishingServiceClient.h"
#include "ReconstructionEnvironment.h"
#include "ResultTexts.h"

#include <QSettings>

namespace {

// Only absolute web addresses count: the address comes from the service's reply and is
// fetched, so nothing else (files, other schemes) is followed.
bool isWebAddress(const std::optional<QString> &text)
{
    // The test for a missing text comes first, so callers may dereference the text once this has
    // returned true.
    return text && PublishingServiceClient::isCodeImageAddress(*text);
}

} // namespace

ReconstructionPrimaryView::ReconstructionPrimaryView(QObject *parent)
    : QObject(parent), webViewModel_(new WebViewModel(this))
{
    // Without an override the alert title depends on the code area, so a change of area has to
    // announce the title as well.
    connect(this, &ReconstructionPrimaryView::codeAreaChanged, this, &ReconstructionPrimaryView::alertTitleChanged);
}

ReconstructionPrimaryView::ReconstructionPrimaryView(ReconstructionEnvironment *environment, QString outputFile,
                                                     QObject *parent)
    : ReconstructionPrimaryView(parent)
{
    // The file is set before the environment because `setEnvironment` ends in `makeProgressView`,
    // which does nothing while the file name is empty.
    outputFile_ = std::move(outputFile);
    setEnvironment(environment);
}

ReconstructionPrimaryView::~ReconstructionPrimaryView() = default;

void ReconstructionPrimaryView::setEnvironment(ReconstructionEnvironment *environment)
{
    // A null environment is ignored: this setter can replace an environment but not clear it.
    if (environment_ == environment || !environment)
        return;
    environment_ = environment;
    // Both editable copies start from the stored key: `apiKey_` is the one `saveOnElomir` uses,
    // `enteredAPIKey_` the one `saveAPIKey` uses.
    apiKey_ = storedAPIKey();
    enteredAPIKey_ = apiKey_;
    emit environmentChanged();
    emit apiKeyChanged();
    emit enteredAPIKeyChanged();
    // The message depends on whether this environment's publisher has a stored key.
    emit codeMessageChanged();
    makeProgressView();
}

void ReconstructionPrimaryView::setOutputFile(const QString &outputFile)
{
    if (outputFile_ == outputFile)
        return;
    outputFile_ = outputFile;
    emit outputFileChanged();
    makeProgressView();
}

void ReconstructionPrimaryView::makeProgressView()
{
    // The environment and the file may be set in either order; whichever comes last gets past this
    // test. Once the progress view exists, later changes of either do not make another.
    if (progressView_ || !environment_ || outputFile_.isEmpty())
        return;
    // The two flags stay in this object. The progress view gets a reader and a writer for each, so
    // its writes run through `setCompleted` and `setCancelled` and raise their signals.
    progressView_ = new ReconstructionProgressView(
        environment_, outputFile_, BoolBinding{[this] { return completed_; }, [this](bool v) { setCompleted(v); }},
        BoolBinding{[this] { return cancelled_; }, [this](bool v) { setCancelled(v); }}, this);
    // A cancellation may also be set from this side, so the change is passed on to the progress
    // view.
    connect(this, &ReconstructionPrimaryView::cancelledChanged, progressView_, &ReconstructionProgressView::cancelledChanged);
    emit progressViewChanged();
}

QString ReconstructionPrimaryView::storedAPIKey() const
{
    return environment_ ? environment_->publisher().storedAPIKey() : QString();
}

void ReconstructionPrimaryView::setCompleted(bool value)
{
    if (completed_ == value)
        return;
    // The phase is a derived value, so it is read before the flag is written and compared
    // afterwards; `phaseChanged` is raised only when the result differs.
    const bool before = showsReconstruction();
    const CodeArea area = codeArea();
    completed_ = value;
    emit completedChanged();
    if (before != showsReconstruction())
        emit phaseChanged();
    if (area != codeArea())
        emit codeAreaChanged();
}

void ReconstructionPrimaryView::setCancelled(bool value)
{
    if (cancelled_ == value)
        return;
    // As in `setCompleted`, the old phase must be read before the write, or the comparison below
    // would find no difference.
    const bool before = showsReconstruction();
    cancelled_ = value;
    emit cancelledChanged();
    if (before != showsReconstruction())
        emit phaseChanged();
}

ReconstructionPrimaryView::CodeArea ReconstructionPrimaryView::codeArea() const
{
    // The address decides first: without a usable one the button is shown, even if an image is
    // held. With one, the area is Loading until `loadedImage_` is set, then Code.
    if (!isWebAddress(displayedImageUrlString_))
        return CodeArea::GenerateButton;
    return loadedImage_ ? CodeArea::Code : CodeArea::Loading;
}

QString ReconstructionPrimaryView::alertTitle() const
{
    // A title given to `showAlert` wins over the one derived from the code area.
    if (!alertTitleOverride_.isEmpty())
        return alertTitleOverride_;
    return codeArea() == CodeArea::GenerateButton ? generationAlertTitle : QStringLiteral("Elomir");
}

QUrl ReconstructionPrimaryView::loadedImageSource() const
{
    return loadedImage_ ? CodeImageData::source(*loadedImage_) : QUrl();
}

QString ReconstructionPrimaryView::retryTitle() const
{
    return ResultTexts::tryAgain();
}

QString ReconstructionPrimaryView::codeMessage() const
{
    // The order matters: while the key field is visible its prompt is shown even if a key is
    // stored. Whatever changes the field's visibility or the stored key must therefore raise
    // `codeMessageChanged`.
    if (isTextFieldVisible_)
        return QStringLiteral("Please enter your API key to save the Elomir to your Elomir account.");
    if (!storedAPIKey().isEmpty())
        return QStringLiteral("Your Elomir has been successfully generated and added to your Elomir dashboard. Tap it "
                              "to access customization options.");
    return QStringLiteral("Your Elomir has been successfully generated. Tap it to access customization options.");
}

QString ReconstructionPrimaryView::apiKeyPlaceholder() const
{
    return QStringLiteral("API key (obtain one at ") + (environment_ ? environment_->siteName() : QString())
           + QStringLiteral(")");
}

void ReconstructionPrimaryView::disappear()
{
    if (environment_)
        environment_->console().writeLine(QStringLiteral("View disappeared"));
    setShowModelView(false);
}

void ReconstructionPrimaryView::reconstructionAppeared()
{
    // A hold already taken is kept, so appearing twice does not ask the device for a second one.
    // `reconstructionDisappeared` lets go of it.
    if (environment_ && !reconstructionAwake_)
        reconstructionAwake_ = environment_->device().keepAwake();
}

void ReconstructionPrimaryView::reconstructionDisappeared()
{
    reconstructionAwake_.reset();
}

void ReconstructionPrimaryView::reset()
{
    setIsLoading(false);
    environment_->console().writeLine(QStringLiteral("Cancel button tapped"));
    environment_->appModel().reset();
}

void ReconstructionPrimaryView::openAPIKeyEntry()
{
    setShowAPIKeyEntry(true);
}

void ReconstructionPrimaryView::generate()
{
    // `isLoading_` allows one upload at a time; it is set just below and cleared when the reply
    // arrives.
    if (isLoading_ || !environment_)
        return;
    setIsLoading(true);
    environment_->console().writeLine(QStringLiteral("Elomir button tapped"));
    PublishingServiceClient &publisher = environment_->publisher();
    const QString key = publisher.uploadAPIKey();

    // Shared by every copy of the handler: the first reply lets go of it.
    auto awake = std::make_shared<Device::AwakeHold>(environment_->device().keepAwake());

    // The view may be destroyed while the upload runs; the guarded pointer is then null in the
    // handler.
    QPointer<ReconstructionPrimaryView> self(this);
    publisher.uploadModel(QUrl::fromLocalFile(outputFile_), key, [self, awake](UploadResult result) {
        // The hold is released before the view is tested, so the device is let go even when the
        // view no longer exists.
        awake->reset();
        if (!self)
            return;
        // Loading ends whatever the result, so that `generate` and `viewInAR` work again after a
        // failure too.
        self->setIsLoading(false);
        switch (result.kind) {
        case UploadResult::Kind::codeImageAddress:
            if (!isWebAddress(result.text)) {
                // Nothing the app may fetch: the user is told and can generate again. The
                // service did answer, so the title does not blame the connection.
                self->showAlert(ResultTexts::notAnElomirAddress(), ResultTexts::notAnElomirAddressTitle());
                break;
            }
            self->imageUrlString_ = result.text;
            // Showing the address moves the code area from GenerateButton to Loading;
            // `loadingAppeared` then starts the download.
            self->setDisplayedImageUrlString(self->imageUrlString_);
            break;
        case UploadResult::Kind::failure:
            self->showAlert(result.text);
            break;
        }
    });
}

void ReconstructionPrimaryView::dismissAlert()
{
    setIsShowingAlert(false);
}

// Does nothing after a failed download, because the error text is still set; only `retryCodeImage`
// clears it and asks again.
void ReconstructionPrimaryView::loadingAppeared()
{
    // The text may be made again while its image is on the way: one request at a time.
    if (!isFetchingCodeImage_ && codeImageError_.isEmpty())
        fetchCodeImage();
}

void ReconstructionPrimaryView::retryCodeImage()
{
    if (isFetchingCodeImage_)
        return;
    // The error is cleared before the new request, so the old failure is not shown while the image
    // is on its way.
    setCodeImageError(QString());
    fetchCodeImage();
}

void ReconstructionPrimaryView::fetchCodeImage()
{
    // This test also covers a missing address, which makes the dereference below valid.
    if (!environment_ || !isWebAddress(displayedImageUrlString_))
        return;
    // Set before the call, so that a reply finds the flag already set however soon it comes.
    isFetchingCodeImage_ = true;
    QPointer<ReconstructionPrimaryView> self(this);
    const QString address = *displayedImageUrlString_;
    // A reply counts only while its address is still the displayed one. If A is requested and B is
    // displayed by the time A answers, A's image or error is dropped.
    auto current = [self, address] { return self && self->displayedImageUrlString_ == address; };
    environment_->publisher().fetchCodeImage(
        address,
        [self, current](QImage image) {
            if (!self)
                return;
            // Cleared before the check for an outdated reply: otherwise a dropped reply would
            // leave the flag set and block all later downloads.
            self->isFetchingCodeImage_ = false;
            if (!current())
                return;
            // The image is put on display first and then written to the documents folder, so
            // showing it does not depend on the file.
            self->setLoadedImage(image);
            self->writeCodeImageFile(image);
        },
        [self, current](const CodeImageFailure &) {
            if (!self)
                return;
            self->isFetchingCodeImage_ = false;
            if (!current())
                return;
            // The user gets one fixed text whatever the cause. Being non-empty, it also keeps
            // `loadingAppeared` from asking again by itself.
            self->setCodeImageError(ResultTexts::codeImageNotLoaded());
        });
}

QString ReconstructionPrimaryView::codeImageFile() const
{
    if (!environment_)
        return {};
    // The name is built from the "timestamp" setting as it stands at the time of the call, not as
    // it was when the model was uploaded.
    return CodeImageFile::path(environment_->documents().path(),
                               environment_->settings().value(QStringLiteral("timestamp")).toString());
}

void ReconstructionPrimaryView::writeCodeImageFile(const QImage &image)
{
    CodeImageFile::write(image, codeImageFile(), environment_->console());
}

void ReconstructionPrimaryView::saveInPhotos()
{
    if (!loadedImage_ || !environment_)
        return;
    QPointer<ReconstructionPrimaryView> self(this);
    // The completion is set before `save` is called, since the outcome is reported through it. A
    // failure without a text gives an alert with an empty message.
    imageSaver_.completion = [self](bool success, std::optional<QString> error) {
        if (!self)
            return;
        self->showAlert(success ? QStringLiteral("Your Elomir has been saved successfully in your Photos library.")
                                : error.value_or(QString()));
    };
    imageSaver_.save(environment_->device(), *loadedImage_);
}

void ReconstructionPrimaryView::toggleSaveOnElomir()
{
    setIsTextFieldVisible(!isTextFieldVisible_);
}

void ReconstructionPrimaryView::openScaleModel()
{
    openPage(CustomisationPage::scaleModel);
}

void ReconstructionPrimaryView::openBannerCustomisation()
{
    openPage(CustomisationPage::bannerCustomisation);
}

void ReconstructionPrimaryView::openDesignCustomisation()
{
    openPage(CustomisationPage::designCustomisation);
}

void ReconstructionPrimaryView::openPage(CustomisationPage page)
{
    if (!environment_)
        return;
    PublishingServiceClient &publisher = environment_->publisher();
    // The page belongs to the code on display, so the identifier is taken from its address; a
    // missing address is passed as an empty string.
    const QString identifier = publisher.codeIdentifier(displayedImageUrlString_.value_or(QString()));
    const std::optional<QUrl> url = publisher.customisationPageURL(page, identifier);
    // When the publisher gives no address for the page, the sheet stays closed and its previous
    // address is untouched.
    if (!url)
        return;
    // The address is set before the sheet is presented, so that it does not open on the previous
    // page.
    webViewModel_->setUrl(*url);
    setIsWebViewPresented(true);
}

void ReconstructionPrimaryView::shareIt()
{
    if (!environment_ || !loadedImage_)
        return;
    const ShareOutcome outcome =
        ActivityViewController{QVariantList{QVariant::fromValue(*loadedImage_)}, std::nullopt}.present(environment_->device());
    // Say what happened, or nothing when nothing was shared.
    if (outcome.sharedNothing())
        return;
    // The message is updated before `setIsSharing`, so the text is ready when sharing is
    // announced.
    if (shareMessage_ != ResultTexts::shared(outcome)) {
        shareMessage_ = ResultTexts::shared(outcome);
        emit shareMessageChanged();
    }
    setIsSharing(true);
}

void ReconstructionPrimaryView::shareSheetClosed()
{
    setIsSharing(false);
}

void ReconstructionPrimaryView::webViewClosed()
{
    setIsWebViewPresented(false);
}

void ReconstructionPrimaryView::accountFieldAppeared()
{
    // Text typed earlier but not saved is replaced by the stored key each time the field appears.
    setApiKey(storedAPIKey());
}

void ReconstructionPrimaryView::saveOnElomir()
{
    if (!environment_)
        return;
    PublishingServiceClient &publisher = environment_->publisher();
    // An invalid key stops here: it is neither stored nor sent.
    if (!PublishingServiceClient::isValidAPIKey(apiKey_)) {
        showAlert(QStringLiteral("API key unknown. To save the Elomir to your account, you need a valid API key."));
        return;
    }
    // The key is stored before the request is made, so it stays stored even if saving the code
    // then fails.
    const CredentialStore::Result stored = publisher.setStoredAPIKey(apiKey_);
    emit codeMessageChanged();
    // Without a secure store the key is not kept; the user is told with the outcome.
    const QString notKept = stored.ok ? QString() : QStringLiteral("\n\n") + ResultTexts::keyNotKept(stored.error);

    // The two pointers are tested separately: the environment is needed to write to the console,
    // the view only to show an alert. A reply is thus still logged after the view has gone.
    QPointer<ReconstructionPrimaryView> self(this);
    QPointer<ReconstructionEnvironment> environment(environment_);
    // The keys to hide are collected now, because `apiKey_` may have changed by the time the reply
    // comes.
    const QStringList secrets = publisher.keys(apiKey_);
    publisher.saveToAccount(apiKey_, publisher.codeIdentifier(displayedImageUrlString_.value_or(QString())),
                            [self, environment, notKept, secrets](SaveToAccountResult result) {
                                if (!environment)
                                    return;
                                Console &console = environment->console();
                                // A service may echo the form: replies are quoted without the keys.
                                switch (result.kind) {
                                case SaveToAccountResult::Kind::saved:
                                    // `notKept` is empty when the key was stored; otherwise it
                                    // begins with a blank line and follows the outcome as a
                                    // paragraph of its own.
                                    console.writeLine(QStringLiteral("Response: ") + ConsoleQuote::of(result.body, secrets));
                                    if (self)
                                        self->showAlert(QStringLiteral("Elomir successfully saved on your account.") + notKept);
                                    break;
                                case SaveToAccountResult::Kind::rejected:
                                    console.writeLine(QStringLiteral("Response: ") + ConsoleQuote::of(result.body, secrets));
                                    if (self)
                                        self->showAlert(QStringLiteral("Failed please retry.") + notKept);
                                    break;
                                case SaveToAccountResult::Kind::transportFailure:
                                    console.writeLine(QStringLiteral("Error encountered: ")
                                                      + ConsoleQuote::of(result.errorText, secrets));
                                    if (self) {
                                        //: Saving the code to the user's account failed: no answer from the service.
                                        //% "The Elomir could not be saved on your account. Please check your internet connection and try again."
                                        self->showAlert(qtTrId("The Elomir could not be saved on your account. Please check your internet connection and try again. (Result screen)") + notKept);
                                    }
                                    break;
                                case SaveToAccountResult::Kind::serverFailure:
                                    console.writeLine(QStringLiteral("Server error"));
                                    if (self) {
                                        //: Saving the code to the user's account failed: the service's answer was unusable.
                                        //% "The service could not save the Elomir on your account. Please try again later."
                                        self->showAlert(qtTrId("The service could not save the Elomir on your account. Please try again later. (Result screen)") + notKept);
                                    }
                                    break;
                                case SaveToAccountResult::Kind::noResult:
                                    // A 2xx answer without a readable text may well have saved
                                    // the code: nothing about the saving is shown.
                                    console.writeLine(QStringLiteral("Invalid response data"));
                                    // Here the note stands alone, so trimming removes the line
                                    // breaks that would set it apart from a preceding sentence.
                                    if (self && !notKept.isEmpty())
                                        self->showAlert(notKept.trimmed());
                                    break;
                                }
                            });
}

void ReconstructionPrimaryView::saveAPIKey()
{
    if (!environment_)
        return;
    const auto entry = environment_->publisher().saveEnteredAPIKey(enteredAPIKey_);
    // Raised for each outcome, since the call may have stored or removed the key that
    // `codeMessage` looks at.
    emit codeMessageChanged();
    // Only a stored key closes the entry. If it could not be kept, the entry stays open with the
    // reason; if it was removed, the entry stays open with an empty field.
    switch (entry.outcome) {
    case PublishingServiceClient::APIKeyEntry::Stored:
        setApiKeyEntryError(QString());
        setShowAPIKeyEntry(false);
        break;
    case PublishingServiceClient::APIKeyEntry::NotKept:
        setApiKeyEntryError(entry.error);
        break;
    case PublishingServiceClient::APIKeyEntry::Removed:
        setEnteredAPIKey(QString());
        break;
    }
}

void ReconstructionPrimaryView::cancelAPIKeyEntry()
{
    // Nothing is stored, and the typed text stays in `enteredAPIKey_`, so it is still there when
    // the entry is opened again.
    setShowAPIKeyEntry(false);
}

void ReconstructionPrimaryView::viewInAR()
{
    if (isLoading_ || !environment_)
        return; // the button is disabled while an upload runs
    setIsLoading(false);
    environment_->console().writeLine(QStringLiteral("USDZ button tapped"));
    // The app model enters the viewing state before the viewer is announced, so whatever reacts to
    // `showModelViewChanged` already finds that state.
    environment_->appModel().setState(ModelState::viewing);
    setShowModelView(true);
}

void ReconstructionPrimaryView::showAlert(const QString &message, const QString &title)
{
    // The override is replaced on each call, also by an empty title, so a special title does not
    // carry over to the next alert.
    if (alertTitleOverride_ != title) {
        alertTitleOverride_ = title;
        emit alertTitleChanged();
    }
    // The message is set before the alert is shown. If an alert is already showing, its text
    // changes in place and `isShowingAlertChanged` is not raised again.
    setAlertMessage(message);
    setIsShowingAlert(true);
}

void ReconstructionPrimaryView::setIsLoading(bool value)
{
    // Returning early on an equal value, here and in the setters below, avoids needless updates
    // and stops two-way bindings from looping.
    if (isLoading_ == value)
        return;
    isLoading_ = value;
    emit isLoadingChanged();
}

void ReconstructionPrimaryView::setIsWebViewPresented(bool value)
{
    if (isWebViewPresented_ == value)
        return;
    isWebViewPresented_ = value;
    emit isWebViewPresentedChanged();
}

void ReconstructionPrimaryView::setShowModelView(bool value)
{
    if (showModelView_ == value)
        return;
    showModelView_ = value;
    emit showModelViewChanged();
}

void ReconstructionPrimaryView::setIsShowingAlert(bool value)
{
    if (isShowingAlert_ == value)
        return;
    isShowingAlert_ = value;
    emit isShowingAlertChanged();
}

void ReconstructionPrimaryView::setAlertMessage(const QString &message)
{
    if (alertMessage_ == message)
        return;
    alertMessage_ = message;
    emit alertMessageChanged();
}

void ReconstructionPrimaryView::setDisplayedImageUrlString(std::optional<QString> value)
{
    if (displayedImageUrlString_ == value)
        return;
    // The area is read before the address changes. Going from no address to a usable one moves
    // GenerateButton to Loading and is announced; swapping one usable address for another leaves
    // the area as it was.
    const CodeArea area = codeArea();
    displayedImageUrlString_ = std::move(value);
    emit displayedImageUrlStringChanged();
    if (area != codeArea())
        emit codeAreaChanged();
}

void ReconstructionPrimaryView::setLoadedImage(const QImage &image)
{
    // There is no test for an equal image, so each call raises `loadedImageChanged`. The area
    // changes only when the first image turns Loading into Code, not when a later one replaces it.
    const CodeArea area = codeArea();
    loadedImage_ = image;
    emit loadedImageChanged();
    if (area != codeArea())
        emit codeAreaChanged();
}

void ReconstructionPrimaryView::setCodeImageError(const QString &error)
{
    if (codeImageError_ == error)
        return;
    codeImageError_ = error;
    emit codeImageErrorChanged();
}

void ReconstructionPrimaryView::setIsSharing(bool value)
{
    if (isSharing_ == value)
        return;
    isSharing_ = value;
    emit isSharingChanged();
}

void ReconstructionPrimaryView::setIsTextFieldVisible(bool value)
{
    if (isTextFieldVisible_ == value)
        return;
    isTextFieldVisible_ = value;
    emit isTextFieldVisibleChanged();
    // `codeMessage` chooses its text by this flag first, so it has to be read again.
    emit codeMessageChanged();
}

void ReconstructionPrimaryView::setApiKey(const QString &apiKey)
{
    if (apiKey_ == apiKey)
        return;
    apiKey_ = apiKey;
    emit apiKeyChanged();
}

void ReconstructionPrimaryView::setShowAPIKeyEntry(bool value)
{
    if (showAPIKeyEntry_ == value)
        return;
    showAPIKeyEntry_ = value;
    emit showAPIKeyEntryChanged();
}

void ReconstructionPrimaryView::setEnteredAPIKey(const QString &key)
{
    if (enteredAPIKey_ == key)
        return;
    enteredAPIKey_ = key;
    emit enteredAPIKeyChanged();
}

void ReconstructionPrimaryView::setApiKeyEntryError(const QString &value)
{
    // Setting an empty text is how `saveAPIKey` clears an earlier error.
    if (apiKeyEntryError_ == value)
        return;
    apiKeyEntryError_ = value;
    emit apiKeyEntryErrorChanged();
}
