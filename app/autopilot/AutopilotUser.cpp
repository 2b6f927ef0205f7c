/*
 * Plays a person using the application, on the photo path or the video path. A repeating glance
 * reads the screen objects' properties by name and does at most the next sensible thing: tap a
 * button, fill a field, drag a box corner or wait. The current step guards against doing an action
 * twice and carries a deadline in the application's time. On the video path a second, faster timer
 * walks the phone around the object. Both paths end once, through succeed() or fail(), which stop
 * the timers and emit finished().
 */
#include "AutopilotUser.h"

#include "ScreenReader.h"
#include "SimulatedCaptureSession.h"
#include "SimulatedPhone.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

using namespace ScreenReader;
using namespace std::chrono_literals;

namespace {
// How often the user looks at the screen, and how finely the walk is simulated.
constexpr Scheduler::Duration glanceInterval = 250ms;
// Finer than a glance, so the camera sees smooth movement: at the video pace one step is about
// 0.13 degrees.
constexpr Scheduler::Duration walkStep = 20ms;
// One full circle around the object in a little less than the one-minute take.
constexpr double videoDegreesPerSecond = 360.0 / 54.0;

// An enum property read through the meta-object system arrives as a QVariant; its text is its key
// name, which the comparisons with "CaptureScreen" or "orbit3" rely on.
QString enumText(const QVariant &value)
{
    return value.toString();
}
} // namespace

// The first step is set directly, without a start time; start() supplies that before the first
// glance checks a deadline.
AutopilotUser::AutopilotUser(Path path, QObject *contentView, QObject *screenRoot, Services services, QObject *parent)
    : QObject(parent), path_(path), contentView_(contentView), screenRoot_(screenRoot), services_(std::move(services)),
      step_(path == Path::photo ? Step::capturing : Step::waitingForCamera)
{
}

AutopilotUser::~AutopilotUser() = default;

void AutopilotUser::start()
{
    startedAt_ = services_.scheduler.now();
    stepStartedAt_ = startedAt_;
    say(path_ == Path::photo ? QStringLiteral("autopilot user: photo path, guided capture around the object")
                             : QStringLiteral("autopilot user: video path, one covered take around the object"));
    // The handle owns the repetition, and resetting it in succeed() or fail() ends the glances.
    glance_ = services_.scheduler.repeating(glanceInterval, [this] { look(); });
}

// Entering the same step again keeps its start time, so repeated calls cannot push the deadline
// back.
void AutopilotUser::enterStep(Step step)
{
    if (step == step_)
        return;
    step_ = step;
    stepStartedAt_ = services_.scheduler.now();
}

// A new step needs an entry here and in stepName(); without one it gets the 60 s at the end and an
// empty name in failure messages.
Scheduler::Duration AutopilotUser::deadline(Step step)
{
    using std::chrono::seconds;
    // Generous for this machine at any demo speed, in the application's time; a request
    // has 60 s of its own, so the steps that wait for the service allow more.
    switch (step) {
    case Step::capturing: return seconds(900);
    case Step::reconstructing: return seconds(1200);
    case Step::generating: return seconds(150);
    case Step::openingAccountField: return seconds(10);
    case Step::savingToAccount: return seconds(90);
    case Step::viewingInAR: return seconds(10);
    case Step::viewing: return seconds(60);
    case Step::waitingForCamera: return seconds(30);
    case Step::recording: return seconds(120);
    case Step::confirmingTake: return seconds(30);
    case Step::uploading: return seconds(1200);
    case Step::done: break;
    }
    return seconds(60);
}

QString AutopilotUser::stepName(Step step)
{
    switch (step) {
    case Step::capturing: return QStringLiteral("capturing");
    case Step::reconstructing: return QStringLiteral("reconstructing");
    case Step::generating: return QStringLiteral("generating");
    case Step::openingAccountField: return QStringLiteral("opening the account field");
    case Step::savingToAccount: return QStringLiteral("saving to the account");
    case Step::viewingInAR: return QStringLiteral("viewing in AR");
    case Step::viewing: return QStringLiteral("viewing");
    case Step::waitingForCamera: return QStringLiteral("waiting for the camera");
    case Step::recording: return QStringLiteral("recording");
    case Step::confirmingTake: return QStringLiteral("confirming the take");
    case Step::uploading: return QStringLiteral("uploading");
    case Step::done: return QStringLiteral("done");
    }
    return QString();
}

