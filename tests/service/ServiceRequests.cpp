/*
 * Builds request bodies and sends them to the local service one at a time, turning Qt's
 * asynchronous networking into plain calls that return a Reply. The form, chunk and model helpers
 * put together a body and pass it to Client::send, which runs a nested event loop until the reply
 * has finished. exchange goes round the HTTP client altogether and writes raw bytes to a socket,
 * for requests QNetworkAccessManager would not produce. Both need an application object to be
 * running.
 */
#include "ServiceRequests.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpSocket>

namespace ServiceRequests {

// Values go in byte for byte, without escaping, so the caller must choose a boundary that does not
// occur in the data.
QByteArray multipart(const QByteArray &boundary, const QList<Field> &fields)
{
    QByteArray body;
    for (const Field &f : fields) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + f.name + "\"";
        if (f.isFile)
            body += "; filename=\"" + f.filename + "\"";
        body += "\r\n";
        if (!f.contentType.isEmpty())
            body += "Content-Type: " + f.contentType + "\r\n";
        // The empty line ends the part's headers; the line break after the value belongs to the
        // next delimiter, not to the value.
        body += "\r\n" + f.value + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// The identifier is sent under two spellings, "videoId" and "videoid", and the dot of the file
// name goes out percent-encoded.
QList<Field> chunkFields(const QByteArray &videoId, int index, int total, const QByteArray &data, const QByteArray &key)
{
    return {{"chunk", data, "take.mov", "video/mp4", true},
            {"videoId", videoId},
            {"chunkIndex", QByteArray::number(index)},
            {"totalChunks", QByteArray::number(total)},
            {"fileName", "take%2Emov"},
            {"videoid", videoId},
            {"accountId", key}};
}

// The same size and seed give the same bytes, so a failing test can be repeated.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    // Fills whole 32-bit words first; the loop below adds what is left. For 10 bytes that is two
    // words, then bytes 8 and 9.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

Reply Client::send(const QUrl &url, const QByteArray &contentType, const QByteArray &body, const QByteArray &method,
                   const QByteArray &authorization, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QNetworkRequest request(url);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    // A body passed along with GET is ignored.
    QNetworkReply *reply = method == "GET"    ? network.get(request)
                           : method == "POST" ? network.post(request, body)
                                              : network.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Reply result;
    // With no HTTP answer the attribute is empty and this becomes 0, which counts as a transport
    // error below if Qt reports any error. A 404 is ContentNotFoundError, which is above the
    // limit, so it remains an ordinary reply with its status.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A torn reply carries a status but is a transport error all the same.
    result.transportError = reply->error() != QNetworkReply::NoError
                            && (result.status == 0 || reply->error() < QNetworkReply::ContentAccessDenied);
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    reply->deleteLater();
    return result;
}

Reply Client::postForm(const QUrl &url, const QList<QPair<QString, QString>> &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields)
        body += (body.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    return send(url, "application/x-www-form-urlencoded", body);
}

Reply Client::sendChunk(const DevService &service, const QList<Field> &fields, const QByteArray &boundary)
{
    return send(service.baseUrl().resolved(QUrl("up/uploadobjectcaptureapp.php")),
                "multipart/form-data; boundary=" + boundary, multipart(boundary, fields));
}

Reply Client::uploadModel(const DevService &service, const QByteArray &key, const QByteArray &data)
{
    return send(service.baseUrl().resolved(QUrl("apis/objectcapture_catch.php")), "multipart/form-data; boundary=Boundary-X",
                multipart("Boundary-X", {{"apiKey", key}, {"file", data, "m.usdz", "model/vnd.usdz+zip", true}}));
}

// The division rounds up: 12 MiB in chunks of 5 MiB makes three, the last of 2 MiB. Sending goes
// on after a failed chunk and only the last reply is returned. An empty video sends nothing and
// gives a default Reply with status 0.
Reply Client::uploadVideo(const DevService &service, const QByteArray &videoId, const QByteArray &video, qsizetype chunkSize)
{
    const int total = int((video.size() + chunkSize - 1) / chunkSize);
    Reply last;
    for (int i = 0; i < total; ++i)
        last = sendChunk(service, chunkFields(videoId, i, total, video.mid(i * chunkSize, chunkSize)));
    return last;
}

} // namespace ServiceRequests

namespace ServiceRequests {
// `base` needs an explicit port, since QUrl::port() gives -1 without one. A failed connection
// returns nothing, just as a silent service does.
QByteArray exchange(const QUrl &base, const QByteArray &bytes, int quietMs)
{
    QTcpSocket socket;
    socket.connectToHost(base.host(), quint16(base.port()));
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(bytes);
    socket.waitForBytesWritten(5000);
    QByteArray received;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(quietMs))
        received += socket.readAll();
    // Picks up bytes that came in together with the close, after the loop's condition had already
    // turned false.
    return received + socket.readAll();
}
} // namespace ServiceRequests
