/*
 * Formats dates and durations as text.
 */
#include "DateFormats.h"

#include <cmath>

namespace DateFormats {

QString iso8601(const QDateTime &time)
{
    // The Z is literal text, so the time must be converted to UTC first.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QString> minutesSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return std::nullopt;
    // Rounding precedes the split: 59.6 becomes 60 and gives "01:00", not "00:60".
    const qint64 whole = qint64(std::llround(seconds));
    return QStringLiteral("%1:%2").arg(whole / 60, 2, 10, QChar('0')).arg(whole % 60, 2, 10, QChar('0'));
}

QString fixedPattern(const QDateTime &time, const QString &pattern)
{
    return time.toLocalTime().toString(pattern);
}

} // namespace DateFormats
