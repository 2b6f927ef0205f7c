/*
 * Tells failures without an HTTP answer from HTTP error statuses, and blanks keys in text to be
 * shown or logged.
 */
#include "ServiceReplies.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace ServiceReplies {

bool isTransportFailure(const QNetworkReply *reply)
{
    return reply->error() != QNetworkReply::NoError && httpStatus(reply) == 0;
}

int httpStatus(const QNetworkReply *reply)
{
    // A missing attribute is an invalid QVariant, which toInt() turns into 0; isTransportFailure()
    // relies on that.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QString withoutSecrets(QString text, const QStringList &secrets)
{
    static const QString redacted = QStringLiteral("<private>");
    for (const QString &secret : secrets) {
        if (secret.isEmpty())
            continue;
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(secret));
        // Spaces stay unencoded here so that they alone become "+": "a b+c" gives "a+b%2Bc", while
        // the plain percent form is "a%20b%2Bc".
        QString formEncoded = QString::fromLatin1(QUrl::toPercentEncoding(secret, " "));
        formEncoded.replace(QLatin1Char(' '), QLatin1Char('+'));
        for (const QString &form : {secret, encoded, formEncoded})
            text.replace(form, redacted, Qt::CaseInsensitive);
    }
    return text;
}

} // namespace ServiceReplies
