#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace DateFormats {
// Internet date and time in UTC: "2024-05-01T12:34:56Z".
QString iso8601(const QDateTime &time);
// Minutes and seconds only, zero-padded: 307 s -> "05:07"; hours fold into minutes.
// None for negative, infinite or NaN durations.
std::optional<QString> minutesSeconds(double seconds);
// A fixed pattern in local time, for example "yyyyMMdd-HHmmss".
QString fixedPattern(const QDateTime &time, const QString &pattern);
}
