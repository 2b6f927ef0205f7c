/*
 * Drives a scan from capture to viewing as a state machine: setState() stores and announces a
 * state, then applyStateChange() does its work, which often moves straight on to another state.
 * Entering ready makes a new folder and session and goes on to capturing; a completed session
 * leads through prepareToReconstruct to reconstructing; completed and restart clear the scan and
 * return to ready. The session's feedback and state streams come in through listeners and feed the
 * message list and the next state change. Session swaps go through setObjectCaptureSession(),
 * which keeps pointer, listeners and messages in step.
 */
#include "AppDataModel.h"

#include "FeedbackMessages.h"

#include <QDir>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <filesystem>
#include <system_error>
#include <utility>

namespace {
// Set by createShared() and cleared by that object's destructor, so it does not dangle.
AppDataModel *sharedInstance = nullptr;

// Removes a folder and what is inside, without following symbolic links out of it.
std::error_code removeTree(const QString &path)
{
    // The error_code overload reports file system failures instead of throwing; a path that does
    // not exist is no error.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path.toStdString()), ec);
    return ec;
}
} // namespace

void AppDataModel::SessionDeleter::operator()(ObjectCapture::Session *session) const
{
    // Screens may still hold the pointer until they see the change.
    if (session)
        session->deleteLater();
}

AppDataModel::AppDataModel(const Services &services, QObject *parent)
    : QObject(parent),
      services_(services),
      logger_(services.logging.logger(QStringLiteral("AppDataModel"))),
      messageList_(new TimedMessageList(services.scheduler, this))
{
    // Comes last because entering ready starts a capture at once, using the services, logger and
    // message list set up above.
    setState(ModelState::ready);
}

AppDataModel::~AppDataModel()
{
    // Reads are silenced and cancelled while the members their callbacks use still exist.
    detachListeners();
    if (sharedInstance == this)
        sharedInstance = nullptr;
}

AppDataModel &AppDataModel::createShared(const Services &services)
{
    Q_ASSERT(!sharedInstance);
    // Where asserts are compiled out, a second call returns the existing model and ignores the
    // services passed in.
    if (!sharedInstance)
        sharedInstance = new AppDataModel(services);
    return *sharedInstance;
}

AppDataModel &AppDataModel::shared()
{
    if (!sharedInstance)
        qFatal("AppDataModel::shared() used before the composition root made it");
    return *sharedInstance;
}

void AppDataModel::setState(ModelState state)
{
    logger_.debug(QStringLiteral("didSet AppDataModel.state to %s"), {ElomirCore::text(state)});
    const ModelState old = state_;
    if (old == state)
        return;
    // Stored and announced before the work begins, since that work may call setState() again: a
    // normal start emits ready and then capturing, both inside the outer call.
    state_ = state;
    emit stateChanged();
    applyStateChange(old, state);
}

void AppDataModel::applyStateChange(ModelState from, ModelState to)
{
    // The error lasts only as long as the failed state. Callers set error_ before entering that
    // state, so its text is there for the alert.
    if (from == ModelState::failed)
        error_.reset();

    switch (to) {
    case ModelState::ready:
        if (!startNewCapture())
            logger_.error(QStringLiteral("Starting new capture failed!"));
        break;
    case ModelState::capturing:
        setOrbitState(OrbitState::initial);
        break;
    case ModelState::prepareToReconstruct:
        // Letting go of the session also detaches its listeners, so a late state update cannot
        // disturb the reconstruction.
        setObjectCaptureSession(nullptr);
        try {
            startReconstruction();
        } catch (const Photogrammetry::Error &) {
            logger_.error(QStringLiteral("Reconstructing failed!"));
        }
        break;
    case ModelState::viewing:
        // This session was given the snapshots folder as its checkpoint directory, so it is
        // released before that folder is deleted.
        photogrammetrySession_.reset();
        if (scanFolderManager_) {
            // Copied so that the worker uses neither this model nor the folder manager, which
            // reset() may destroy meanwhile.
            const QString snapshots = scanFolderManager_->snapshotsFolder();
            snapshotsDeletion_ = QtConcurrent::run(QThreadPool::globalInstance(), [snapshots] {
                QThread *thread = QThread::currentThread();
                const QThread::Priority before = thread->priority();
                thread->setPriority(QThread::LowestPriority);
                removeTree(snapshots); // a failure leaves only checkpoint data behind
                // Pool threads are reused, so the earlier priority is put back. setPriority() does
                // not accept InheritPriority, hence NormalPriority in that case.
                thread->setPriority(before == QThread::InheritPriority ? QThread::NormalPriority : before);
            });
        }
        break;
    // reset() ends by entering ready, so both states lead straight into a new capture.
    case ModelState::completed:
    case ModelState::restart:
        reset();
        break;
    case ModelState::failed: {
        const QString errorText = error_ ? error_->text() : QString();
        logger_.error(QStringLiteral("App failed state error=%s"), {errorText});
        if (lidarEquipped_) {
            setAlertMessage(errorText);
            setShowAlert(true);
        }
        break;
    }
    case ModelState::notSet:
    case ModelState::reconstructing:
    case ModelState::videoCapture:
        break;
    }
}

