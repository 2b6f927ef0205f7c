#pragma once

#include "HttpServer.h"

#include <QString>

// A file as a browser and AR viewers fetch it: an ETag from its size and time, "304 Not
// Modified" when the browser has it, one byte range ("Range: bytes=...", "If-Range") as
// 206 or 416, the whole file otherwise.
namespace FileResponse {

// A range's bytes are read into memory: one answer holds at most this many, and a longer
// range is answered by its first part (206 with the Content-Range sent; the client asks on).
constexpr qint64 maxRangeBytes = 8 * 1024 * 1024;

HttpResponse make(const HttpRequest &request, const QString &path, const QByteArray &contentType,
                  const QByteArray &cacheControl);

} // namespace FileResponse
