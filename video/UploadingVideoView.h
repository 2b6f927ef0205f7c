#pragma once

#include "CameraManager.h"
#include "Device.h"
#include "ImageSaver.h"
#include "PublishingServiceClient.h"
#include "ReconstructionEnvironment.h"
#include "WebViewModel.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

struct VideoScreenEnvironment;

// The video mode's result sheet: starts the chunked upload of the accepted take, shows
// upload and modeling progress, then the Elomir with its actions.
class UploadingVideoView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The video capture screen creates its result sheet.")
    Q_PROPERTY(CameraManager *cameraManager READ cameraManager CONSTANT)
    Q_PROPERTY(WebViewModel *webViewModel READ webViewModel CONSTANT)
    Q_PROPERTY(ReconstructionEnvironment *webEnvironment READ webEnvironment CONSTANT)
    Q_PROPERTY(bool hasLoadedImage READ hasLoadedImage NOTIFY loadedImageChanged)
    Q_PROPERTY(QUrl loadedImageSource READ loadedImageSource NOTIFY loadedImageChanged)
    Q_PROPERTY(QString codeImageError READ codeImageError NOTIFY codeImageErrorChanged)
    Q_PROPERTY(QString retryTitle READ retryTitle CONSTANT)
    Q_PROPERTY(bool isTextFieldVisible READ isTextFieldVisible NOTIFY isTextFieldVisibleChanged)
    Q_PROPERTY(bool isWebViewPresented READ isWebViewPresented WRITE setIsWebViewPresented NOTIFY isWebViewPresentedChanged)
    Q_PROPERTY(bool isSharing READ isSharing NOTIFY isSharingChanged)
    Q_PROPERTY(QString shareMessage READ shareMessage NOTIFY isSharingChanged)
    Q_PROPERTY(bool hasActiveAlert READ hasActiveAlert NOTIFY activeAlertChanged)
    Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY activeAlertChanged)
    Q_PROPERTY(QString alertMessage READ alertMessage NOTIFY activeAlertChanged)
    Q_PROPERTY(QString alertActionTitle READ alertActionTitle NOTIFY activeAlertChanged)
    Q_PROPERTY(QString topButtonTitle READ topButtonTitle NOTIFY displayChanged)
    Q_PROPERTY(Body body READ body NOTIFY displayChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY displayChanged)
    Q_PROPERTY(double progressBarValue READ progressBarValue NOTIFY displayChanged)
    Q_PROPERTY(QString stepText READ stepText NOTIFY displayChanged)
    Q_PROPERTY(QString percentText READ percentText NOTIFY displayChanged)
    Q_PROPERTY(QString remainingTimeText READ remainingTimeText NOTIFY displayChanged)
    Q_PROPERTY(QString generatedMessage READ generatedMessage NOTIFY storedAPIKeyChanged)
    Q_PROPERTY(QString saveOnElomirMenuTitle READ saveOnElomirMenuTitle NOTIFY storedAPIKeyChanged)
    Q_PROPERTY(QString accountAPIKey READ accountAPIKey WRITE setAccountAPIKey NOTIFY accountAPIKeyChanged)
    Q_PROPERTY(QString accountKeyPlaceholder READ accountKeyPlaceholder CONSTANT)
    Q_PROPERTY(QUrl viewInARURL READ viewInARURLOrEmpty NOTIFY displayChanged)
    Q_PROPERTY(QVariantList contextMenuItems READ contextMenuItems NOTIFY storedAPIKeyChanged)

