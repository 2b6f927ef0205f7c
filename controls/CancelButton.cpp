/*
 * A tap logs a notice and turns the model's preview flag off; if the model has already been
 * destroyed, it just logs.
 */
#include "CancelButton.h"

#include "AppDataModel.h"

CancelButton::CancelButton(const ScreenEnvironment &environment, QString buttonLabel, QObject *parent)
    : QObject(parent),
      appModel_(environment.appModel),
      buttonLabel_(std::move(buttonLabel)),
      logger_(environment.logger(QStringLiteral("CancelButton")))
{
}

void CancelButton::tap()
{
    logger_.notice(QStringLiteral("Cancel button clicked!"));
    if (appModel_)
        appModel_->setPreviewModelVisible(false);
}
