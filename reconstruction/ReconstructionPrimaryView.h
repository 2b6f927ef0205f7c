#pragma once

#include "Device.h"
#include "ImageSaver.h"
#include "ReconstructionProgressView.h"
#include "WebViewModel.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

#include "ReconstructionEnvironment.h"
enum class CustomisationPage;

// The screen the root screen opens when capture has ended: it hosts the reconstruction
// screen, then shows the result: generating the Elomir (upload), the code image and its
// actions, saving the code to the user's account, the API key sheet, the model preview
// and the reset. Give it `environment` and `outputFile` (QML: ReconstructionPrimaryViewForm).
class ReconstructionPrimaryView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ReconstructionEnvironment *environment READ environment WRITE setEnvironment NOTIFY environmentChanged)
    Q_PROPERTY(QString outputFile READ outputFile WRITE setOutputFile NOTIFY outputFileChanged)
    Q_PROPERTY(ReconstructionProgressView *progressView READ progressView NOTIFY progressViewChanged)
    Q_PROPERTY(bool isWebViewPresented READ isWebViewPresented NOTIFY isWebViewPresentedChanged)
    Q_PROPERTY(WebViewModel *webViewModel READ webViewModel CONSTANT)
    Q_PROPERTY(bool completed READ completed NOTIFY completedChanged)
    Q_PROPERTY(bool cancelled READ cancelled NOTIFY cancelledChanged)
    Q_PROPERTY(bool showsReconstruction READ showsReconstruction NOTIFY phaseChanged)
    Q_PROPERTY(bool showModelView READ showModelView NOTIFY showModelViewChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isShowingAlert READ isShowingAlert NOTIFY isShowingAlertChanged)
    Q_PROPERTY(QString alertMessage READ alertMessage NOTIFY alertMessageChanged)
    Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY alertTitleChanged)
    Q_PROPERTY(QString displayedImageUrlString READ displayedImageUrlStringValue NOTIFY displayedImageUrlStringChanged)
    Q_PROPERTY(CodeArea codeArea READ codeArea NOTIFY codeAreaChanged)
    Q_PROPERTY(QUrl loadedImageSource READ loadedImageSource NOTIFY loadedImageChanged)
    Q_PROPERTY(QString codeImageError READ codeImageError NOTIFY codeImageErrorChanged)
    Q_PROPERTY(QString retryTitle READ retryTitle CONSTANT)
    Q_PROPERTY(bool isSharing READ isSharing NOTIFY isSharingChanged)
    Q_PROPERTY(QString shareMessage READ shareMessage NOTIFY shareMessageChanged)
    Q_PROPERTY(bool isTextFieldVisible READ isTextFieldVisible NOTIFY isTextFieldVisibleChanged)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)
    Q_PROPERTY(bool showAPIKeyEntry READ showAPIKeyEntry NOTIFY showAPIKeyEntryChanged)
    Q_PROPERTY(QString enteredAPIKey READ enteredAPIKey WRITE setEnteredAPIKey NOTIFY enteredAPIKeyChanged)
    Q_PROPERTY(QString apiKeyEntryError READ apiKeyEntryError NOTIFY apiKeyEntryErrorChanged)
    Q_PROPERTY(QString codeMessage READ codeMessage NOTIFY codeMessageChanged)
    Q_PROPERTY(QString apiKeyPlaceholder READ apiKeyPlaceholder NOTIFY environmentChanged)

