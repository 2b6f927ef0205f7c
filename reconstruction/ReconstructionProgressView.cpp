/*
 * Drives one photogrammetry run and turns the session's outputs into progress, stage, error and
 * completion state for the screen. Work starts from appear, which queues runReconstruction; that
 * takes the session from the app model, submits a model file request and then pulls outputs one at
 * a time through readNext and handle. Results leave by signals, by the completed and cancelled
 * bindings supplied by the host, and by setting the app model to its restart state. Setting these
 * can lead to this object being deleted, so the code works from local copies or checks a QPointer
 * afterwards.
 */
#include "ReconstructionProgressView.h"

#include "AppDataModel.h"
#include "Console.h"
#include "ReconstructionEnvironment.h"

using Photogrammetry::Output;
using Photogrammetry::ProcessingStage;
using Photogrammetry::Request;

// `environment` must not be null, because the initialiser list already calls it to get the logger.
ReconstructionProgressView::ReconstructionProgressView(ReconstructionEnvironment *environment, QString outputFile,
                                                       BoolBinding completed, BoolBinding cancelled, QObject *parent)
    : QObject(parent),
      environment_(environment),
      logger_(environment->logger(QStringLiteral("ReconstructionProgressView"))),
      outputFile_(std::move(outputFile)),
      completed_(std::move(completed)),
      cancelled_(std::move(cancelled))
{
}

// Ends a pending read, since the read callback captures `this`. The session itself is not
// cancelled here.
ReconstructionProgressView::~ReconstructionProgressView()
{
    if (outputs_)
        outputs_->cancelRead();
}

QString ReconstructionProgressView::cancelTitle() const
{
    //: Button title to cancel reconstruction
    //% "Cancel"
    return qtTrId("Cancel (Object Reconstruction)");
}

// With an error text of "disk full" this gives "Failed: disk full"; without an error only the
// prefix remains.
QString ReconstructionProgressView::alertTitle() const
{
    return QStringLiteral("Failed: ") + error_.value_or(QString());
}

// Does nothing while a task is already running, so repeated appearances do not submit the request
// twice. With `this` as context, Qt drops the queued call if the object is destroyed first.
void ReconstructionProgressView::appear()
{
    if (taskRunning_)
        return;
    taskRunning_ = true;
    taskCancelled_ = false;
    // A task: it starts after the appearance has been handled, never inside it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Checked when the call runs, because disappear can arrive between posting and
            // running.
            if (!taskCancelled_)
                runReconstruction();
        },
        Qt::QueuedConnection);
}

// Stops following the outputs but leaves the session processing; cancel is the method that stops
// the session.
void ReconstructionProgressView::disappear()
{
    if (!taskRunning_)
        return;
    taskCancelled_ = true;
    taskRunning_ = false;
    if (outputs_)
        outputs_->cancelRead();
}

void ReconstructionProgressView::runReconstruction()
{
    taskRunning_ = true;
    AppDataModel &model = environment_->appModel();
    if (model.state() != ModelState::reconstructing) {
        // The logger is copied and the object watched because setState can run handlers that
        // delete this view; the lines after it must not rely on members.
        const Logger logger = logger_;
        QPointer<ReconstructionProgressView> self(this);
        model.setState(ModelState::restart);
        logger.notice(QStringLiteral("restart cause not from reconstructing"));
        if (self)
            taskRunning_ = false;
        return;
    }

    session_ = model.photogrammetrySession();
    if (!session_) {
        // The model always stores a session before entering this state; without one
        // there is nothing to follow, so the capture starts again.
        logger_.error(QStringLiteral("Processing the session failed!"));
        setCancelled();
        restartModel();
        return;
    }

    // The output sequence is taken before process is called, so it is in place when the first
    // outputs arrive.
    outputs_.emplace(session_->outputs());

    QPointer<ReconstructionProgressView> self(this);
    try {
        session_->process({Request::modelFile(outputFile_, Photogrammetry::Detail::Reduced, std::nullopt)});
    } catch (const std::exception &) {
        logger_.error(QStringLiteral("Processing the session failed!"));
        setCancelled();
        restartModel();
        if (!self)
            return;
    }
    readNext();
}

// Requests a single output; the callback handles it and calls readNext again, so outputs are
// handled in order and never overlap.
void ReconstructionProgressView::readNext()
{
    if (taskCancelled_ || !outputs_)
        return;
    outputs_->next(this, [this](std::optional<Output> output) {
        if (taskCancelled_)
            return;
        // An empty value marks the end of the sequence, the only way to reach endTask and its
        // finished signal.
        if (!output) {
            endTask();
            return;
        }
        // handle can restart the model and so delete this object; the next read is requested only
        // if it survived.
        QPointer<ReconstructionProgressView> self(this);
        handle(*output);
        if (self)
            readNext();
    });
}

void ReconstructionProgressView::endTask()
{
    environment_->console().writeLine(QStringLiteral(">>>>>>>>>> RECONSTRUCTION TASK EXIT >>>>>>>>>>>>>>>>>"));
    taskRunning_ = false;
    emit finished();
}

