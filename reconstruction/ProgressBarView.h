#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "ReconstructionEnvironment.h"

// The progress block of the reconstruction screen: stage and percentage, the number of
// captured images and the estimated time left.
class ProgressBarView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ReconstructionEnvironment *environment READ environment WRITE setEnvironment NOTIFY environmentChanged)
    Q_PROPERTY(float progress READ progress WRITE setProgress NOTIFY contentChanged)
    // Seconds, or undefined when the session has given no estimate.
    Q_PROPERTY(QVariant estimatedRemainingTime READ estimatedRemainingTimeValue WRITE setEstimatedRemainingTimeValue NOTIFY contentChanged)
    // A text, or undefined when there is no stage text.
    Q_PROPERTY(QVariant processingStageDescription READ processingStageDescriptionValue WRITE setProcessingStageDescriptionValue NOTIFY contentChanged)
    Q_PROPERTY(QString stageText READ stageText NOTIFY contentChanged)
    Q_PROPERTY(QString percentText READ percentText NOTIFY contentChanged)
    Q_PROPERTY(QString remainingTimeText READ remainingTimeText NOTIFY contentChanged)
    Q_PROPERTY(QString keepRunningText READ keepRunningText CONSTANT)
    // Listed again on every change of the block, as the block is redrawn.
    Q_PROPERTY(int capturedImageCount READ capturedImageCount NOTIFY contentChanged)

public:
    explicit ProgressBarView(QObject *parent = nullptr);

    ReconstructionEnvironment *environment() const { return environment_; }
    void setEnvironment(ReconstructionEnvironment *environment);

    float progress() const { return progress_; }
    void setProgress(float progress);
    std::optional<double> estimatedRemainingTime() const { return estimatedRemainingTime_; }
    void setEstimatedRemainingTime(std::optional<double> seconds);
    std::optional<QString> processingStageDescription() const { return processingStageDescription_; }
    void setProcessingStageDescription(std::optional<QString> description);

    QString stageText() const;
    QString percentText() const;
    QString remainingTimeText() const;
    QString keepRunningText() const;
    int capturedImageCount() const;

    // The line under the hint: the estimate as minutes and seconds, or "Calculating…".
    static QString remainingTimeText(std::optional<double> estimatedRemainingTime);
    // HEIC files (extension in any case) directly in `imagesFolder`; 0 when it cannot be listed.
    static int capturedImageCount(const QString &imagesFolder);

signals:
    void environmentChanged();
    void contentChanged();

private:
    QVariant estimatedRemainingTimeValue() const;
    void setEstimatedRemainingTimeValue(const QVariant &value);
    QVariant processingStageDescriptionValue() const;
    void setProcessingStageDescriptionValue(const QVariant &value);

    ReconstructionEnvironment *environment_ = nullptr;
    float progress_ = 0;
    std::optional<double> estimatedRemainingTime_;
    std::optional<QString> processingStageDescription_;
};
