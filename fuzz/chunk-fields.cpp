// A chunk request's body as the service checks it: the multipart form (its first line is
// the Content-Type header's value) and then the chunk's fields. A chunk accepted has
// numbers the take can hold and data inside the body.
#include "ChunkedTakes.h"
#include "Multipart.h"
#include "Require.h"

#include <QRegularExpression>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray contentType = newline < 0 ? input : input.left(newline);
    const QByteArray body = newline < 0 ? QByteArray() : input.mid(newline + 1);
    QList<MultipartPart> parts;
    QString error;
    if (!parseMultipart(body, multipartBoundary(contentType), parts, error, 8)) {
        REQUIRE(!error.isEmpty());
        return 0;
    }
    REQUIRE(parts.size() <= 8);
    error.clear();
    const std::optional<ChunkedTakes::Chunk> chunk = ChunkedTakes::fromForm(parts, &error);
    if (!chunk) {
        REQUIRE(!error.isEmpty());
        return 0;
    }
    REQUIRE(parts.size() == 7);
    REQUIRE(chunk->total >= 1 && chunk->total <= 100000 && chunk->index >= 0 && chunk->index < chunk->total);
    REQUIRE(digits.match(chunk->videoId).hasMatch());
    REQUIRE(chunk->data.isEmpty()
            || (chunk->data.data() >= body.constData() && chunk->data.data() + chunk->data.size() <= body.constData() + body.size()));
    return 0;
}
