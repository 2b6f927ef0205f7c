/*
 * Turns a file on disk into an HTTP answer whose form depends on the request's conditional
 * headers. make() derives the ETag first, because both the If-None-Match and the If-Range checks
 * compare against it, and the 304 check comes ahead of ranges. parseRange() settles which bytes
 * are meant; make() cuts them down to one answer's size and reads them. A whole file is left as a
 * path for the server to stream.
 */
#include "FileResponse.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <optional>

namespace {
struct Range {
    qint64 first = 0;
    qint64 last = 0; // inclusive
};

// One range of "bytes=A-B", "bytes=A-" or "bytes=-N" over `size` bytes; none when the
// header asks for something else (several ranges, other units): the whole file then.
// `unsatisfiable` when it lies past the end.
std::optional<Range> parseRange(const QByteArray &header, qint64 size, bool *unsatisfiable)
{
    // Eighteen digits fit a qint64, so toLongLong() below cannot overflow; a longer number fails
    // the match and the range is ignored.
    static const QRegularExpression form(QStringLiteral("^bytes=(\\d{0,18})-(\\d{0,18})$"));
    const auto match = form.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch() || (match.capturedLength(1) == 0 && match.capturedLength(2) == 0))
        return std::nullopt;
    Range r;
    if (match.capturedLength(1) == 0) { // the last N bytes
        const qint64 n = match.captured(2).toLongLong();
        if (n == 0 || size == 0) {
            *unsatisfiable = true;
            return std::nullopt;
        }
        // A suffix longer than the file means all of it: N = 500 over 100 bytes gives 0 to 99.
        r.first = std::max<qint64>(0, size - n);
        r.last = size - 1;
        return r;
    }
    r.first = match.captured(1).toLongLong();
    r.last = match.capturedLength(2) ? std::min(match.captured(2).toLongLong(), size - 1) : size - 1;
    // Compares the end as sent, not the clamped one: "bytes=150-200" over 100 bytes has r.last =
    // 99, yet must go on to the check below and count as unsatisfiable.
    if (match.capturedLength(2) && match.captured(2).toLongLong() < r.first)
        return std::nullopt; // not a valid range: ignored, as the standard says
    if (r.first >= size) {
        *unsatisfiable = true;
        return std::nullopt;
    }
    return r;
}
} // namespace

namespace FileResponse {

HttpResponse make(const HttpRequest &request, const QString &path, const QByteArray &contentType, const QByteArray &cacheControl)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return HttpResponse::text(500, "Error: cannot read the file");
    const qint64 size = info.size();
    const QByteArray etag = '"'
        + QCryptographicHash::hash(QByteArray::number(size) + ':' + QByteArray::number(info.lastModified().toMSecsSinceEpoch())
                                       + ':' + path.toUtf8(),
                                   QCryptographicHash::Sha1)
              .toHex()
              .left(20)
        + '"';
    HttpResponse r;
    r.contentType = contentType;
    r.headers.append({QByteArray("ETag"), etag});
    r.headers.append({QByteArray("Cache-Control"), cacheControl});
    r.headers.append({QByteArray("Accept-Ranges"), QByteArray("bytes")});

    const QByteArray ifNoneMatch = request.header("if-none-match");
    // Splitting at commas keeps the space after each, hence the second form with ' ' in front.
    if (!ifNoneMatch.isEmpty() && (ifNoneMatch.trimmed() == "*" || ifNoneMatch.split(',').contains(etag)
                                   || ifNoneMatch.split(',').contains(' ' + etag))) {
        r.status = 304;
        return r;
    }
    const QByteArray rangeHeader = request.header("range");
    const QByteArray ifRange = request.header("if-range");
    // An If-Range tag that no longer matches means the file changed: the whole file goes out, so
    // the client does not join parts of two versions.
    if (!rangeHeader.isEmpty() && (ifRange.isEmpty() || ifRange.trimmed() == etag)) {
        bool unsatisfiable = false;
        const std::optional<Range> range = parseRange(rangeHeader, size, &unsatisfiable);
        if (unsatisfiable) {
            r.status = 416;
            r.contentType = "text/plain; charset=utf-8";
            r.headers.append({"Content-Range", "bytes */" + QByteArray::number(size)});
            r.body = "Error: the range lies outside the file";
            return r;
        }
        if (range) {
            // "bytes=0-" over 20971520 bytes ends at 8388607 here.
            const qint64 last = std::min(range->last, range->first + maxRangeBytes - 1);
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly) || !file.seek(range->first))
                return HttpResponse::text(500, "Error: cannot read the file");
            r.body = file.read(last - range->first + 1);
            // The file may have shrunk since its size was taken; a short body would contradict
            // Content-Range.
            if (r.body.size() != last - range->first + 1)
                return HttpResponse::text(500, "Error: cannot read the file");
            r.status = 206;
            r.headers.append({"Content-Range", "bytes " + QByteArray::number(range->first) + '-' + QByteArray::number(last) + '/'
                                                   + QByteArray::number(size)});
            return r;
        }
    }
    r.bodyFile = path;
    return r;
}

} // namespace FileResponse
