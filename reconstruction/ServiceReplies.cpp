/*
 * Tells a reply that failed without an HTTP status from one the service answered, and masks given
 * secrets in text.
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
    // With no status the attribute is an invalid QVariant, which toInt() turns into 0;
    // isTransportFailure() relies on that.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QString withoutSecrets(QString text, const QStringList &secrets)
{
    static const QString hidden = QStringLiteral("<private>");
    for (const QString &secret : secrets) {
        // Replacing an empty string would insert the mask between all characters.
        if (secret.isEmpty())
            continue;
        text.replace(secret, hidden);
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(secret));
        // Hex digits may come in either case: "a/b" encodes to "a%2Fb", but an echo may hold
        // "a%2fb".
        if (encoded != secret)
            text.replace(encoded, hidden, Qt::CaseInsensitive);
    }
    return text;
}

} // namespace ServiceReplies
