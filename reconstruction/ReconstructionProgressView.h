#pragma once

#include "BoolBinding.h"
#include "Logging.h"
#include "PhotogrammetrySession.h"
#include "UntilProcessingCompleteFilter.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "ReconstructionEnvironment.h"

// The reconstruction screen: asks the capture model's reconstruction session for one
// model file, follows its outputs, shows stage, percentage and time left, and lets the
// user cancel. It tells its host through `completed` and `cancelled`, and sends the
// capture model to `restart` when reconstruction is cancelled, cannot run, or fails.
class ReconstructionProgressView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by its host screen")
    Q_PROPERTY(ReconstructionEnvironment *environment READ environment CONSTANT)
    Q_PROPERTY(QString outputFile READ outputFile CONSTANT)
    Q_PROPERTY(bool cancelled READ cancelled NOTIFY cancelledChanged)
    Q_PROPERTY(float progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QVariant estimatedRemainingTime READ estimatedRemainingTimeValue NOTIFY estimatedRemainingTimeChanged)
    Q_PROPERTY(QVariant processingStageDescription READ processingStageDescriptionValue NOTIFY processingStageDescriptionChanged)
    Q_PROPERTY(bool gotError READ gotError NOTIFY gotErrorChanged)
    Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY gotErrorChanged)
    Q_PROPERTY(bool isCancelling READ isCancelling NOTIFY isCancellingChanged)
    Q_PROPERTY(QString cancelTitle READ cancelTitle CONSTANT)

public:
    ReconstructionProgressView(ReconstructionEnvironment *environment, QString outputFile, BoolBinding completed,
                               BoolBinding cancelled, QObject *parent = nullptr);
    ~ReconstructionProgressView() override;

    ReconstructionEnvironment *environment() const { return environment_; }
    const QString &outputFile() const { return outputFile_; }
    bool completed() const { return completed_.get(); }
    bool cancelled() const { return cancelled_.get(); }
    Photogrammetry::Session *session() const { return session_; }
    float progress() const { return progress_; }
    std::optional<double> estimatedRemainingTime() const { return estimatedRemainingTime_; }
    std::optional<QString> processingStageDescription() const { return processingStageDescription_; }
    bool gotError() const { return gotError_; }
    std::optional<QString> error() const { return error_; }
    bool isCancelling() const { return isCancelling_; }
    QString alertTitle() const;
    QString cancelTitle() const;
    // True from the start of the task until its stream has ended or it was cancelled.
    bool isRunning() const { return taskRunning_; }

    // The screen appeared: starts `runReconstruction()` as a task on the main thread.
    Q_INVOKABLE void appear();
    // The screen went away: the task stops reading.
    Q_INVOKABLE void disappear();
    // The Cancel button.
    Q_INVOKABLE void cancel();
    // "OK" on the failure alert.
    Q_INVOKABLE void confirmFailure();

    void runReconstruction();

    // The stage's text, or none for an absent or unknown stage.
    static std::optional<QString> processingStageText(std::optional<Photogrammetry::ProcessingStage> stage);

signals:
    // Emitted by the host, which owns the flag.
    void cancelledChanged();
    void progressChanged();
    void estimatedRemainingTimeChanged();
    void processingStageDescriptionChanged();
    void gotErrorChanged();
    void isCancellingChanged();
    // The task has ended (its stream is over).
    void finished();

private:
    void readNext();
    void handle(const Photogrammetry::Output &output);
    void endTask();
    void setCancelled();
    void restartModel();
    void setProgress(float progress);
    void setGotError(bool value);
    QVariant estimatedRemainingTimeValue() const;
    QVariant processingStageDescriptionValue() const;

    ReconstructionEnvironment *environment_;
    Logger logger_;
    QString outputFile_;
    BoolBinding completed_;
    BoolBinding cancelled_;
    Photogrammetry::Session *session_ = nullptr;
    float progress_ = 0;
    std::optional<double> estimatedRemainingTime_;
    std::optional<QString> processingStageDescription_;
    bool gotError_ = false;
    std::optional<QString> error_;
    bool isCancelling_ = false;

    std::optional<UntilProcessingCompleteFilter<>> outputs_;
    bool taskRunning_ = false;
    bool taskCancelled_ = false;
};
