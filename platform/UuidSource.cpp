/*
 * Formats UUIDs as text; Qt yields lower-case digits, hence toUpper().
 */
#include "UuidSource.h"

QString UuidSource::text(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}
