#pragma once

#include "CameraManager.h"
#include "ImageSaver.h"
#include "PublishingServiceClient.h"
#include "ReconstructionEnvironment.h"
#include "WebViewModel.h"

#include <QImage>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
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
    Q_PROPERTY(bool isTextFieldVisible READ isTextFieldVisible NOTIFY isTextFieldVisibleChanged)
    Q_PROPERTY(bool isWebViewPresented READ isWebViewPresented WRITE setIsWebViewPresented NOTIFY isWebViewPresentedChanged)
    Q_PROPERTY(bool isSharing READ isSharing NOTIFY isSharingChanged)
    Q_PROPERTY(bool hasActiveAlert READ hasActiveAlert NOTIFY activeAlertChanged)
    Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY activeAlertChanged)
    Q_PROPERTY(QString alertMessage READ alertMessage NOTIFY activeAlertChanged)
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
        enum class Kind { elomir, errorAPI, uploadFailed };
        Kind kind = Kind::elomir;
        QString text; // elomir only
        bool operator==(const AlertType &other) const { return kind == other.kind && text == other.text; }
    };

    // The code image is a few hundred pixels of black and white: anything far larger is not one.
    static constexpr qint64 maxCodeImageBytes = 4 * 1024 * 1024;
    static constexpr int maxCodeImageSide = 4096;
    static constexpr std::chrono::seconds requestDuration{60};

    UploadingVideoView(CameraManager &cameraManager, const VideoScreenEnvironment &environment, QObject *parent = nullptr);
    ~UploadingVideoView() override;

    CameraManager *cameraManager() const { return &cameraManager_; }
    WebViewModel *webViewModel() { return &webViewModel_; }
    // Where the web page sheet keeps downloads, its clock and console.
    ReconstructionEnvironment *webEnvironment() const { return webEnvironment_; }
    const std::optional<QImage> &loadedImage() const { return loadedImage_; }
    bool hasLoadedImage() const { return loadedImage_.has_value(); }
    bool isTextFieldVisible() const { return isTextFieldVisible_; }
    bool isWebViewPresented() const { return isWebViewPresented_; }
    void setIsWebViewPresented(bool value);
    bool isSharing() const { return isSharing_; }
    const std::optional<AlertType> &activeAlert() const { return activeAlert_; }
    bool hasActiveAlert() const { return activeAlert_.has_value(); }
    QString alertTitle() const;
    QString alertMessage() const;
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
    Q_INVOKABLE void resultViewAppeared(); // starts saving the image file
    Q_INVOKABLE void codeImageAppeared();  // starts loading the image for Photos and sharing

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

    static QString fileNameForSavedImage(const QDateTime &localTime);

signals:
    void loadedImageChanged();
    void isTextFieldVisibleChanged();
    void isWebViewPresentedChanged();
    void isSharingChanged();
    void activeAlertChanged();
    void displayChanged();
    void storedAPIKeyChanged();
    void accountAPIKeyChanged();
    // The sheet asks to be closed.
    void dismissRequested();
    // The automatic image file save has ended (written or not).
    void imageFileSaveFinished();

private:
    void startUploadIfTakeIsReady();
    bool isShown_ = false;
    bool uploadStarted_ = false;
    void setActiveAlert(std::optional<AlertType> alert);
    void setIsTextFieldVisible(bool value);
    void setIsSharing(bool value);
    void dismiss();
    void noSlotAlertChanged();
    void uploadFailedAlertChanged();
    // The code image from `imageURL`, bounded in bytes and pixels; `error` set on failure.
    struct FetchedImage {
        enum class Kind { image, transportError, noData, notAnImage };
        Kind kind = Kind::noData;
        QImage image;
        QString error;
    };
    void fetchCodeImage(std::function<void(FetchedImage)> completion);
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
    std::optional<QImage> loadedImage_;
    bool isTextFieldVisible_ = false;
    bool isWebViewPresented_ = false;
    bool isSharing_ = false;
    ImageSaver imageSaver_;
    std::optional<AlertType> activeAlert_;
    QNetworkAccessManager sharedSession_;
};
