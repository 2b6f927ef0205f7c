#pragma once

#include "BoolBinding.h"
#include "CameraManager.h"
#include "HelpPageView.h"
#include "MotionTracker.h"
#include "Scheduler.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class Device;
class PublishingServiceClient;
class ReconstructionEnvironment;
class UploadingVideoView;

// What the video screens need from the application: the device, the clock, the
// service client, and how to make the recorder and the tracker (real or simulated).
struct VideoScreenEnvironment {
    Device &device;
    Scheduler &scheduler;
    Console &console;
    PublishingServiceClient &client;
    QString documentsFolder;                 // the application's own documents folder
    std::function<std::unique_ptr<CameraManager>()> makeCameraManager;
    std::function<std::unique_ptr<MotionTracker>()> makeMotionTracker;
    // The help pages the capture screen shows too, kept up by `showInfo`.
    std::function<HelpPageView *(BoolBinding showInfo, QObject *parent)> makeHelpPage;
    // The web page sheet's environment (downloads to the documents folder, clock, console).
    ReconstructionEnvironment *webPages = nullptr;
};

// The video mode's screen: live picture, one 60-second take while circling the object,
// the coverage ring, the verdict on the take, and the API key sheet. The drawing is
// QML; this class holds the screen's state and runs its actions.
class VideoCaptureView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application creates the video capture screen.")
    Q_PROPERTY(CameraManager *cameraManager READ cameraManager CONSTANT)
    Q_PROPERTY(MotionTracker *motionTracker READ motionTracker CONSTANT)
    Q_PROPERTY(bool showPermissionAlert READ showPermissionAlert WRITE setShowPermissionAlert NOTIFY showPermissionAlertChanged)
    Q_PROPERTY(bool showIncompleteCoverageAlert READ showIncompleteCoverageAlert WRITE setShowIncompleteCoverageAlert NOTIFY showIncompleteCoverageAlertChanged)
    Q_PROPERTY(bool showRecordingFailedAlert READ showRecordingFailedAlert NOTIFY recordingFailedAlertChanged)
    Q_PROPERTY(QString recordingFailedAlertMessage READ recordingFailedAlertMessage NOTIFY recordingFailedAlertChanged)
    Q_PROPERTY(int recordingTime READ recordingTime NOTIFY recordingTimeChanged)
    Q_PROPERTY(bool showUploadingSheet READ showUploadingSheet NOTIFY showUploadingSheetChanged)
    Q_PROPERTY(bool showAPIKeyEntry READ showAPIKeyEntry WRITE setShowAPIKeyEntry NOTIFY showAPIKeyEntryChanged)
    Q_PROPERTY(QString enteredAPIKey READ enteredAPIKey WRITE setEnteredAPIKey NOTIFY enteredAPIKeyChanged)
    Q_PROPERTY(QList<int> animatedSegments READ animatedSegmentList NOTIFY animatedSegmentsChanged)
    Q_PROPERTY(bool isCameraReady READ isCameraReady NOTIFY isCameraReadyChanged)
    Q_PROPERTY(bool showInfo READ showInfo WRITE setShowInfo NOTIFY showInfoChanged)
    Q_PROPERTY(HelpPageView *helpPageView READ helpPageView NOTIFY showInfoChanged)
    Q_PROPERTY(bool isCoverageComplete READ isCoverageComplete NOTIFY coverageChanged)
    Q_PROPERTY(double arcFraction READ arcFraction NOTIFY recordingTimeChanged)
    Q_PROPERTY(QString elapsedTimeText READ elapsedTimeText NOTIFY recordingTimeChanged)
    Q_PROPERTY(QString apiKeySaveTitle READ apiKeySaveTitle NOTIFY storedAPIKeyChanged)
    Q_PROPERTY(QString apiKeyEntryError READ apiKeyEntryError NOTIFY apiKeyEntryErrorChanged)
    Q_PROPERTY(UploadingVideoView *uploadingView READ uploadingView NOTIFY showUploadingSheetChanged)

