#include "CaptureOverlayControls.h"

#include "AppDataModel.h"

using Kind = ObjectCapture::CaptureState::Kind;

namespace {
const QColor blue(0, 122, 255);
const QString category = QStringLiteral("CaptureOverlayView+Buttons");
} // namespace

CaptureOverlayCaptureButton::CaptureOverlayCaptureButton(const ScreenEnvironment &environment,
                                                         ObjectCapture::Session *session,
                                                         BoolBinding hasDetectionFailed, QObject *parent)
    : QObject(parent),
      environment_(environment),
      logger_(environment.logger(category)),
      appModel_(environment.appModel),
      session_(session),
      hasDetectionFailed_(std::move(hasDetectionFailed))
{
    if (session_)
        connect(session_, &ObjectCapture::Session::stateChanged, this, &CaptureOverlayCaptureButton::labelChanged);
    if (appModel_)
        connect(appModel_, &AppDataModel::isObjectFlippedChanged, this, &CaptureOverlayCaptureButton::labelChanged);
}

QString CaptureOverlayCaptureButton::label() const
{
    const bool ready = session_ && session_->state().kind == Kind::ready;
    if (ready || (appModel_ && appModel_->isObjectFlipped())) {
        //: Title for continue button on the object capture screen.
        //% "Continue"
        return qtTrId("Continue (Object Capture, Capture)");
    }
    //: Title for start capture button on the object capture screen.
    //% "Start Capture"
    return qtTrId("Start Capture (Object Capture)");
}

void CaptureOverlayCaptureButton::tap()
{
    if (!session_)
        return;
    switch (session_->state().kind) {
    case Kind::ready:
        logger_.debug(QStringLiteral("here"));
        hasDetectionFailed_.setValue(!session_->startDetecting());
        break;
    case Kind::detecting:
        session_->startCapturing();
        break;
    default:
        break;
    }
}

CaptureOverlayNextButton::CaptureOverlayNextButton(const ScreenEnvironment &environment, std::function<bool()> isEnabled,
                                                   QObject *parent)
    : QObject(parent), logger_(environment.logger(category)), appModel_(environment.appModel),
      isEnabled_(std::move(isEnabled))
{
}

QString CaptureOverlayNextButton::label() const
{
    //: Title for next button on the object capture screen.
    //% "Next"
    return qtTrId("Next (Object Capture)");
}

void CaptureOverlayNextButton::tap()
{
    if (!isEnabled())
        return;
    logger_.notice(QStringLiteral("%s clicked!"), {label()});
    if (appModel_)
        appModel_->setPreviewModelVisible(!appModel_->showPreviewModel());
}

CaptureOverlayCancelButton::CaptureOverlayCancelButton(const ScreenEnvironment &environment, std::function<bool()> isEnabled,
                                                   QObject *parent)
    : QObject(parent), logger_(environment.logger(category)), appModel_(environment.appModel),
      isEnabled_(std::move(isEnabled))
{
}

QString CaptureOverlayCancelButton::label() const
{
    //: Title for cancel button on the object capture screen.
    //% "Reset"
    return qtTrId("Cancel (Object Capture)");
}

void CaptureOverlayCancelButton::tap()
{
    if (!isEnabled())
        return;
    logger_.notice(QStringLiteral("%s clicked!"), {label()});
    if (appModel_ && appModel_->objectCaptureSession())
        appModel_->objectCaptureSession()->cancel();
}

CaptureOverlayHelpButton::CaptureOverlayHelpButton(const ScreenEnvironment &environment, BoolBinding showInfo,
                                                   QObject *parent)
    : QObject(parent), logger_(environment.logger(category)), showInfo_(std::move(showInfo))
{
}

QString CaptureOverlayHelpButton::label() const
{
    //: Title for help button on the object capture screen to show the tutorial pages.
    //% " "
    return qtTrId("Help (Object Capture)");
}

void CaptureOverlayHelpButton::tap()
{
    logger_.notice(QStringLiteral("%s clicked!"), {label()});
    showInfo_.setValue(true);
}

CaptureOverlayManualShotButton::CaptureOverlayManualShotButton(ObjectCapture::Session *session, QObject *parent)
    : QObject(parent), session_(session)
{
    if (session_)
        connect(session_, &ObjectCapture::Session::canRequestImageCaptureChanged, this,
                &CaptureOverlayManualShotButton::enabledChanged);
}

bool CaptureOverlayManualShotButton::isEnabled() const
{
    return session_ && session_->canRequestImageCapture();
}

QColor CaptureOverlayManualShotButton::color() const
{
    return isEnabled() ? QColor(Qt::white) : blue;
}

void CaptureOverlayManualShotButton::tap()
{
    // A disabled button takes no taps.
    if (isEnabled())
        session_->requestImageCapture();
}

CaptureOverlayNumOfImagesButton::CaptureOverlayNumOfImagesButton(ObjectCapture::Session *session, QObject *parent)
    : QObject(parent), session_(session)
{
    if (session_) {
        connect(session_, &ObjectCapture::Session::numberOfShotsTakenChanged, this, &CaptureOverlayNumOfImagesButton::changed);
        connect(session_, &ObjectCapture::Session::feedbackChanged, this, &CaptureOverlayNumOfImagesButton::changed);
    }
}

QString CaptureOverlayNumOfImagesButton::text() const
{
    if (!session_)
        return QString();
    //: Images taken over maximum number of images.
    //% "%d/%d"
    QString format = qtTrId("%d/%d (Format, # of Images)");
    const int first = format.indexOf(QStringLiteral("%d"));
    if (first >= 0)
        format.replace(first, 2, QString::number(session_->numberOfShotsTaken()));
    const int second = format.indexOf(QStringLiteral("%d"));
    if (second >= 0)
        format.replace(second, 2, QString::number(session_->maximumNumberOfShots()));
    return format;
}

bool CaptureOverlayNumOfImagesButton::isOverCapturing() const
{
    return session_ && session_->feedback().contains(ObjectCapture::Feedback::overCapturing);
}

QColor CaptureOverlayNumOfImagesButton::color() const
{
    return isOverCapturing() ? QColor(Qt::red) : QColor(Qt::white);
}

QString CaptureOverlayHelpButton::accessibleName()
{
    //: Spoken name of the help button on the object capture screen.
    //% "Help"
    return qtTrId("Help (Object Capture, Accessibility)");
}

QString CaptureOverlayManualShotButton::accessibleName()
{
    //: Spoken name of the button that takes an extra photo on the object capture screen.
    //% "Take Photo"
    return qtTrId("Take Photo (Object Capture, Accessibility)");
}

QString CaptureOverlayNumOfImagesButton::accessibleName() const
{
    //: Spoken image counter on the object capture screen; %1 is the "%d/%d" count.
    //% "Images taken: %1"
    QString name = qtTrId("Images taken: %1 (Object Capture, Accessibility)").arg(text());
    if (isOverCapturing()) {
        //: Spoken after the image counter while more images are taken than needed.
        //% "More images than needed"
        name += QStringLiteral(", ") + qtTrId("More images than needed (Object Capture, Accessibility)");
    }
    return name;
}
