/*
 * Prepares text for the console by replacing each given secret, in plain and URL-encoded spelling,
 * and then shortening the result.
 */
#include "ConsoleQuote.h"

#include <QUrl>

QString ConsoleQuote::of(const QString &text, const QStringList &secrets)
{
    QString quoted = text;
    for (const QString &secret : secrets) {
        // Replacing an empty string would insert the redaction between all characters.
        if (secret.isEmpty())
            continue;
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(secret));
        // "a b" is sought as "a%20b" and, form-encoded, as "a+b"; a real plus is already "%2B"
        // here.
        QString formEncoded = QString::fromLatin1(QUrl::toPercentEncoding(secret, " "));
        formEncoded.replace(QLatin1Char(' '), QLatin1Char('+'));
        for (const QString &form : {secret, encoded, formEncoded})
            quoted.replace(form, redacted, Qt::CaseInsensitive);
    }
    // Cutting comes after the replacing, so no secret is split and missed at the cut.
    if (quoted.size() > maxChars) {
        quoted.truncate(maxChars);
        // Never end on half of a surrogate pair.
        if (quoted.back().isHighSurrogate())
            quoted.chop(1);
        quoted += QStringLiteral("… (%1 characters)").arg(text.size());
    }
    return quoted;
}