public:
    static constexpr int maxDuration = 60;

    explicit VideoCaptureView(VideoScreenEnvironment environment, QObject *parent = nullptr);
    ~VideoCaptureView() override;

    CameraManager *cameraManager() const { return cameraManager_.get(); }
    MotionTracker *motionTracker() const { return motionTracker_.get(); }
    bool showPermissionAlert() const { return showPermissionAlert_; }
    void setShowPermissionAlert(bool value);
    bool showIncompleteCoverageAlert() const { return showIncompleteCoverageAlert_; }
    void setShowIncompleteCoverageAlert(bool value);
    // A take ended without a file: the platform reported an error, or no camera recorded it.
    bool showRecordingFailedAlert() const { return !recordingFailedAlertMessage_.isEmpty(); }
    QString recordingFailedAlertMessage() const { return recordingFailedAlertMessage_; }
    int recordingTime() const { return recordingTime_; }
    bool isTimerRunning() const { return timer_ != nullptr; }
    bool showUploadingSheet() const { return showUploadingSheet_; }
    bool showAPIKeyEntry() const { return showAPIKeyEntry_; }
    void setShowAPIKeyEntry(bool value);
    QString enteredAPIKey() const { return enteredAPIKey_; }
    void setEnteredAPIKey(const QString &key);
    const QSet<int> &animatedSegments() const { return animatedSegments_; }
    QList<int> animatedSegmentList() const;
    bool isCameraReady() const { return isCameraReady_; }
    bool showInfo() const { return showInfo_; }
    HelpPageView *helpPageView() const { return helpPageView_; }
    void setShowInfo(bool value);
    UploadingVideoView *uploadingView() const { return uploadingView_; }

    // The ring's hint: all 72 segments recorded by the tracker.
    bool isCoverageComplete() const;
    // The record control's red arc, 0...1.
    double arcFraction() const;
    // Elapsed time under the record control, "%01d:%02d".
    QString elapsedTimeText() const;
    // "Save" while no key is stored, else "Update".
    QString apiKeySaveTitle() const;
    // Why the API key sheet's key was not kept; empty when it was.
    QString apiKeyEntryError() const { return apiKeyEntryError_; }

    // Screen events.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();

    // Controls.
    Q_INVOKABLE void recordTapped();
    Q_INVOKABLE void cancelTapped();
    Q_INVOKABLE void resetTapped();
    Q_INVOKABLE void apiKeyTapped();
    Q_INVOKABLE void helpTapped();
    // Alerts.
    Q_INVOKABLE void generateModelTapped();
    Q_INVOKABLE void postRecordingCancelTapped();
    Q_INVOKABLE void permissionAlertOKTapped();
    Q_INVOKABLE void incompleteCoverageAlertOKTapped();
    Q_INVOKABLE void recordingFailedAlertOKTapped();
    // API key sheet.
    Q_INVOKABLE void saveAPIKeyTapped();
    Q_INVOKABLE void obtainAPIKeyTapped();
    Q_INVOKABLE void apiKeySheetCancelTapped();
    // The result sheet was closed.
    Q_INVOKABLE void uploadingSheetDismissed();

    // Alert and sheet texts.
    Q_INVOKABLE static QString permissionAlertTitle();
    Q_INVOKABLE static QString permissionAlertMessage();
    Q_INVOKABLE static QString incompleteCoverageAlertTitle();
    Q_INVOKABLE static QString incompleteCoverageAlertMessage();
    Q_INVOKABLE static QString postRecordingAlertTitle();
    Q_INVOKABLE static QString postRecordingAlertMessage();
    Q_INVOKABLE static QString generateModelButtonTitle();
    Q_INVOKABLE static QString recordingFailedAlertTitle();
    // What the user is told of a take the platform could not write.
    static QString takeNotWrittenMessage(const QString &failure);

signals:
    void showPermissionAlertChanged();
    void showIncompleteCoverageAlertChanged();
    void recordingFailedAlertChanged();
    void recordingTimeChanged();
    void showUploadingSheetChanged();
    void showAPIKeyEntryChanged();
    void enteredAPIKeyChanged();
    void animatedSegmentsChanged();
    void isCameraReadyChanged();
    void showInfoChanged();
    void coverageChanged();
    void storedAPIKeyChanged();
    void apiKeyEntryErrorChanged();

private:
    void resetTakeState();
    void startTake();
    void finishTake(bool cancelled);
    void setRecordingTime(int seconds);
    void setShowUploadingSheet(bool value);
    void setAnimatedSegments(QSet<int> segments);
    void setApiKeyEntryError(const QString &error);
    void segmentsChanged();
    void recordingFailureChanged();
    void setRecordingFailedAlertMessage(const QString &message);

    VideoScreenEnvironment environment_;
    std::unique_ptr<CameraManager> cameraManager_;
    std::unique_ptr<MotionTracker> motionTracker_;
    bool showPermissionAlert_ = false;
    bool showIncompleteCoverageAlert_ = false;
    QString recordingFailedAlertMessage_;
    int recordingTime_ = 0;
    TimerHandle timer_;
    bool showUploadingSheet_ = false;
    bool showAPIKeyEntry_ = false;
    QString enteredAPIKey_;
    QString apiKeyEntryError_;
    QSet<int> animatedSegments_;
    bool isCameraReady_ = false;
    bool showInfo_ = false;
    HelpPageView *helpPageView_ = nullptr; // while the help sheet is up
    QPointer<UploadingVideoView> uploadingView_;
};