// Checks the limits first, then lets the path act. A ScreenError thrown while reading or tapping
// ends the run as a failure instead of leaving the timer's callback.
void AutopilotUser::look()
{
    if (finished_)
        return;
    if (!contentView_)
        return fail(QStringLiteral("the root screen went away"));
    const QDateTime now = services_.scheduler.now();
    // Compared in milliseconds: savingToAccount has 90 s, so the first glance after 90000 ms
    // fails. Glances are 250 ms apart, so the failure can come slightly late.
    if (stepStartedAt_.msecsTo(now) > deadline(step_).count())
        return fail(QStringLiteral("nothing moved on for %1 s of the application's time")
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(deadline(step_)).count()));
    if (startedAt_.secsTo(now) > services_.giveUpAfterSeconds)
        return fail(QStringLiteral("the whole path took more than %1 s of the application's time").arg(services_.giveUpAfterSeconds));
    try {
        if (path_ == Path::photo)
            lookAtPhotoPath();
        else
            lookAtVideoPath();
    } catch (const ScreenError &error) {
        fail(QString::fromStdString(error.what()));
    }
}

void AutopilotUser::lookAtPhotoPath()
{
    QObject *root = contentView_;
    // Alerts come before everything else, because behind one the other properties may look normal
    // and the run would wait for its deadline.
    if (flag(root, "showErrorAlert"))
        return fail(QStringLiteral("failure alert: ") + text(root, "errorAlertTitle"));
    if (flag(root, "showInfoAlert"))
        return fail(QStringLiteral("information alert: ") + text(root, "infoAlertMessage"));
    QObject *model = child(root, "appModel");
    sayOnce(QStringLiteral("state"), QStringLiteral("model state: ") + enumText(read(model, "state")));
    // The sheet covers the root screen, so while it is up nothing below it is tapped.
    if (flag(root, "showReconstructionView"))
        return lookAtResultSheet();
    if (enumText(read(root, "screen")) == QLatin1String("CaptureScreen"))
        lookAtCaptureScreen();
}

