/*
 * Serves the button from options and screen facts copied at construction, so a later change of
 * colour scheme doesn't reach it.
 */
#include "CreateButton.h"

CreateButton::CreateButton(Options options, const ScreenEnvironment &environment, QObject *parent)
    : QObject(parent),
      options_(std::move(options)),
      logger_(environment.logger(QStringLiteral("OnboardingButtonView"))),
      colorScheme_(environment.colorScheme),
      isTablet_(environment.isTablet())
{
}

QColor CreateButton::spinnerColor() const
{
    if (options_.shouldApplyBackground)
        return Qt::white;
    return colorScheme_ == ColorScheme::light ? QColor(Qt::black) : QColor(Qt::white);
}

void CreateButton::tap()
{
    logger_.notice(QStringLiteral("%s clicked!"), {options_.buttonLabel});
    // The action is optional; without one a tap is just logged.
    if (options_.action)
        options_.action();
}
