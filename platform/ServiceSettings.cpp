/*
 * Builds the service settings from environment variables and a settings file. load() accepts
 * whatever it finds, so missing() has to be asked afterwards; an empty list means that all four
 * values are present.
 */
#include "ServiceSettings.h"

namespace {
QString pick(const QSettings &settings, const QProcessEnvironment &environment, const char *key, const char *variable)
{
    const QString fromEnvironment = environment.value(QString::fromLatin1(variable));
    // An empty variable counts as unset, so it cannot blank out a value from the file.
    return fromEnvironment.isEmpty() ? settings.value(QString::fromLatin1(key)).toString() : fromEnvironment;
}
} // namespace

ServiceSettings ServiceSettings::load(const QSettings &settings, const QProcessEnvironment &environment)
{
    ServiceSettings result;
    QString base = pick(settings, environment, "service/baseUrl", "ELOMIR_SERVICE_BASE_URL");
    // A relative path resolved against a base ending in "/api" replaces "api", but is appended
    // after "/api/". An empty base stays empty, so that missing() reports it.
    if (!base.isEmpty() && !base.endsWith('/'))
        base += '/';
    result.baseUrl = QUrl(base);
    result.appApiKey = pick(settings, environment, "service/apiKey", "ELOMIR_SERVICE_API_KEY");
    result.siteName = pick(settings, environment, "service/siteName", "ELOMIR_SERVICE_SITE_NAME");
    result.webHost = pick(settings, environment, "service/webHost", "ELOMIR_SERVICE_WEB_HOST");
    return result;
}

QStringList ServiceSettings::missing() const
{
    QStringList names;
    if (!baseUrl.isValid() || baseUrl.isEmpty())
        names << QStringLiteral("service/baseUrl (ELOMIR_SERVICE_BASE_URL)");
    if (appApiKey.isEmpty())
        names << QStringLiteral("service/apiKey (ELOMIR_SERVICE_API_KEY)");
    if (siteName.isEmpty())
        names << QStringLiteral("service/siteName (ELOMIR_SERVICE_SITE_NAME)");
    if (webHost.isEmpty())
        names << QStringLiteral("service/webHost (ELOMIR_SERVICE_WEB_HOST)");
    return names;
}
