/*
 * Turns one take into a checked model in a chain of steps on one event loop: frames are picked,
 * the engine session runs on them, its outputs are read one at a time, and the written model is
 * read back. Each step calls the next, and an error in any of them goes to fail(). `done_` marks
 * that the result is out, so that `finished` is emitted once.
 */
#include "ModelingJob.h"

#include "TakeFramePicker.h"
#include "Usdz.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cmath>

using namespace Photogrammetry;

namespace {
// Share of the whole job that picking frames stands for; the engine has the rest.
constexpr double kPickingShare = 0.1;

} // namespace

ModelingJob::ModelingJob(Settings settings, SessionFactory &engine, QObject *parent)
    : QObject(parent), settings_(std::move(settings)), engine_(engine)
{
}

ModelingJob::~ModelingJob()
{
    // The pending read's handler uses this object, so it is cancelled before the members go.
    outputs_.cancelRead();
}

// ModelingQueue::finish() takes the model from the work folder under this same name.
QString ModelingJob::modelPath() const
{
    return QDir(settings_.workFolder).absoluteFilePath(QStringLiteral("model.usdz"));
}

// Deferred to the event loop, so no signal is emitted before start() has returned.
void ModelingJob::start()
{
    QTimer::singleShot(0, this, [this] { pickFrames(); });
}

// Picking runs inside this call and holds up the event loop until it is done; progress comes
// through the callback. Half of the picking is 0.05 of the job.
void ModelingJob::pickFrames()
{
    const QDir work(settings_.workFolder);
    if (!work.mkpath(QStringLiteral("frames")) || !work.mkpath(QStringLiteral("checkpoint")))
        return fail(QStringLiteral("cannot create the work folder %1").arg(settings_.workFolder));
    report(QStringLiteral("pickingFrames"), 0);
    TakeFramePicker picker({settings_.frames});
    QString error;
    const auto picked = picker.pick(settings_.take, work.filePath(QStringLiteral("frames")),
                                    [this](double f) { report(QStringLiteral("pickingFrames"), kPickingShare * f); },
                                    &error);
    if (!picked)
        return fail(error);
    frames_ = picked->written();
    qInfo("picked %d frames from %d decoded (%d windows, %d dropped as blurred)", frames_, picked->framesDecoded,
          int(picked->picks.size()), picked->droppedAsBlurred());
    reconstruct();
}

void ModelingJob::reconstruct()
{
    try {
        Configuration configuration{QDir(settings_.workFolder).absoluteFilePath(QStringLiteral("checkpoint")), std::nullopt};
        // The engine takes metres: 170 cm becomes 1.7.
        if (settings_.objectHeightCm)
            configuration.objectHeightMetres = *settings_.objectHeightCm / 100.0;
        session_ = engine_.create(QDir(settings_.workFolder).absoluteFilePath(QStringLiteral("frames")), configuration);
        outputs_ = session_->outputs();
        // A reader is waiting before processing begins.
        readOutput();
        session_->process({Request::modelFile(modelPath(), Detail::Reduced)});
    } catch (const Error &e) {
        fail(QString::fromUtf8(e.what()));
    }
}

// Handles one item and asks for the next at its end. The end of the stream asks for no more, and
// only there is the outcome decided: an error is just kept until then, and a completed request
// outweighs it.
void ModelingJob::readOutput()
{
    outputs_.next(this, [this](OutputStream::Item item) {
        const auto *output = std::get_if<Output>(&item);
        if (!output) {
            // The stream ended: the engine is done one way or the other.
            if (requestComplete_)
                return checkModel();
            return fail(engineError_.isEmpty() ? QStringLiteral("the engine stopped without a model") : engineError_);
        }
        switch (output->kind) {
        case Output::Kind::RequestProgressInfo:
            if (output->info.processingStage)
                report(stageName(*output->info.processingStage), fraction_);
            break;
        case Output::Kind::RequestProgress:
            // Progress items name no stage, so the last one reported is used. Half of the engine's
            // work gives 0.1 + 0.9 * 0.5 = 0.55.
            report(stage_, kPickingShare + (1 - kPickingShare) * output->fractionComplete);
            break;
        case Output::Kind::RequestError: engineError_ = output->error; break;
        case Output::Kind::RequestComplete: requestComplete_ = true; break;
        default: break;
        }
        readOutput();
    });
}

// Rounds down, so 0.4567 is reported as 0.45 and 1 appears only when the work is complete. Repeats
// of the same stage and percent are swallowed.
void ModelingJob::report(const QString &stage, double fraction)
{
    // Whole percents are enough for a status; the engine reports far more often.
    fraction = std::floor(std::clamp(fraction, 0.0, 1.0) * 100) / 100;
    if (stage == stage_ && fraction == fraction_)
        return;
    stage_ = stage;
    fraction_ = fraction;
    emit progressed(stage_, fraction_);
}

// The engine's word is not enough: a file that cannot be parsed makes the job fail.
void ModelingJob::checkModel()
{
    QString error;
    const auto model = Usdz::read(modelPath(), &error);
    if (!model)
        return fail(QStringLiteral("the model does not read back: %1").arg(error));
    done_ = true;
    emit finished(QJsonObject{{QStringLiteral("frames"), frames_},
                              {QStringLiteral("triangles"), model->triangleCount()},
                              {QStringLiteral("bytes"), QFileInfo(modelPath()).size()}});
}

void ModelingJob::fail(const QString &reason)
{
    // The first result stands; an error that comes after it is ignored.
    if (done_)
        return;
    done_ = true;
    emit finished(QJsonObject{{QStringLiteral("error"), reason}});
}
