/*
 * Maps the capture model's state to what the root screen shows. Model signals lead to
 * chooseScreen(), which swaps the capture screen or creates the video screen, while
 * onStateChanged() also drives the reconstruction sheet and the failure alert. appear() has to be
 * called once to move the model to `ready`; until then a capture screen is built but not told to
 * appear. The setters emit on a real change, which keeps QML bindings from running for nothing.
 */
#include "ContentView.h"

#include "AlertTexts.h"

#include "CapturePrimaryView.h"

// lastState_ starts at the model's present state, so a first notification that repeats that state
// raises no alert or sheet.
ContentView::ContentView(const ScreenEnvironment &environment, const Services &services, QObject *parent)
    : QObject(parent),
      environment_(environment),
      services_(services),
      logger_(environment.logger(QStringLiteral("ContentView"))),
      appModel_(environment.appModel),
      lastState_(environment.appModel ? environment.appModel->state() : ModelState::notSet)
{
    if (appModel_) {
        connect(appModel_, &AppDataModel::stateChanged, this, &ContentView::onStateChanged);
        connect(appModel_, &AppDataModel::lidarEquippedChanged, this, &ContentView::chooseScreen);
        connect(appModel_, &AppDataModel::objectCaptureSessionChanged, this, &ContentView::chooseScreen);
        connect(appModel_, &AppDataModel::showAlertChanged, this, &ContentView::showInfoAlertChanged);
        connect(appModel_, &AppDataModel::alertMessageChanged, this, &ContentView::showInfoAlertChanged);
    }
    // The model may already hold a state and a session, and no signal will repeat them, so the
    // first screen is chosen here.
    chooseScreen();
}

ContentView::~ContentView() = default;

void ContentView::appear()
{
    // Later appearances return here; writing `ready` again would restart the flow in the middle of
    // a capture.
    if (appeared_ || !appModel_)
        return;
    // Set before the state is written: the write can reach chooseScreen() through the signal, and
    // that method makes a new capture screen appear only when this flag is set.
    appeared_ = true;
    // Noted before the write, which may replace or remove the capture screen.
    const bool wasShowingCapture = capturePrimaryView_ != nullptr;
    appModel_->setState(ModelState::ready);
    // Writing `ready` again over `ready` changes nothing; the screen on show appears now.
    if (wasShowingCapture && capturePrimaryView_ && !capturePrimaryView_->cameraSessionReady())
        capturePrimaryView_->appear();
}

void ContentView::onStateChanged()
{
    const ModelState state = appModel_->state();
    // A repeated notification must not reopen an alert the user has acknowledged or touch the
    // sheet; the screen is still chosen again below.
    if (state != lastState_) {
        lastState_ = state;
        if (state == ModelState::failed) {
            setShowErrorAlert(true);
            setShowReconstructionView(false);
        } else {
            setShowErrorAlert(false);
            // Going from reconstructing to viewing keeps the value true, so the sheet stays open
            // without a change signal.
            setShowReconstructionView(state == ModelState::reconstructing || state == ModelState::viewing);
        }
    }
    chooseScreen();
}

// The order matters: the old capture screen leaves the property and disappears first, the new one
// is created, the signal lets QML rebind, and after that the old object is handed to
// deleteLater().
void ContentView::chooseScreen()
{
    ObjectCapture::Session *session = nullptr;
    Screen wanted = Screen::Nothing;
    if (appModel_) {
        wanted = screenFor(appModel_->lidarEquipped(), appModel_->state(), appModel_->objectCaptureSession() != nullptr);
        if (wanted == Screen::CaptureScreen)
            session = appModel_->objectCaptureSession();
    }
    // The session counts as well as the screen: a new session under CaptureScreen still needs a
    // new view.
    if (wanted == screen_ && session == shownSession_)
        return;
    // A capture screen belongs to one session; a new session gets a fresh screen.
    CapturePrimaryView *old = capturePrimaryView_;
    capturePrimaryView_ = nullptr;
    if (old)
        old->disappear();
    if (wanted == Screen::CaptureScreen)
        capturePrimaryView_ = new CapturePrimaryView(environment_, session, this);
    // Made at most once and kept when another screen takes over, so coming back to the video mode
    // finds the same object.
    if (wanted == Screen::VideoCapture && !videoCaptureView_ && services_.makeVideoCaptureView)
        videoCaptureView_ = services_.makeVideoCaptureView(this);
    shownSession_ = session;
    screen_ = wanted;
    emit screenChanged();
    if (capturePrimaryView_ && appeared_)
        capturePrimaryView_->appear();
    // Deferred because this method can run inside a call that came from the old screen.
    if (old)
        old->deleteLater();
}

