#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QUrl>

#include "DevService.h"

// Requests to the local service as the app and tools send them, over real loopback HTTP.
namespace ServiceRequests {

struct Reply {
    bool transportError = false;
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // as received

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
};

struct Field {
    QByteArray name;
    QByteArray value;
    QByteArray filename; // set: a file part
    QByteArray contentType;
    bool isFile = false;
};

QByteArray multipart(const QByteArray &boundary, const QList<Field> &fields);
QList<Field> chunkFields(const QByteArray &videoId, int index, int total, const QByteArray &data,
                         const QByteArray &key = DevService::appKey.toUtf8());
QByteArray randomBytes(qsizetype size, quint32 seed);

class Client {
public:
    QNetworkAccessManager network;

    Reply send(const QUrl &url, const QByteArray &contentType, const QByteArray &body, const QByteArray &method = "POST",
               const QByteArray &authorization = {}, const QList<QPair<QByteArray, QByteArray>> &headers = {});
    // A form as a browser posts it.
    Reply postForm(const QUrl &url, const QList<QPair<QString, QString>> &fields);
    Reply get(const QUrl &url, const QByteArray &authorization = {}) { return send(url, {}, {}, "GET", authorization); }
    Reply sendChunk(const DevService &service, const QList<Field> &fields, const QByteArray &boundary = "B-1234");
    Reply uploadModel(const DevService &service, const QByteArray &key, const QByteArray &data);
    // Sends a whole video in chunks of `chunkSize`, as the app does; the last reply.
    Reply uploadVideo(const DevService &service, const QByteArray &videoId, const QByteArray &video,
                      qsizetype chunkSize = 5 * 1024 * 1024);
};

} // namespace ServiceRequests

namespace ServiceRequests {
// Sends `bytes` as they are on a connection of its own and returns what comes back until
// the service closes it, or nothing more arrived for `quietMs`.
QByteArray exchange(const QUrl &base, const QByteArray &bytes, int quietMs = 5000);
} // namespace ServiceRequests