bool AppDataModel::startNewCapture()
{
    logger_.notice(QStringLiteral("startNewCapture() called..."));
    // Every start clears the scans left on disk, even if the start itself then fails.
    deleteScansFolder();
    if (!services_.captureSessions.isSupported()) {
        // Returns without a state change: the model stays in ready, with no new session made.
        setLidarEquipped(false);
        logger_.error(QStringLiteral("Lidar missing."));
        return false;
    }
    auto manager = CaptureFolderManager::create(services_.documents, services_.settings, services_.scheduler,
                                                services_.logging);
    if (!manager) {
        logger_.error(QStringLiteral("Failed to create CaptureFolderManager instance."));
        return false;
    }
    scanFolderManager_ = std::move(manager);

    // release() moves the session into a pointer whose deleter uses deleteLater(). This also
    // attaches the listeners, so they are already reading when start() runs.
    setObjectCaptureSession(SessionPtr(services_.captureSessions.create().release()));
    ObjectCapture::Configuration configuration;
    configuration.checkpointDirectory = scanFolderManager_->snapshotsFolder();
    configuration.isOverCaptureEnabled = true;
    logger_.notice(QStringLiteral("Enabling overcapture..."));
    objectCaptureSession_->start(scanFolderManager_->imagesFolder(), configuration);

    // The state is read back directly, so a failed start is known here without waiting for the
    // state stream.
    const ObjectCapture::CaptureState sessionState = objectCaptureSession_->state();
    if (sessionState.kind == ObjectCapture::CaptureState::Kind::failed) {
        logger_.error(QStringLiteral("Got error starting session! %s"), {sessionState.error.text()});
        error_ = sessionState.error;
        setState(ModelState::failed);
        return false;
    }
    setState(ModelState::capturing);
    return true;
}

// Throws when there is no folder manager or no session; the state moves to reconstructing only
// once the session is stored.
void AppDataModel::startReconstruction()
{
    logger_.debug(QStringLiteral("startReconstruction() called."));
    if (!scanFolderManager_)
        throw Photogrammetry::Error("no scan folder");
    Photogrammetry::Configuration configuration;
    configuration.checkpointDirectory = scanFolderManager_->snapshotsFolder();
    auto session = services_.reconstructionSessions.create(scanFolderManager_->imagesFolder(), configuration);
    if (!session)
        throw Photogrammetry::Error("no reconstruction session");
    photogrammetrySession_ = std::move(session);
    setState(ModelState::reconstructing);
}

// Both sessions were given folders of the manager, so they are let go before the manager and the
// files on disk. Entering ready must stay last: it begins a new capture at once, which the steps
// above would otherwise wipe out.
void AppDataModel::reset()
{
    logger_.info(QStringLiteral("reset() called..."));
    photogrammetrySession_.reset();
    setObjectCaptureSession(nullptr);
    scanFolderManager_.reset();
    setShowPreviewModel(false);
    setOrbit(Orbit::orbit1);
    setOrbitState(OrbitState::initial);
    setIsObjectFlipped(false);
    setHasIndicatedFlipObjectAnyway(false);
    deleteScansFolder();
    setState(ModelState::ready);
}

