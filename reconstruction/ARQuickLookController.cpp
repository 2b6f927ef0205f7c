/*
 * Holds what the viewer shows and whether it is on screen. The view's appearance presents it and
 * the user's closing takes it down, both through setViewerPresented, which signals only a real
 * change. The wrapper's flag is set at the first appearance and never cleared, so a later
 * viewDidAppear on the same controller does not open the viewer again.
 */
#include "ARQuickLookController.h"

#include "ReconstructionEnvironment.h"

ARQuickLookController::ARQuickLookController(QObject *parent) : QObject(parent) {}

ARQuickLookController::ARQuickLookController(ReconstructionEnvironment *environment, QString modelFile, QObject *parent)
    : QObject(parent), environment_(environment), modelFile_(std::move(modelFile))
{
}

void ARQuickLookController::setEnvironment(ReconstructionEnvironment *environment)
{
    if (environment_ == environment)
        return;
    environment_ = environment;
    emit environmentChanged();
}

void ARQuickLookController::setModelFile(const QString &modelFile)
{
    if (modelFile_ == modelFile)
        return;
    modelFile_ = modelFile;
    emit modelFileChanged();
}

QUrl ARQuickLookController::modelUrl() const
{
    return modelFile_.isEmpty() ? QUrl() : QUrl::fromLocalFile(modelFile_);
}

QString ARQuickLookController::previewItemAt(int) const
{
    return modelFile_;
}

void ARQuickLookController::viewDidAppear()
{
    if (wrapper_.qlPresented)
        return;
    setViewerPresented(true);
    wrapper_.qlPresented = true;
}

void ARQuickLookController::previewControllerWillDismiss()
{
    // The environment is held by a QPointer and may be gone; closing then still works, without the
    // log line.
    if (environment_)
        environment_->logger(QStringLiteral("ARQuickLookController")).notice(QStringLiteral("Exiting ARQL ..."));
    setViewerPresented(false);
}

void ARQuickLookController::setViewerPresented(bool value)
{
    if (isViewerPresented_ == value)
        return;
    isViewerPresented_ = value;
    emit isViewerPresentedChanged();
}