ContentView::Screen ContentView::screenFor(bool lidarEquipped, ModelState state, bool hasSession)
{
    // The video mode is the only way for a device that cannot capture.
    if (!lidarEquipped)
        return Screen::VideoCapture;
    switch (state) {
    case ModelState::capturing:
        // The state may reach capturing before its session exists; the session's change signal
        // then brings the choice back here.
        return hasSession ? Screen::CaptureScreen : Screen::Nothing;
    case ModelState::ready:
    case ModelState::completed:
    case ModelState::restart:
        return Screen::BusyIndicator;
    default:
        return Screen::Nothing;
    }
}

QString ContentView::modelFileName(const QSettings &settings)
{
    // A stored 1700000000 gives "Elomir-Object-Capture-app-1700000000.usdz"; a missing value or
    // text that is no number gives "default" in its place.
    const QVariant stored = settings.value(QStringLiteral("timestamp"));
    bool isNumber = false;
    const qint64 seconds = stored.toLongLong(&isNumber);
    const QString stamp = stored.isValid() && isNumber ? QString::number(seconds) : QStringLiteral("default");
    return QStringLiteral("Elomir-Object-Capture-app-") + stamp + QStringLiteral(".usdz");
}

// Needs the model, its scan folder manager and a documents path; if one is absent the result is
// empty. QML reads it again when the sheet opens or closes.
QString ContentView::reconstructionOutputFile() const
{
    if (!appModel_ || !appModel_->scanFolderManager())
        return QString();
    if (services_.documents.path().isEmpty())
        return QString();
    return services_.documents.filePath(modelFileName(services_.settings));
}

QString ContentView::reconstructionPlaceholder() const
{
    return QStringLiteral("This build has no reconstruction and result screens.");
}

QString ContentView::videoCapturePlaceholder() const
{
    return QStringLiteral("This device cannot run guided capture. The video capture screen is not part of this build yet.");
}

bool ContentView::showInfoAlert() const
{
    return appModel_ && appModel_->showAlert();
}

QString ContentView::infoAlertTitle() const
{
    //: Title of the alert that shows why the capture failed.
    //% "Info"
    return qtTrId("Info");
}

QString ContentView::infoAlertMessage() const
{
    return appModel_ ? appModel_->alertMessage() : QString();
}

QString ContentView::errorAlertTitle() const
{
    //: Title of the alert shown when capturing failed.
    //% "Camera access is required to use the Elomir Object Capture app. Please go to Settings > Privacy > Camera, and allow access for Elomir."
    return qtTrId("Camera access is required to use the Elomir Object Capture app. Please go to Settings > Privacy > Camera, and allow access for Elomir.");
}

QString ContentView::alertButtonTitle() const
{
    return AlertTexts::ok();
}

void ContentView::dismissInfoAlert()
{
    if (appModel_)
        appModel_->setShowAlert(false);
}

void ContentView::acknowledgeErrorAlert()
{
    // Cleared before the restart, so the alert is gone even if there is no model to write to.
    setShowErrorAlert(false);
    logger_.notice(QStringLiteral("Calling restart..."));
    if (appModel_)
        appModel_->setState(ModelState::restart);
}

void ContentView::setShowInfo(bool value)
{
    if (showInfo_ == value)
        return;
    showInfo_ = value;
    emit showInfoChanged();
}

void ContentView::setShowReconstructionView(bool value)
{
    if (showReconstructionView_ == value)
        return;
    showReconstructionView_ = value;
    emit showReconstructionViewChanged();
}

void ContentView::setShowErrorAlert(bool value)
{
    if (showErrorAlert_ == value)
        return;
    showErrorAlert_ = value;
    emit showErrorAlertChanged();
}
