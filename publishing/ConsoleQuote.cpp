/*
 * Shortens outside text for a console line, once the keys in it are replaced.
 */
#include "ConsoleQuote.h"

#include "ServiceReplies.h"

QString ConsoleQuote::of(const QString &text, const QStringList &secrets)
{
    // Replaced before the cut: a key split at the limit would no longer match.
    QString quoted = ServiceReplies::withoutSecrets(text, secrets);
    if (quoted.size() > maxChars) {
        quoted.truncate(maxChars);
        // Never end on half of a surrogate pair.
        if (quoted.back().isHighSurrogate())
            quoted.chop(1);
        quoted += QStringLiteral("… (%1 characters)").arg(text.size());
    }
    return quoted;
}