void AutopilotUser::lookAtCaptureScreen()
{
    QObject *root = contentView_;
    QObject *model = child(root, "appModel");
    QObject *capture = child(root, "capturePrimaryView");
    // The capture screen can be absent for a moment while sessions change; the next glance looks
    // again.
    if (!capture)
        return;
    const QString orbit = enumText(read(model, "orbit"));
    sayOnce(QStringLiteral("pass"), QStringLiteral("pass %1: %2").arg(orbit, enumText(read(model, "orbitState"))));

    if (flag(capture, "showOnboardingView")) {
        QObject *review = child(capture, "onboardingView");
        // A sheet that does not take touches yet is left for a later glance, as a tap now would be
        // lost.
        if (!review || flag(review, "ignoresTouches"))
            return;
        const QString title = text(child(review, "tutorialView"), "title");
        QHash<QString, QObject *> buttons;
        // Buttons are keyed by label and those without one are left out. The ScreenReader
        // qualifier is needed because QObject has a children() of its own that would be found
        // first.
        for (QObject *button : ScreenReader::children(child(review, "buttonView"), "buttons"))
            if (!text(button, "buttonLabel").isEmpty())
                buttons.insert(text(button, "buttonLabel"), button);
        // A careful user tries the flip once, takes the three passes, then finishes.
        const bool flipped = flag(model, "isObjectFlipped");
        // The order of the tests is the plan. In orbit1 with "Continue" and the flip offered, an
        // unflipped object gets the flip; once flipped, "Continue" wins. In orbit3 "Finish" wins
        // over both, and it is also taken earlier when there is no "Continue".
        QString choice;
        if (buttons.contains("Finish") && (orbit == QLatin1String("orbit3") || !buttons.contains("Continue")))
            choice = QStringLiteral("Finish");
        else if (!flipped && buttons.contains("Try to flip object anyway"))
            choice = QStringLiteral("Try to flip object anyway");
        else if (buttons.contains("Continue"))
            choice = QStringLiteral("Continue");
        else if (buttons.contains("Skip"))
            choice = QStringLiteral("Skip");
        else if (buttons.contains("Finish"))
            choice = QStringLiteral("Finish");
        // None of the known buttons is there yet; nothing is tapped and the step's deadline limits
        // the wait.
        if (choice.isEmpty())
            return;
        say(QStringLiteral("review sheet: \"%1\" -> tap \"%2\"").arg(title, choice));
        tap(buttons.value(choice), "tap");
        return;
    }

    QObject *overlay = child(capture, "overlay");
    if (!overlay)
        return;
    if (flag(overlay, "showsFeedback")) {
        const QString feedback = text(child(overlay, "feedbackView"), "text");
        // An empty text is skipped so that it does not replace the last message, which would then
        // be said again.
        if (!feedback.isEmpty())
            sayOnce(QStringLiteral("feedback"), QStringLiteral("feedback: ") + feedback);
    }
    if (flag(overlay, "showsImageCounter")) {
        const QString counter = text(child(overlay, "numOfImagesButton"), "text");
        // Takes the part before the slash: "20/82" gives 20.
        const int shots = counter.section('/', 0, 0).toInt();
        // Speaks at the first image and then when the tens change: after 3 the next line comes at
        // 10 or above. The second test is needed because -1 / 10 is 0 in C++, the same as 3 / 10.
        if (shots / 10 != lastShots_ / 10 || (shots > 0 && lastShots_ < 0)) {
            say(QStringLiteral("images: ") + counter);
            lastShots_ = shots;
        }
    }
    if (flag(overlay, "showsCaptureButton")) {
        // While the box is drawn, a person fits it to what they see before going on.
        if (fitBoxOnScreen())
            return;
        QObject *button = child(overlay, "captureButton");
        const QString label = text(button, "label");
        // A person taps again only after giving the screen a moment to answer.
        if (!lastCaptureTap_.isValid() || lastCaptureTap_.msecsTo(services_.scheduler.now()) >= 1000) {
            // Recorded before the tap, so the one-second gap in the application's time runs from
            // the moment of tapping.
            lastCaptureTap_ = services_.scheduler.now();
            // Repeated taps on the same label are narrated once, though each tap is still sent.
            sayOnce(QStringLiteral("capture-button"), QStringLiteral("tap \"%1\"").arg(label));
            tap(button, "tap");
        }
    } else {
        // With the button gone its line is forgotten, so its next appearance is narrated again
        // even under the same label.
        lastSaid_.remove(QStringLiteral("capture-button"));
    }
}