void AppDataModel::deleteScansFolder()
{
    // Only the application's own folder: DocumentsFolder::path() is "<user documents>/Elomir".
    const QString documents = services_.documents.path();
    // With an empty path the name would be relative, and the deletion would hit a Scans folder in
    // the working directory.
    if (documents.isEmpty())
        return;
    const QString scans = QDir(documents).filePath(QStringLiteral("Scans"));
    std::error_code ec;
    // Looks at the entry itself, not at a link's target, so a link whose target is gone still
    // counts as present and gets removed.
    const auto status = std::filesystem::symlink_status(std::filesystem::path(scans.toStdString()), ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        services_.console.writeLine(QStringLiteral("Scans directory does not exist, no action taken"));
        return;
    }
    ec = removeTree(scans);
    if (ec)
        services_.console.writeLine(QStringLiteral("Error deleting scans directory: ") + QString::fromStdString(ec.message()));
    else
        services_.console.writeLine(QStringLiteral("Scans directory successfully deleted"));
}

void AppDataModel::setPreviewModelVisible(bool visible)
{
    if (visible == showPreviewModel_)
        return;
    // The flag goes up before the pause and comes down after the resume, so the session is asked
    // to pause only while the preview flag is set.
    if (visible) {
        setShowPreviewModel(true);
        if (objectCaptureSession_)
            objectCaptureSession_->pause();
    } else {
        if (objectCaptureSession_)
            objectCaptureSession_->resume();
        setShowPreviewModel(false);
    }
}

void AppDataModel::setObjectCaptureSession(SessionPtr session)
{
    detachListeners();
    // Compared before the move below, which leaves session empty.
    const bool changed = session.get() != objectCaptureSession_.get();
    objectCaptureSession_ = std::move(session);
    if (objectCaptureSession_)
        attachListeners();
    // The old session's texts must not outlive it: a new session only reports changes to
    // its own set, so start from that set (or none).
    if (changed)
        applyFeedback(objectCaptureSession_ ? objectCaptureSession_->feedback() : ObjectCapture::FeedbackSet());
    if (changed)
        emit objectCaptureSessionChanged();
}

void AppDataModel::attachListeners()
{
    logger_.debug(QStringLiteral("Attaching listeners..."));
    auto feedback = objectCaptureSession_->feedbackUpdates();
    auto states = objectCaptureSession_->stateUpdates();
    // Both listeners are registered before either read begins, so a callback that detaches finds
    // both in the list.
    const std::shared_ptr<bool> feedbackAlive = addListener(feedback);
    const std::shared_ptr<bool> stateAlive = addListener(states);
    readUpdates(feedback, feedbackAlive, &AppDataModel::applyFeedback);
    readUpdates(states, stateAlive, &AppDataModel::onSessionStateChanged);
}

template <typename T>
std::shared_ptr<bool> AppDataModel::addListener(AsyncStream<T> stream)
{
    // A waiting read holds its stream: it is cancelled on detaching, or the two keep each
    // other alive.
    const Listener listener{std::make_shared<bool>(true), [stream]() mutable { stream.cancelRead(); }};
    listeners_.push_back(listener);
    return listener.alive;
}

// next() delivers one item, so each handled value asks for the following one. An item that holds
// no T ends the chain.
template <typename T>
void AppDataModel::readUpdates(AsyncStream<T> stream, std::shared_ptr<bool> alive, void (AppDataModel::*apply)(const T &))
{
    // The stream is read on this object's thread; a destroyed model drops the value.
    stream.next(this, [this, stream, alive, apply](typename AsyncStream<T>::Item item) {
        if (!*alive)
            return;
        if (auto *value = std::get_if<T>(&item)) {
            (this->*apply)(*value);
            // Applying the value may itself detach the listeners, as a completed state does by
            // dropping the session, so the flag is checked again before another read.
            if (*alive)
                readUpdates(stream, alive, apply);
        }
    });
}