public:
    // What the code area shows.
    enum class CodeArea { GenerateButton, Loading, Code };
    Q_ENUM(CodeArea)

    static inline const QString generationAlertTitle =
        QStringLiteral("An error occurred during generation. Please check your internet connection and try again.");

    explicit ReconstructionPrimaryView(QObject *parent = nullptr);
    ReconstructionPrimaryView(ReconstructionEnvironment *environment, QString outputFile, QObject *parent = nullptr);
    ~ReconstructionPrimaryView() override;

    ReconstructionEnvironment *environment() const { return environment_; }
    void setEnvironment(ReconstructionEnvironment *environment);
    QString outputFile() const { return outputFile_; }
    void setOutputFile(const QString &outputFile);
    // Made once the environment and the output file are known.
    ReconstructionProgressView *progressView() const { return progressView_; }

    bool isWebViewPresented() const { return isWebViewPresented_; }
    WebViewModel *webViewModel() const { return webViewModel_; }
    bool completed() const { return completed_; }
    bool cancelled() const { return cancelled_; }
    bool showsReconstruction() const { return !completed_ || cancelled_; }
    bool showModelView() const { return showModelView_; }
    bool isLoading() const { return isLoading_; }
    bool isShowingAlert() const { return isShowingAlert_; }
    QString alertMessage() const { return alertMessage_; }
    // The generate button's alert before there is a code; the code image's after.
    QString alertTitle() const;
    std::optional<QString> imageUrlString() const { return imageUrlString_; }
    std::optional<QString> displayedImageUrlString() const { return displayedImageUrlString_; }
    CodeArea codeArea() const;
    std::optional<QImage> loadedImage() const { return loadedImage_; }
    QUrl loadedImageSource() const;
    // Why the code image could not be loaded; empty while it loads or once it has.
    QString codeImageError() const { return codeImageError_; }
    QString retryTitle() const;
    const ImageSaver &imageSaver() const { return imageSaver_; }
    bool isSharing() const { return isSharing_; }
    // What sharing did, as the share sheet's stand-in says it.
    QString shareMessage() const { return shareMessage_; }
    bool isTextFieldVisible() const { return isTextFieldVisible_; }
    QString apiKey() const { return apiKey_; }
    void setApiKey(const QString &apiKey);
    bool showAPIKeyEntry() const { return showAPIKeyEntry_; }
    QString enteredAPIKey() const { return enteredAPIKey_; }
    void setEnteredAPIKey(const QString &key);
    QString apiKeyEntryError() const { return apiKeyEntryError_; }
    QString codeMessage() const;
    QString apiKeyPlaceholder() const;
    // The code image's PNG copy in the documents folder; empty without one.
    QString codeImageFile() const;

    // The bindings the reconstruction screen writes.
    void setCompleted(bool value);
    void setCancelled(bool value);

    // The whole screen leaves.
    Q_INVOKABLE void disappear();
    // The reconstruction screen comes and goes: the screen lock is off while it shows.
    Q_INVOKABLE void reconstructionAppeared();
    Q_INVOKABLE void reconstructionDisappeared();

    // Top bar.
    Q_INVOKABLE void reset();
    Q_INVOKABLE void openAPIKeyEntry();
    // Code area.
    Q_INVOKABLE void generate();
    Q_INVOKABLE void dismissAlert();
    Q_INVOKABLE void loadingAppeared();
    // The code image failed to load: fetch it again.
    Q_INVOKABLE void retryCodeImage();
    // The code image's menu.
    Q_INVOKABLE void saveInPhotos();
    Q_INVOKABLE void toggleSaveOnElomir();
    Q_INVOKABLE void openScaleModel();
    Q_INVOKABLE void openBannerCustomisation();
    Q_INVOKABLE void openDesignCustomisation();
    Q_INVOKABLE void shareIt();
    Q_INVOKABLE void shareSheetClosed();
    Q_INVOKABLE void webViewClosed();
    // Account-saving field.
    Q_INVOKABLE void accountFieldAppeared();
    Q_INVOKABLE void saveOnElomir();
    // API key sheet.
    Q_INVOKABLE void saveAPIKey();
    Q_INVOKABLE void cancelAPIKeyEntry();
    // "View in AR".
    Q_INVOKABLE void viewInAR();

signals:
    void environmentChanged();
    void outputFileChanged();
    void progressViewChanged();
    void isWebViewPresentedChanged();
    void completedChanged();
    void cancelledChanged();
    void phaseChanged();
    void showModelViewChanged();
    void isLoadingChanged();
    void isShowingAlertChanged();
    void alertMessageChanged();
    void alertTitleChanged();
    void displayedImageUrlStringChanged();
    void codeAreaChanged();
    void loadedImageChanged();
    void codeImageErrorChanged();
    void isSharingChanged();
    void shareMessageChanged();
    void isTextFieldVisibleChanged();
    void apiKeyChanged();
    void showAPIKeyEntryChanged();
    void enteredAPIKeyChanged();
    void apiKeyEntryErrorChanged();
    void codeMessageChanged();

private:
    void makeProgressView();
    void openPage(CustomisationPage page);
    // `title` replaces the code area's alert title for this alert when it is not empty.
    void showAlert(const QString &message, const QString &title = {});
    void setIsLoading(bool value);
    void setIsWebViewPresented(bool value);
    void setShowModelView(bool value);
    void setIsShowingAlert(bool value);
    void setAlertMessage(const QString &message);
    void setDisplayedImageUrlString(std::optional<QString> value);
    void setIsSharing(bool value);
    void setIsTextFieldVisible(bool value);
    void setShowAPIKeyEntry(bool value);
    void setApiKeyEntryError(const QString &value);
    void setLoadedImage(const QImage &image);
    void setCodeImageError(const QString &error);
    void fetchCodeImage();
    void writeCodeImageFile(const QImage &image);
    QString storedAPIKey() const;
    QString displayedImageUrlStringValue() const { return displayedImageUrlString_.value_or(QString()); }

    QPointer<ReconstructionEnvironment> environment_;
    QString outputFile_;
    ReconstructionProgressView *progressView_ = nullptr;
    bool isWebViewPresented_ = false;
    WebViewModel *webViewModel_;
    bool completed_ = false;
    bool cancelled_ = false;
    bool showModelView_ = false;
    bool isLoading_ = false;
    bool isShowingAlert_ = false;
    std::optional<QString> imageUrlString_;
    QString alertMessage_;
    QString alertTitleOverride_;
    std::optional<QString> displayedImageUrlString_;
    std::optional<QImage> loadedImage_;
    QString codeImageError_;
    bool isFetchingCodeImage_ = false;
    ImageSaver imageSaver_;
    bool isSharing_ = false;
    QString shareMessage_;
    bool isTextFieldVisible_ = false;
    QString apiKey_;
    bool showAPIKeyEntry_ = false;
    QString enteredAPIKey_;
    QString apiKeyEntryError_;
    // The screen lock is off while the reconstruction screen shows; each upload holds
    // its own until its reply, whatever screen is on show by then.
    Device::AwakeHold reconstructionAwake_;
};