void AutopilotUser::lookAtResultSheet()
{
    QObject *model = child(contentView_, "appModel");
    QObject *result = findScreen("ReconstructionPrimaryView");
    // The state can switch to the sheet before its objects exist.
    if (!result)
        return;
    if (flag(result, "isShowingAlert")) {
        const QString message = text(result, "alertMessage");
        say(QStringLiteral("alert: ") + message);
        // The one alert that counts as progress, and only while saving. Any other alert, or this
        // one in another step, fails the run with its message.
        if (step_ == Step::savingToAccount && message.startsWith(QLatin1String("Elomir successfully saved on your account."))) {
            tap(result, "dismissAlert");
            enterStep(Step::viewingInAR);
            return;
        }
        return fail(message);
    }
    QObject *progress = child(result, "progressView");
    if (progress && flag(result, "showsReconstruction")) {
        // Moves on from capturing only; a later step is not set back if progress shows again.
        if (step_ == Step::capturing)
            enterStep(Step::reconstructing);
        if (flag(progress, "gotError"))
            return fail(text(progress, "alertTitle"));
        const double fraction = read(progress, "progress").toDouble();
        const QString stage = read(progress, "processingStageDescription").toString();
        // One line per stage and per tenth of the work.
        const int decile = int(fraction * 10);
        if (decile != lastProgressDecile_ || lastSaid_.value(QStringLiteral("stage")) != stage) {
            lastProgressDecile_ = decile;
            lastSaid_.insert(QStringLiteral("stage"), stage);
            say(QStringLiteral("reconstruction: %1 %2%").arg(stage.isEmpty() ? QStringLiteral("Processing…") : stage)
                    .arg(int(fraction * 100)));
        }
        return;
    }

    const QString area = enumText(read(result, "codeArea"));
    switch (step_) {
    // Capturing is accepted too: a short reconstruction can start and end between two glances, and
    // its step is then never entered.
    case Step::capturing:
    case Step::reconstructing:
        // Both conditions are needed before the model file is measured and listed, since its size
        // is read at this point.
        if (flag(result, "completed") && area == QLatin1String("GenerateButton")) {
            const QString model = text(result, "outputFile");
            say(QStringLiteral("model written: %1 (%2 bytes)").arg(model).arg(QFileInfo(model).size()));
            producedFiles_ << model;
            say(QStringLiteral("tap \"Generate an Elomir\""));
            tap(result, "generate");
            enterStep(Step::generating);
        }
        break;
    case Step::generating: {
        // What the screen says instead of the code image ends the path at once.
        if (area == QLatin1String("Loading") && !text(result, "codeImageError").isEmpty())
            return fail(text(result, "codeImageError"));
        // The address on screen is not enough: the step also waits for the saved file, because
        // that file is reported as produced.
        const QString png = documentsFile(QStringLiteral("Elomir-Object-Capture-app-*.png"));
        if (area == QLatin1String("Code") && !png.isEmpty()) {
            say(QStringLiteral("code image address: ") + text(result, "displayedImageUrlString"));
            say(QStringLiteral("code image saved: ") + png);
            producedFiles_ << png;
            say(QStringLiteral("menu: tap \"Save on Elomir\""));
            // This is a toggle, so a second tap would close the field again; entering the next
            // step at once prevents that.
            tap(result, "toggleSaveOnElomir");
            enterStep(Step::openingAccountField);
        }
        break;
    }
    case Step::openingAccountField:
        if (flag(result, "isTextFieldVisible")) {
            // The key has to be in the property before the save is tapped.
            write(result, "apiKey", services_.userAPIKey);
            say(QStringLiteral("account field: the user's API key entered, tap save"));
            tap(result, "saveOnElomir");
            // This step has no case in the switch: it ends through the alert handled at the top of
            // the method, or through its deadline.
            enterStep(Step::savingToAccount);
        }
        break;
    case Step::viewingInAR:
        say(QStringLiteral("tap \"View in AR\""));
        tap(result, "viewInAR");
        enterStep(Step::viewing);
        break;
    case Step::viewing: {
        // The tap does not change the state at once, so the step waits until the model itself
        // reports viewing.
        if (enumText(read(model, "state")) != QLatin1String("viewing"))
            break;
        // Looks into each folder under Scans; one remaining Snapshots folder keeps the step
        // waiting, up to its 60 s. With no scan folders the loop finds nothing and the run
        // succeeds.
        const QDir scans(QDir(services_.documents.path()).filePath(QStringLiteral("Scans")));
        for (const QString &scan : scans.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (QFileInfo::exists(QDir(scans.filePath(scan)).filePath(QStringLiteral("Snapshots"))))
                return; // still being deleted in the background
        say(QStringLiteral("viewing the model; the scan's snapshots folder is gone"));
        succeed();
        break;
    }
    default:
        break;
    }
}

// Same pattern as the photo path: leave while the screen is not there, fail on alerts, then act by
// step.
void AutopilotUser::lookAtVideoPath()
{
    QObject *root = contentView_;
    if (enumText(read(root, "screen")) != QLatin1String("VideoCapture"))
        return;
    QObject *video = child(root, "videoCaptureView");
    if (!video)
        return;
    if (flag(video, "showPermissionAlert"))
        return fail(QStringLiteral("camera access was refused"));
    if (flag(video, "showIncompleteCoverageAlert"))
        return fail(QStringLiteral("the take did not cover every direction around the object"));
    QObject *camera = child(video, "cameraManager");

    switch (step_) {
    case Step::waitingForCamera:
        if (flag(video, "isCameraReady")) {
            say(QStringLiteral("tap record; walking once around the object"));
            // 360 / 54 is about 6.67 degrees a second, so 60 s of recording cover about 400
            // degrees and overlap the start by some 40.
            AutopilotSettings pace;
            pace.degreesPerSecond = videoDegreesPerSecond;
            services_.phone.setAutopilot(pace);
            services_.phone.beginPass(0);
            // The phone is put on its circle before the record tap, so the take does not begin
            // with a jump from wherever it was.
            services_.phone.placeOnCircle();
            // Set now, so the first step covers the time since this tap and not since some earlier
            // walk.
            lastStep_ = services_.scheduler.now();
            walking_ = services_.scheduler.repeating(walkStep, [this] { walk(); });
            tap(video, "recordTapped");
            enterStep(Step::recording);
        }
        break;
    case Step::recording:
        // One line every ten seconds of the take.
        if (read(video, "recordingTime").toInt() / 10 != lastTenSeconds_) {
            // Integer tens: a line comes when the time passes 10, 20 and so on, not at each
            // glance.
            lastTenSeconds_ = read(video, "recordingTime").toInt() / 10;
            say(QStringLiteral("recording %1, %2 of 72 directions covered")
                    .arg(text(video, "elapsedTimeText"))
                    .arg(read(video, "animatedSegments").toList().size()));
        }
        if (flag(camera, "showPostRecordingAlert")) {
            // Stops the walk before the next tap, since the take is over and the phone has no
            // reason to move on.
            walking_.reset();
            say(QStringLiteral("alert: \"Video Recording Complete\" -> tap \"Generate the 3D Model\""));
            tap(video, "generateModelTapped");
            enterStep(Step::uploading);
        }
        break;
    case Step::uploading: {
        QObject *upload = child(video, "uploadingView");
        // The upload screen may appear some glances after the tap; until then there is nothing to
        // read.
        if (!upload)
            break;
        // Read before the progress, so an upload that stopped with an alert fails with that text
        // and not with a deadline.
        if (flag(upload, "hasActiveAlert"))
            return fail(text(upload, "alertTitle") + QStringLiteral(": ") + text(upload, "alertMessage"));
        if (!text(upload, "codeImageError").isEmpty())
            return fail(text(upload, "codeImageError"));
        // One line per step and per tenth of the progress bar.
        const QString step = QStringList{text(upload, "statusText"), text(upload, "stepText")}
                                 .filter(QRegularExpression(QStringLiteral("\\S")))
                                 .join(QStringLiteral(" "));
        const int decile = int(read(upload, "progressBarValue").toDouble() * 10);
        // An empty text is passed over without being remembered; otherwise a line comes when the
        // text or the tenth changes, so 0.41 to 0.47 is silent and 0.52 speaks.
        if (!step.isEmpty() && (step != lastSaid_.value(QStringLiteral("upload")) || decile != lastProgressDecile_)) {
            lastSaid_.insert(QStringLiteral("upload"), step);
            lastProgressDecile_ = decile;
            say(QStringLiteral("upload: %1 %2").arg(step, text(upload, "percentText")));
        }
        const QString jpg = documentsFile(QStringLiteral("Elomir-2*.jpg"));
        // The saved image is the end of the video path; the address is read from the screen first,
        // for the narration.
        if (!jpg.isEmpty()) {
            say(QStringLiteral("code image address: ") + read(upload, "viewInARURL").toUrl().toString());
            say(QStringLiteral("code image saved: ") + jpg);
            producedFiles_ << jpg;
            succeed();
        }
        break;
    }
    default:
        break;
    }
}

// Advances by the time that has really passed, not by the nominal 20 ms: a call that comes 100 ms
// after the last one moves the phone by 0.1 s, so the pace holds under load.
void AutopilotUser::walk()
{
    // The user keeps walking in the application's time, however often the timer gets to run.
    const QDateTime now = services_.scheduler.now();
    const double seconds = lastStep_.isValid() ? lastStep_.msecsTo(now) / 1000.0 : 0.0;
    lastStep_ = now;
    // A clock that has not moved, or has gone back, must not move the phone.
    if (seconds > 0)
        services_.phone.advance(seconds);
}

// Returns true only when a corner was dragged in this glance. The caller then leaves the capture
// button alone, so the screen can take in the new box before the next tap.
bool AutopilotUser::fitBoxOnScreen()
{
    QQuickItem *feed = nullptr;
    if (screenRoot_)
        for (QQuickItem *item : screenRoot_->findChildren<QQuickItem *>())
            if (item->inherits("ObjectCaptureView") && item->isVisible()) {
                feed = item;
                break;
            }
    if (!feed || read(feed, "guidance").toString() != QLatin1String("BoundingBox")) {
        // Leaving the box stage clears the flag, so a box drawn later, such as after a flip, is
        // fitted afresh.
        boxFitted_ = false;
        return false;
    }
    if (boxFitted_)
        return false;
    // Set before trying: each box gets one attempt, and if nothing can be dragged the run goes on
    // with the box as drawn.
    boxFitted_ = true;
    // The wanted box is known to the simulated session alone; for another kind of session the cast
    // gives null and the box stays as it is.
    auto *session = qobject_cast<SimulatedCaptureSession *>(child(feed, "session"));
    const auto wanted = session ? session->boxTheUserWants() : std::nullopt;
    if (!wanted)
        return false;
    // Grab a top corner's handle that is on the screen and drag it to where the box the
    // user wants has that corner.
    QList<QPointF> handles;
    QMetaObject::invokeMethod(feed, "handlePositions", Q_RETURN_ARG(QList<QPointF>, handles));
    const auto corners = wanted->corners();
    // Handle i belongs to corner 4 + i, so handle 0 is dragged to where corner 4 of the wanted box
    // appears.
    for (int i = 0; i < handles.size(); ++i) {
        QVariant target;
        QMetaObject::invokeMethod(feed, "positionOf", Q_RETURN_ARG(QVariant, target), Q_ARG(QVector3D, corners[size_t(4 + i)]));
        // Skips a corner without a screen position, or with either end of the drag outside the
        // feed, where the mouse events would miss it. One usable corner is enough.
        if (!target.isValid() || !feed->boundingRect().contains(handles[i]) || !feed->boundingRect().contains(target.toPointF()))
            continue;
        say(QStringLiteral("drag the box's corner to fit the object"));
        drag(feed, handles[i], target.toPointF());
        return true;
    }
    return false;
}

// Goes through the window like real mouse input, so the feed's own handling of a drag is exercised
// instead of a direct change to the box.
void AutopilotUser::drag(QQuickItem *item, const QPointF &from, const QPointF &to)
{
    QQuickWindow *window = item->window();
    // Caught in look(), which ends the run.
    if (!window)
        throw ScreenError("the camera feed is not on a window");
    auto send = [&](QEvent::Type type, const QPointF &at, Qt::MouseButtons buttons) {
        // Positions come in the item's coordinates; a window's mouse event needs them in the
        // scene, and on the desktop for the global position.
        const QPointF scene = item->mapToScene(at);
        QMouseEvent event(type, scene, scene, window->mapToGlobal(scene), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &event);
    };
    // A press, four moves and a release. From (0, 0) to (100, 40) the moves go to (25, 10), (50,
    // 20), (75, 30) and (100, 40), so the last move already reaches the target.
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int step = 1; step <= 4; ++step)
        send(QEvent::MouseMove, from + (to - from) * (step / 4.0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
}

// Compares the exact class name, so a subclass does not match, and returns the first hit. Null
// means not on screen yet, which callers treat as a reason to wait.
QObject *AutopilotUser::findScreen(const char *className) const
{
    if (!screenRoot_)
        return nullptr;
    for (QObject *object : screenRoot_->findChildren<QObject *>())
        if (qstrcmp(object->metaObject()->className(), className) == 0)
            return object;
    return nullptr;
}

QString AutopilotUser::documentsFile(const QString &nameFilter) const
{
    const QDir documents(services_.documents.path());
    // Sorted by time with the newest first, so among several matches the latest file is taken.
    const QStringList names = documents.entryList({nameFilter}, QDir::Files, QDir::Time);
    return names.isEmpty() ? QString() : documents.filePath(names.first());
}

void AutopilotUser::say(const QString &line)
{
    if (services_.narrate)
        services_.narrate(line);
}

// Remembers the last line per key: A, A, B, A under one key is said as A, B, A. Different keys do
// not silence each other.
void AutopilotUser::sayOnce(const QString &key, const QString &line)
{
    if (lastSaid_.value(key) == line)
        return;
    lastSaid_.insert(key, line);
    say(line);
}

// Like fail(), takes effect once. The flag is set before the signal, so a slot that calls back in
// finds the run already ended.
void AutopilotUser::succeed()
{
    if (finished_)
        return;
    finished_ = true;
    succeeded_ = true;
    enterStep(Step::done);
    glance_.reset();
    walking_.reset();
    emit finished(true);
}

void AutopilotUser::fail(const QString &why)
{
    if (finished_)
        return;
    finished_ = true;
    // Built while step_ still names the step that failed, giving for example "uploading: "
    // followed by the reason.
    failure_ = stepName(step_) + QStringLiteral(": ") + why;
    glance_.reset();
    walking_.reset();
    say(QStringLiteral("FAILED: ") + failure_);
    emit finished(false);
}
