/*
 * Loads translations from the compiled-in resources; a missing English catalogue fails the call,
 * while a missing one for the system language just leaves English in place. The application owns
 * the installed translators.
 */
#include "Localization.h"

#include <QLocale>
#include <QTranslator>

namespace Localization {

bool install(QCoreApplication &app)
{
    auto *english = new QTranslator(&app);
    if (!english->load(QStringLiteral(":/i18n/elomir_en.qm"))) {
        delete english;
        return false;
    }
    app.installTranslator(english);
    auto *local = new QTranslator(&app);
    if (local->load(QLocale(), QStringLiteral("elomir"), QStringLiteral("_"), QStringLiteral(":/i18n")))
        app.installTranslator(local); // installed last, so consulted first
    else
        delete local;
    return true;
}

} // namespace Localization
