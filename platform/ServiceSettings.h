#pragma once

#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QUrl>

// Where the Elomir web service is and how the application introduces itself to it.
// Read from the settings file, each value overridable by the environment; nothing
// is compiled in.
struct ServiceSettings {
    QUrl baseUrl;       // "service/baseUrl"  or ELOMIR_SERVICE_BASE_URL (ends with "/")
    QString appApiKey;  // "service/apiKey"   or ELOMIR_SERVICE_API_KEY (the application's own key)
    QString siteName;   // "service/siteName" or ELOMIR_SERVICE_SITE_NAME (shown to users)
    QString webHost;    // "service/webHost"  or ELOMIR_SERVICE_WEB_HOST (the public web site's host)

    static ServiceSettings load(const QSettings &settings,
                                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    // Names of the values that are missing, for a clear start-up message.
    QStringList missing() const;
};
