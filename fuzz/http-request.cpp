// What a connection receives, parsed the way the service's server does: one head after
// another, each followed by its body. A head found in a prefix of the bytes must be the
// head found in all of them (the server parses whatever has arrived so far).
#include "HttpServer.h"
#include "Require.h"

#include <cstdint>
#include <cstdlib>

namespace {
constexpr qint64 maxBody = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray received(reinterpret_cast<const char *>(data), qsizetype(size));
    QByteArrayView rest(received);
    for (int requests = 0; requests < 64 && !rest.isEmpty(); ++requests) {
        const HttpRequestHead head = HttpRequestHead::parse(rest, maxBody);
        if (head.status != HttpRequestHead::Status::complete) {
            REQUIRE(head.status == HttpRequestHead::Status::incomplete || head.refusalStatus >= 400);
            break;
        }
        REQUIRE(head.size >= 4 && head.size <= rest.size());
        REQUIRE(head.bodyLength >= 0 && head.bodyLength <= maxBody);
        REQUIRE(!head.request.method.isEmpty());
        const HttpRequestHead early = HttpRequestHead::parse(rest.first(head.size), maxBody);
        REQUIRE(early.status == HttpRequestHead::Status::complete && early.size == head.size
                && early.bodyLength == head.bodyLength && early.request.target == head.request.target
                && early.request.headers == head.request.headers);
        rest = rest.sliced(head.size);
        rest = rest.sliced(std::min<qsizetype>(rest.size(), head.bodyLength));
    }
    return 0;
}