void ReconstructionProgressView::handle(const Output &output)
{
    switch (output.kind) {
    case Output::Kind::RequestProgress:
        // Progress of other request kinds is ignored, so the value follows the model file alone.
        if (output.request.kind == Request::Kind::ModelFile)
            setProgress(float(output.fractionComplete));
        break;
    case Output::Kind::RequestProgressInfo:
        if (output.request.kind == Request::Kind::ModelFile) {
            if (estimatedRemainingTime_ != output.info.estimatedRemainingTime) {
                estimatedRemainingTime_ = output.info.estimatedRemainingTime;
                emit estimatedRemainingTimeChanged();
            }
            // A missing or unrecognised stage gives no text, which clears the previous
            // description.
            const std::optional<QString> stage = processingStageText(output.info.processingStage);
            if (processingStageDescription_ != stage) {
                processingStageDescription_ = stage;
                emit processingStageDescriptionChanged();
            }
        }
        break;
    case Output::Kind::RequestError:
        // Errors that arrive after the user has cancelled are dropped, so no failure is reported
        // for a run being abandoned.
        if (!isCancelling_) {
            // Stored before the flag is raised, so a handler of gotErrorChanged that reads
            // alertTitle gets the new text.
            error_ = output.error;
            setGotError(true);
        }
        break;
    case Output::Kind::RequestComplete:
        switch (output.request.kind) {
        // Only logged: completion is reported on ProcessingComplete, once the whole run has ended.
        case Request::Kind::ModelFile:
            logger_.notice(QStringLiteral("RequestComplete: .modelFile"));
            break;
        case Request::Kind::ModelEntity:
        case Request::Kind::Bounds:
        case Request::Kind::PointCloud:
        case Request::Kind::Poses:
            break;
        case Request::Kind::Other:
            logger_.error(QStringLiteral("Received an output for an unknown request: %s"), {output.request.description()});
            break;
        }
        break;
    case Output::Kind::ProcessingComplete:
        // An error raised earlier in the run blocks completion, so a failed request does not lead
        // on to the result.
        if (!gotError_ && !completed_.get())
            completed_.set(true);
        break;
    case Output::Kind::ProcessingCancelled: {
        // Copied because the restart can delete this object before the notice is written.
        const Logger logger = logger_;
        setCancelled();
        restartModel();
        logger.notice(QStringLiteral("restart processingCancelled"));
        break;
    }
    case Output::Kind::StitchingIncomplete: {
        const Logger logger = logger_;
        setCancelled();
        restartModel();
        logger.notice(QStringLiteral("restart stitchingIncomplete"));
        break;
    }
    case Output::Kind::InputComplete:
    case Output::Kind::InvalidSample:
    case Output::Kind::SkippedSample:
    case Output::Kind::AutomaticDownsampling:
        break;
    case Output::Kind::Other:
        logger_.error(QStringLiteral("Received an unknown output: %s"), {output.description()});
        break;
    }
}

// Only asks the session to stop. The cancelled binding and the restart follow later, when handle
// receives ProcessingCancelled. A repeated call emits no second signal but asks the session again.
void ReconstructionProgressView::cancel()
{
    logger_.notice(QStringLiteral("Cancelling..."));
    if (!isCancelling_) {
        isCancelling_ = true;
        emit isCancellingChanged();
    }
    if (Photogrammetry::Session *session = environment_->appModel().photogrammetrySession())
        session->cancel();
}

void ReconstructionProgressView::confirmFailure()
{
    // Lowered before the restart, after which this object may be gone.
    setGotError(false);
    logger_.notice(QStringLiteral("Calling restart..."));
    environment_->appModel().setState(ModelState::restart);
}

void ReconstructionProgressView::setCancelled()
{
    // The host owns the flag and relays its change as cancelledChanged.
    cancelled_.set(true);
}

// Callers must not touch members after this without first checking that the object still exists.
void ReconstructionProgressView::restartModel()
{
    environment_->appModel().setState(ModelState::restart);
}

void ReconstructionProgressView::setProgress(float progress)
{
    if (progress_ == progress)
        return;
    progress_ = progress;
    emit progressChanged();
}

void ReconstructionProgressView::setGotError(bool value)
{
    if (gotError_ == value)
        return;
    gotError_ = value;
    emit gotErrorChanged();
}

// An absent value becomes an invalid QVariant, which QML sees as undefined, so "no estimate" stays
// distinct from zero seconds.
QVariant ReconstructionProgressView::estimatedRemainingTimeValue() const
{
    return estimatedRemainingTime_ ? QVariant(*estimatedRemainingTime_) : QVariant();
}

QVariant ReconstructionProgressView::processingStageDescriptionValue() const
{
    return processingStageDescription_ ? QVariant(*processingStageDescription_) : QVariant();
}

// The strings passed to qtTrId are message ids, not display text: changing one breaks its link to
// the translations, and Qt returns the id itself when no translation is found.
std::optional<QString> ReconstructionProgressView::processingStageText(std::optional<ProcessingStage> stage)
{
    if (!stage)
        return std::nullopt;
    switch (*stage) {
    case ProcessingStage::PreProcessing:
        //: Feedback message during the object reconstruction phase.
        //% "Pre-Processing…"
        return qtTrId("Pre-Processing (Reconstruction)");
    case ProcessingStage::ImageAlignment:
        //: Feedback message during the object reconstruction phase.
        //% "Aligning Images…"
        return qtTrId("Aligning Images (Reconstruction)");
    case ProcessingStage::PointCloudGeneration:
        //: Feedback message during the object reconstruction phase.
        //% "Generating Point Cloud…"
        return qtTrId("Generating Point Cloud (Reconstruction)");
    case ProcessingStage::MeshGeneration:
        //: Feedback message during the object reconstruction phase.
        //% "Generating Mesh…"
        return qtTrId("Generating Mesh (Reconstruction)");
    case ProcessingStage::TextureMapping:
        //: Feedback message during the object reconstruction phase.
        //% "Mapping Texture…"
        return qtTrId("Mapping Texture (Reconstruction)");
    case ProcessingStage::Optimization:
        //: Feedback message during the object reconstruction phase.
        //% "Optimizing…"
        return qtTrId("Optimizing (Reconstruction)");
    case ProcessingStage::Other:
        return std::nullopt;
    }
    return std::nullopt;
}