// The list is emptied first, so a callback that detaches again during the cancelling finds nothing
// left to do.
void AppDataModel::detachListeners()
{
    logger_.debug(QStringLiteral("Detaching listeners..."));
    // Every listener falls silent before any read is cancelled: a cancelled read may answer
    // at once.
    const std::vector<Listener> listeners = std::exchange(listeners_, {});
    for (const Listener &listener : listeners)
        *listener.alive = false;
    for (const Listener &listener : listeners)
        listener.cancelRead();
}

void AppDataModel::onSessionStateChanged(const ObjectCapture::CaptureState &state)
{
    using Kind = ObjectCapture::CaptureState::Kind;
    logger_.info(QStringLiteral("ObjectCaptureSession switched to state: %s"), {state.text()});
    if (state.kind == Kind::completed) {
        logger_.notice(QStringLiteral("ObjectCaptureSession moved to .completed state.  Switch app model to reconstruction..."));
        setState(ModelState::prepareToReconstruct);
    } else if (state.kind == Kind::failed) {
        logger_.error(QStringLiteral("ObjectCaptureSession moved to error state %s..."), {state.error.text()});
        // Cancelling arrives as a failure but leads to a fresh capture, with no error stored and
        // no alert.
        if (state.error.isCancelled()) {
            setState(ModelState::restart);
        } else {
            error_ = state.error;
            setState(ModelState::failed);
        }
    }
}

// Touches only the differences, so a message that still applies is not removed and added again.
// Going from {A, B} to {B, C} keeps B, removes the text of A and adds that of C. Values without a
// text are skipped.
void AppDataModel::applyFeedback(const ObjectCapture::FeedbackSet &feedback)
{
    const ObjectCapture::FeedbackSet kept = currentFeedback_ & feedback;
    for (ObjectCapture::Feedback value : std::as_const(currentFeedback_)) {
        if (kept.contains(value))
            continue;
        if (auto text = FeedbackMessages::messageFor(value))
            messageList_->remove(*text);
    }
    for (ObjectCapture::Feedback value : feedback) {
        if (kept.contains(value))
            continue;
        if (auto text = FeedbackMessages::messageFor(value))
            messageList_->add(*text);
    }
    // Replaced last, because both loops work against the old set.
    currentFeedback_ = feedback;
}

// As in the setters below, an equal value emits nothing, and the value is stored before the signal
// so that a slot reading it back gets the new one.
void AppDataModel::setOrbitState(OrbitState state)
{
    if (orbitState_ == state)
        return;
    orbitState_ = state;
    emit orbitStateChanged();
}

void AppDataModel::setOrbit(Orbit orbit)
{
    if (orbit_ == orbit)
        return;
    orbit_ = orbit;
    emit orbitChanged();
}

void AppDataModel::setIsObjectFlipped(bool value)
{
    if (isObjectFlipped_ == value)
        return;
    isObjectFlipped_ = value;
    emit isObjectFlippedChanged();
}

// While set, the tutorial caption asks for a flip in the passes after the first.
void AppDataModel::setHasIndicatedFlipObjectAnyway(bool value)
{
    if (hasIndicatedFlipObjectAnyway_ == value)
        return;
    hasIndicatedFlipObjectAnyway_ = value;
    emit hasIndicatedFlipObjectAnywayChanged();
}

// On failure this is raised after the message is set, so the text is ready when the alert shows.
void AppDataModel::setShowAlert(bool value)
{
    if (showAlert_ == value)
        return;
    showAlert_ = value;
    emit showAlertChanged();
}

// Once this is false, entering the failed state logs the error but raises no alert.
void AppDataModel::setLidarEquipped(bool value)
{
    if (lidarEquipped_ == value)
        return;
    lidarEquipped_ = value;
    emit lidarEquippedChanged();
}

// A second failure with the same text emits nothing here, so showing it again rests on the alert
// flag.
void AppDataModel::setAlertMessage(const QString &value)
{
    if (alertMessage_ == value)
        return;
    alertMessage_ = value;
    emit alertMessageChanged();
}

// Changes the flag alone, while setPreviewModelVisible() also pauses or resumes the session.
// reset() can call this directly because the session is already gone by then.
void AppDataModel::setShowPreviewModel(bool value)
{
    if (showPreviewModel_ == value)
        return;
    showPreviewModel_ = value;
    emit showPreviewModelChanged();
}