public:
    enum class Body { progress, empty, result };
    Q_ENUM(Body)

    // One alert at a time.
    struct AlertType {
        // `uploadFailed` and `notAnElomirAddress` keep the take and offer to try again.
        enum class Kind { elomir, errorAPI, uploadFailed, notAnElomirAddress, takeNotWritten };
        Kind kind = Kind::elomir;
        QString text; // elomir only
        bool operator==(const AlertType &other) const { return kind == other.kind && text == other.text; }
    };

    UploadingVideoView(CameraManager &cameraManager, const VideoScreenEnvironment &environment, QObject *parent = nullptr);
    ~UploadingVideoView() override;

    CameraManager *cameraManager() const { return &cameraManager_; }
    WebViewModel *webViewModel() { return &webViewModel_; }
    // Where the web page sheet keeps downloads, its clock and console.
    ReconstructionEnvironment *webEnvironment() const { return webEnvironment_; }
    const std::optional<QImage> &loadedImage() const { return loadedImage_; }
    bool hasLoadedImage() const { return loadedImage_.has_value(); }
    // The fetched code image for the drawing; empty until it has loaded.
    QUrl loadedImageSource() const;
    // Why the code image could not be shown; empty while it loads or once it has.
    QString codeImageError() const { return codeImageError_; }
    QString retryTitle() const;
    bool isTextFieldVisible() const { return isTextFieldVisible_; }
    bool isWebViewPresented() const { return isWebViewPresented_; }
    void setIsWebViewPresented(bool value);
    bool isSharing() const { return isSharing_; }
    // What sharing did, as the share sheet's stand-in says it.
    QString shareMessage() const { return shareMessage_; }
    const std::optional<AlertType> &activeAlert() const { return activeAlert_; }
    bool hasActiveAlert() const { return activeAlert_.has_value(); }
    QString alertTitle() const;
    QString alertMessage() const;
    // The alert's second button, empty for alerts with "OK" only.
    QString alertActionTitle() const;
    ImageSaver &imageSaver() { return imageSaver_; }

    QString topButtonTitle() const;
    Body body() const;
    QString statusText() const;
    double progressBarValue() const;
    QString stepText() const;
    QString percentText() const;
    QString remainingTimeText() const; // empty when there is no estimate
    QString generatedMessage() const;
    QString saveOnElomirMenuTitle() const;
    QString accountAPIKey() const;
    void setAccountAPIKey(const QString &key);
    QString accountKeyPlaceholder() const;
    std::optional<QUrl> viewInARURL() const;
    QUrl viewInARURLOrEmpty() const { return viewInARURL().value_or(QUrl()); }
    // Title and symbol of each item of the code image's menu, in order.
    QVariantList contextMenuItems() const;

    // Screen events.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();
    // Fetches the code image once: it is drawn, saved as a file and kept for Photos and sharing.
    Q_INVOKABLE void resultViewAppeared();
    // The code image could not be shown: fetch it again.
    Q_INVOKABLE void retryCodeImage();

    // Controls.
    Q_INVOKABLE void topButtonTapped();
    Q_INVOKABLE void viewInARTapped();
    Q_INVOKABLE void saveInPhotosTapped();
    Q_INVOKABLE void saveOnElomirMenuTapped();
    Q_INVOKABLE void openPage(int page); // a CustomisationPage
    Q_INVOKABLE void shareTapped();
    Q_INVOKABLE void shareSheetClosed();
    Q_INVOKABLE void saveOnElomirTapped();
    Q_INVOKABLE void alertOKTapped();
    // The two buttons of the alerts that keep the take.
    Q_INVOKABLE void alertTryAgainTapped();
    Q_INVOKABLE void alertCancelTapped();

    static QString fileNameForSavedImage(const QDateTime &localTime);

signals:
    void loadedImageChanged();
    void codeImageErrorChanged();
    void isTextFieldVisibleChanged();
    void isWebViewPresentedChanged();
    void isSharingChanged();
    void activeAlertChanged();
    void displayChanged();
    void storedAPIKeyChanged();
    void accountAPIKeyChanged();
    // The sheet asks to be closed.
    void dismissRequested();
    // A fetch of the code image has ended (shown and saved, or not).
    void imageFileSaveFinished();

private:
    void startUploadIfTakeIsReady();
    // Every chunk is in and none carried the code's address: there will be no code.
    void checkForCodeAddress();
    void setActiveAlert(std::optional<AlertType> alert);
    void setIsTextFieldVisible(bool value);
    void setIsSharing(bool value);
    void dismiss();
    void noSlotAlertChanged();
    void uploadFailedAlertChanged();
    void checkForRecordingFailure();
    void fetchCodeImage();
    void codeImageFetched(const QImage &image, const QString &fileName);
    void setCodeImageError(const QString &error);
    void saveImageFile(const QImage &image, const QString &fileName);

    CameraManager &cameraManager_;
    Device &device_;
    Scheduler &scheduler_;
    Console &console_;
    PublishingServiceClient &client_;
    QString documentsFolder_;
    ReconstructionEnvironment *webEnvironment_;
    WebViewModel webViewModel_;
    // The account panel's field: what was typed, also when the secure store keeps nothing.
    QString accountAPIKey_;
    QString accountKeyNotKept_; // why the typed key could not be stored, empty when it was
    bool isShown_ = false;
    Device::AwakeHold awake_; // while the sheet is on show
    std::optional<QImage> loadedImage_;
    QString codeImageError_;
    bool isFetchingCodeImage_ = false;
    QString shareMessage_;
    bool isTextFieldVisible_ = false;
    bool isWebViewPresented_ = false;
    bool isSharing_ = false;
    ImageSaver imageSaver_;
    std::optional<AlertType> activeAlert_;
};
