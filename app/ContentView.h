#pragma once

#include "ScreenEnvironment.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "AppDataModel.h"
#include "DocumentsFolder.h"
#include "ReconstructionEnvironment.h"

#include "CapturePrimaryView.h"
#include "UploadingVideoView.h"
#include "VideoCaptureView.h"

#include <functional>

// The root screen: chooses what is on show from the capture model, raises the
// reconstruction sheet and owns the two application-wide alerts.
class ContentView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(AppDataModel *appModel READ appModel CONSTANT)
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(CapturePrimaryView *capturePrimaryView READ capturePrimaryView NOTIFY screenChanged)
    Q_PROPERTY(bool darkColorScheme READ darkColorScheme CONSTANT)
    Q_PROPERTY(bool showReconstructionView READ showReconstructionView NOTIFY showReconstructionViewChanged)
    Q_PROPERTY(QString reconstructionOutputFile READ reconstructionOutputFile NOTIFY showReconstructionViewChanged)
    Q_PROPERTY(QString reconstructionPlaceholder READ reconstructionPlaceholder CONSTANT)
    Q_PROPERTY(ReconstructionEnvironment *reconstructionEnvironment READ reconstructionEnvironment CONSTANT)
    Q_PROPERTY(bool showErrorAlert READ showErrorAlert NOTIFY showErrorAlertChanged)
    Q_PROPERTY(bool showInfoAlert READ showInfoAlert NOTIFY showInfoAlertChanged)
    Q_PROPERTY(QString infoAlertTitle READ infoAlertTitle CONSTANT)
    Q_PROPERTY(QString infoAlertMessage READ infoAlertMessage NOTIFY showInfoAlertChanged)
    Q_PROPERTY(QString errorAlertTitle READ errorAlertTitle CONSTANT)
    Q_PROPERTY(QString alertButtonTitle READ alertButtonTitle CONSTANT)
    Q_PROPERTY(bool showInfo READ showInfo WRITE setShowInfo NOTIFY showInfoChanged)
    Q_PROPERTY(QString videoCapturePlaceholder READ videoCapturePlaceholder CONSTANT)
    Q_PROPERTY(VideoCaptureView *videoCaptureView READ videoCaptureView NOTIFY screenChanged)

public:
    // What the root screen shows; `nothing` leaves it blank (sheets and alerts aside).
    enum class Screen { Nothing, CaptureScreen, BusyIndicator, VideoCapture };
    Q_ENUM(Screen)

    struct Services {
        QSettings &settings;
        const DocumentsFolder &documents;
        // What the result flow in the reconstruction sheet needs; none: the sheet says so.
        ReconstructionEnvironment *reconstruction = nullptr;
        // Makes the video mode's screen; none: the root screen says the mode is missing.
        std::function<VideoCaptureView *(QObject *parent)> makeVideoCaptureView;
    };

    ContentView(const ScreenEnvironment &environment, const Services &services, QObject *parent = nullptr);
    ~ContentView() override;

    AppDataModel *appModel() const { return appModel_; }
    Screen screen() const { return screen_; }
    CapturePrimaryView *capturePrimaryView() const { return capturePrimaryView_; }
    bool darkColorScheme() const { return environment_.colorScheme == ColorScheme::dark; }
    bool showReconstructionView() const { return showReconstructionView_; }
    // The model file the result flow writes; empty when the sheet has nothing to show.
    QString reconstructionOutputFile() const;
    QString reconstructionPlaceholder() const;
    ReconstructionEnvironment *reconstructionEnvironment() const { return services_.reconstruction; }
    // Made once, when the device proves unable to capture, and kept for the process's life.
    VideoCaptureView *videoCaptureView() const { return videoCaptureView_; }
    bool showErrorAlert() const { return showErrorAlert_; }
    bool showInfoAlert() const;
    QString infoAlertTitle() const;
    QString infoAlertMessage() const;
    QString errorAlertTitle() const;
    QString alertButtonTitle() const;
    bool showInfo() const { return showInfo_; }
    void setShowInfo(bool value);
    QString videoCapturePlaceholder() const;

    // What shows for the model's capability and state.
    static Screen screenFor(bool lidarEquipped, ModelState state, bool hasSession);
    // "Elomir-Object-Capture-app-" + the scan's timestamp (or "default") + ".usdz".
    static QString modelFileName(const QSettings &settings);

    // First appearance writes `ready`, which replaces the capture begun at start-up.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void dismissInfoAlert();
    Q_INVOKABLE void acknowledgeErrorAlert();

signals:
    void screenChanged();
    void showReconstructionViewChanged();
    void showErrorAlertChanged();
    void showInfoAlertChanged();
    void showInfoChanged();

private:
    void onStateChanged();
    void chooseScreen();
    void setShowReconstructionView(bool value);
    void setShowErrorAlert(bool value);

    ScreenEnvironment environment_;
    Services services_;
    Logger logger_;
    QPointer<AppDataModel> appModel_;
    ModelState lastState_;
    Screen screen_ = Screen::Nothing;
    CapturePrimaryView *capturePrimaryView_ = nullptr;
    VideoCaptureView *videoCaptureView_ = nullptr;
    ObjectCapture::Session *shownSession_ = nullptr;
    bool appeared_ = false;
    bool showReconstructionView_ = false;
    bool showErrorAlert_ = false;
    bool showInfo_ = false;
};
