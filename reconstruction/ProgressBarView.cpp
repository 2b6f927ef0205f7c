/*
 * Keeps the progress, time estimate and stage of a reconstruction and builds the display texts
 * from them at the moment they are read. The setters ignore an equal value and otherwise emit
 * contentChanged, the one signal that refreshes all of the changing texts and the image count. The
 * QVariant accessors translate between QML's undefined and an empty optional. The image count is
 * not cached: each read lists the folder again.
 */
#include "ProgressBarView.h"

#include "AppDataModel.h"
#include "CaptureFolderManager.h"
#include "DateFormats.h"
#include "PercentText.h"
#include "ReconstructionEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

ProgressBarView::ProgressBarView(QObject *parent) : QObject(parent) {}

void ProgressBarView::setEnvironment(ReconstructionEnvironment *environment)
{
    if (environment_ == environment)
        return;
    environment_ = environment;
    emit environmentChanged();
    // The image count is found through the environment, so the content changes with it.
    emit contentChanged();
}

void ProgressBarView::setProgress(float progress)
{
    if (progress_ == progress)
        return;
    progress_ = progress;
    emit contentChanged();
}

void ProgressBarView::setEstimatedRemainingTime(std::optional<double> seconds)
{
    if (estimatedRemainingTime_ == seconds)
        return;
    estimatedRemainingTime_ = seconds;
    emit contentChanged();
}

void ProgressBarView::setProcessingStageDescription(std::optional<QString> description)
{
    if (processingStageDescription_ == description)
        return;
    processingStageDescription_ = std::move(description);
    emit contentChanged();
}

QVariant ProgressBarView::estimatedRemainingTimeValue() const
{
    return estimatedRemainingTime_ ? QVariant(*estimatedRemainingTime_) : QVariant();
}

void ProgressBarView::setEstimatedRemainingTimeValue(const QVariant &value)
{
    // An undefined value or one that does not convert to a number clears the estimate. Text such
    // as "12" does convert and counts as 12 seconds.
    bool ok = false;
    const double seconds = value.toDouble(&ok);
    setEstimatedRemainingTime(value.isValid() && !value.isNull() && ok ? std::optional<double>(seconds) : std::nullopt);
}

QVariant ProgressBarView::processingStageDescriptionValue() const
{
    return processingStageDescription_ ? QVariant(*processingStageDescription_) : QVariant();
}

void ProgressBarView::setProcessingStageDescriptionValue(const QVariant &value)
{
    // Only a real string is taken: a number is not turned into text but clears the description.
    const bool none = !value.isValid() || value.isNull() || value.typeId() != QMetaType::QString;
    setProcessingStageDescription(none ? std::nullopt : std::optional<QString>(value.toString()));
}

QString ProgressBarView::stageText() const
{
    // A description that is set but empty is returned as it is; only a missing one brings in the
    // general title.
    if (processingStageDescription_)
        return *processingStageDescription_;
    //: Processing title for object reconstruction.
    //% "Processing…"
    return qtTrId("Processing (Object Capture)");
}

QString ProgressBarView::percentText() const
{
    // The progress is a fraction: 0.42 reads as "42%" in English.
    return PercentText::of(double(progress_));
}

QString ProgressBarView::remainingTimeText() const
{
    return remainingTimeText(estimatedRemainingTime_);
}

QString ProgressBarView::remainingTimeText(std::optional<double> estimatedRemainingTime)
{
    std::optional<QString> time;
    if (estimatedRemainingTime)
        time = DateFormats::minutesSeconds(*estimatedRemainingTime);
    // Without an estimate the same line is still built, with the "calculating" text in the place
    // of the time.
    if (!time) {
        //: When estimated processing time isn't available yet.
        //% "Calculating…"
        time = qtTrId("Calculating… (Estimated time, Object Capture)");
    }
    //: Estimated processing time to reconstruct object.
    //% "Estimated time remaining: %@"
    QString line = qtTrId("Estimated time remaining: %@ (Object Capture)");
    // The marker is "%@", which QString::arg() does not recognise, so it is replaced as plain
    // text. A translation must keep the marker, or the time will not appear.
    return line.replace(QStringLiteral("%@"), *time);
}

QString ProgressBarView::keepRunningText() const
{
    //: Description displayed while processing models.
    //% "Keep app running while processing."
    return qtTrId("Keep app running while processing. (Object Capture)");
}

int ProgressBarView::capturedImageCount() const
{
    // With no environment or no folder manager yet, the count is 0.
    if (!environment_)
        return 0;
    const CaptureFolderManager *folders = environment_->appModel().scanFolderManager();
    return folders ? capturedImageCount(folders->imagesFolder()) : 0;
}

int ProgressBarView::capturedImageCount(const QString &imagesFolder)
{
    if (imagesFolder.isEmpty())
        return 0;
    // Names only: no file properties are asked for.
    const QStringList names = QDir(imagesFolder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    int count = 0;
    for (const QString &name : names) {
        // The suffix is what follows the last dot: "a.heic" and "a.HEIC" count, "a.heic.tmp" does
        // not.
        if (QFileInfo(name).suffix().toUpper() == QLatin1String("HEIC"))
            ++count;
    }
    return count;
}
