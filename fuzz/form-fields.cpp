// The URL-encoded form of a save-to-account request, read as the service reads it. Fields
// written back in the standard encoding read back the same.
#include "Multipart.h"
#include "Require.h"

#include <QUrl>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const QHash<QString, QString> fields = parseUrlEncodedForm(body);
    REQUIRE(fields.size() <= body.count('&') + 1);
    QByteArray encoded;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (!encoded.isEmpty())
            encoded += '&';
        encoded += QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(it.value());
    }
    REQUIRE(parseUrlEncodedForm(encoded) == fields);
    return 0;
}
