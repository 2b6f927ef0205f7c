// A multipart/form-data request as the service reads it: the first line is the
// Content-Type header's value, the rest the body. Every part found lies inside the body.
#include "Multipart.h"
#include "Require.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray contentType = newline < 0 ? input : input.left(newline);
    const QByteArray body = newline < 0 ? QByteArray() : input.mid(newline + 1);

    QList<MultipartPart> parts;
    QString error;
    const bool parsed = parseMultipart(body, multipartBoundary(contentType), parts, error);
    if (parsed == !error.isEmpty() && !parsed)
        abort(); // a refusal always says why
    for (const MultipartPart &part : parts) {
        if (part.data.data() < body.constData() || part.data.data() + part.data.size() > body.constData() + body.size())
            abort();
    }
    return 0;
}
