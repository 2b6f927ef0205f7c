/*
 * Serves HTTP/1.1 over QTcpSocket on one event loop. accept() gives each socket a Connection, and
 * readFrom() moves it on as bytes arrive: the head is parsed, the body is gathered in memory or in
 * a spool file, and process() passes the finished request to the handler. The reply goes through
 * respond() and writeResponse(), and a file reply continues in sendFileBlocks(). One request per
 * connection is handled at a time: while `busy` is set, readFrom() leaves later bytes on the
 * socket, so whatever clears it must see to it that reading goes on.
 */
#include "HttpServer.h"

#include "Scheduler.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryFile>
#include <QTcpSocket>
#include <QUrl>

namespace {
// With 65536 bytes and no blank line parse() still waits; one byte more and the request is refused
// with 431.
constexpr qsizetype maxHeaderBytes = 64 * 1024;
// A streamed reply is read this much at a time, and no more is queued on the socket.
constexpr qint64 kFileBlock = 256 * 1024;
// Four blocks of kFileBlock; sendFileBlocks() stops topping up the socket once this much waits to
// be written.
constexpr qint64 kMaxQueued = 1024 * 1024;

QByteArray reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Clients go by the number, so a code not listed above still makes a valid status line.
    default: return "Status";
    }
}
} // namespace

// Keeps no state between calls: readFrom() runs it again from the start of the buffer after each
// read until the blank line is there.
HttpRequestHead HttpRequestHead::parse(QByteArrayView received, qint64 maxBody)
{
    HttpRequestHead head;
    // The fields filled in so far stay in `head.request`, which lets fail() log the method and
    // target when they are known.
    auto refuse = [&head](int status, const QByteArray &message) {
        head.status = Status::refused;
        head.refusalStatus = status;
        head.refusal = message;
        return head;
    };
    const qsizetype end = received.indexOf(QByteArrayView("\r\n\r\n"));
    if (end < 0) {
        if (received.size() > maxHeaderBytes)
            return refuse(431, "Error: request header too large");
        return head;
    }
    // Splitting at '\n' leaves a '\r' at the end of a line; trimmed() takes it off below.
    const QList<QByteArray> lines = received.first(end).toByteArray().split('\n');
    HttpRequest &request = head.request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1."))
        return refuse(400, "Error: malformed request line");
    request.method = first[0];
    request.target = first[1];
    // The '?' is looked for before decoding, so an encoded "%3F" stays part of the path.
    // "/a%20b?x=1%202" gives the path "/a b" and the query "x=1%202".
    const qsizetype question = request.target.indexOf('?');
    request.path = QByteArray::fromPercentEncoding(request.target.left(question < 0 ? request.target.size() : question));
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // -1 is a line without a colon, 0 one with an empty name.
        if (colon <= 0)
            return refuse(400, "Error: malformed header line");
        // When a name is repeated, the last value stays.
        request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    head.closeAfter = request.header("connection").toLower() == "close" || first[2] == "HTTP/1.0";
    // Only a declared length tells readFrom() where a body ends, so any transfer encoding stops
    // here.
    if (!request.header("transfer-encoding").isEmpty())
        return refuse(411, "Error: only Content-Length bodies are accepted");
    // `ok` starts true because a missing Content-Length is valid and means an empty body.
    bool ok = true;
    const QByteArray lengthText = request.header("content-length");
    const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
    if (!ok || length < 0)
        return refuse(400, "Error: invalid Content-Length");
    if (length > maxBody)
        return refuse(413, "Error: request body of " + QByteArray::number(length) + " bytes is over the limit of "
                               + QByteArray::number(maxBody) + " bytes");
    head.expectContinue = request.header("expect").toLower() == "100-continue";
    head.status = Status::complete;
    // The 4 is "\r\n\r\n": for "GET / HTTP/1.1" without headers, `end` is 14 and the body starts
    // at 18.
    head.size = end + 4;
    head.bodyLength = length;
    return head;
}

// What readFrom() must remember of one socket between calls. It is a child of the socket and
// deleted with it, and connections and queued calls that have it as context end at the same time.
struct HttpServer::Connection : QObject {
    QTcpSocket *socket = nullptr;
    QByteArray buffer;       // bytes before the body is known
    // True from a parsed head until the body is whole; `request` is valid in that time.
    bool haveHeader = false;
    bool busy = false;       // a reply is pending (delayed)
    bool closeAfter = false;
    bool closing = false;    // answered with an error; the rest is ignored
    qint64 bodyLength = 0;
    // Includes the body bytes that came along with the head.
    qint64 bodyRead = 0;
    HttpRequest request;
    std::unique_ptr<QTemporaryFile> spool; // the body of a spooled request
    std::unique_ptr<QFile> sending;        // the file of a streamed reply
    bool closeAfterSending = false;
};

// Applies to requests whose head is parsed after this call. Without a predicate, bodies stay in
// memory.
void HttpServer::spoolBodies(std::function<bool(const HttpRequest &)> predicate, const QString &folder)
{
    spoolPredicate_ = std::move(predicate);
    spoolFolder_ = folder;
}

HttpServer::HttpServer(Scheduler &scheduler, Handler handler, AccessLog accessLog, qint64 maxBody, QObject *parent)
    : QObject(parent), scheduler_(scheduler), handler_(std::move(handler)), accessLog_(std::move(accessLog)),
      maxBody_(maxBody)
{
    connect(&server_, &QTcpServer::newConnection, this, &HttpServer::accept);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return server_.listen(address, port);
}

void HttpServer::accept()
{
    // One newConnection signal can stand for several waiting sockets.
    while (QTcpSocket *socket = server_.nextPendingConnection()) {
        auto *connection = new Connection;
        connection->setParent(socket);
        connection->socket = socket;
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { readFrom(connection); });
        // The deletion waits for the event loop, so readFrom() and what it calls may still use the
        // socket and its Connection after an abort().
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

// Each pass of the loop takes one request as far as the received bytes allow. It returns when more
// must come, and ends when a reply is pending.
void HttpServer::readFrom(Connection *c)
{
    while (!c->busy) {
        if (c->closing) {
            // Thrown away, so that bytes after an error or a drop are not taken for a new request.
            c->socket->readAll();
            return;
        }
        if (!c->haveHeader) {
            c->buffer += c->socket->readAll();
            HttpRequestHead head = HttpRequestHead::parse(c->buffer, maxBody_);
            if (head.status == HttpRequestHead::Status::incomplete)
                return;
            if (head.status == HttpRequestHead::Status::refused) {
                c->request = std::move(head.request);
                fail(c, head.refusalStatus, head.refusal);
                return;
            }
            HttpRequest request = std::move(head.request);
            const qint64 length = head.bodyLength;
            c->closeAfter = head.closeAfter;
            if (head.expectContinue)
                c->socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            // The body's buffer grows with what arrives, never past the declared length: a
            // peer that declares 512 MB and sends nothing costs nothing.
            const qsizetype already = qMin<qsizetype>(length, c->buffer.size() - head.size);
            // Chosen by the head alone, before any of the body is stored.
            if (spoolPredicate_ && spoolPredicate_(request)) {
                c->spool = std::make_unique<QTemporaryFile>(QDir(spoolFolder_).filePath(QStringLiteral("spool-XXXXXX")));
                if (!c->spool->open() || c->spool->write(c->buffer.constData() + head.size, already) != already) {
                    c->request = std::move(request);
                    c->spool.reset();
                    fail(c, 500, "Error: cannot store the request body");
                    return;
                }
            } else {
                request.body = c->buffer.mid(head.size, already);
            }
            // With a 100-byte head, a 50-byte body and 200 bytes received, 50 bytes stay in the
            // buffer: they begin the next request.
            c->buffer.remove(0, head.size + already);
            c->request = std::move(request);
            c->bodyLength = length;
            c->bodyRead = already;
            c->haveHeader = true;
        }
        if (c->bodyRead < c->bodyLength) {
            const qint64 wanted = qMin(c->socket->bytesAvailable(), c->bodyLength - c->bodyRead);
            if (wanted <= 0)
                return;
            qint64 n;
            if (c->spool) {
                const QByteArray block = c->socket->read(qMin(wanted, kFileBlock));
                // A short write, as on a full disk, counts as a failure and ends the connection
                // below.
                n = c->spool->write(block) == block.size() ? block.size() : -1;
            } else {
                QByteArray &body = c->request.body;
                // Doubling keeps reallocations few. With 60000 bytes held, 10000 waiting and
                // 1000000 declared, the buffer grows to 120000. The cap makes its size exactly
                // bodyLength once the last byte is in, and process() takes bodySize from that.
                if (body.size() < c->bodyRead + wanted)
                    body.resize(qMin(c->bodyLength, qMax(c->bodyRead + wanted, 2 * body.size())));
                n = c->socket->read(body.data() + c->bodyRead, wanted);
            }
            if (n < 0) {
                c->spool.reset();
                c->socket->abort();
                return;
            }
            c->bodyRead += n;
            // What has arrived already raises no further readyRead: read on while it lasts.
            if (c->bodyRead < c->bodyLength) {
                if (c->socket->bytesAvailable() > 0)
                    continue;
                return;
            }
        }
        // Reset before process(), which may return with the reply still pending; the next pass has
        // to begin with a new head.
        c->haveHeader = false;
        process(c);
        // A following request may be in hand already, and no further signal would announce it.
        if (c->buffer.isEmpty() && c->socket->bytesAvailable() == 0)
            return;
    }
}

void HttpServer::process(Connection *c)
{
    HttpRequest request = std::move(c->request);
    c->request = HttpRequest();
    std::unique_ptr<QTemporaryFile> spool = std::move(c->spool);
    request.bodySize = request.body.size();
    if (spool) {
        // The handler opens the file by name, so buffered bytes must be written out first.
        spool->flush();
        request.bodyFile = spool->fileName();
        request.bodySize = spool->size();
        // The handler may move the file away; what is left goes with `spool`.
        spool->setAutoRemove(false);
    }
    HttpResponse response = handler_(request);
    if (spool) {
        // If the handler has moved the file, there is nothing to remove and the result is ignored.
        // With a delayed reply, the access log sees a bodyFile that is gone, while bodySize still
        // holds.
        spool->close();
        QFile::remove(request.bodyFile);
    }
    if (response.delayMs > 0) {
        // Keeps a second request on this connection from overtaking the delayed reply.
        c->busy = true;
        scheduler_.post(std::chrono::milliseconds(response.delayMs), c,
                        [this, c, request = std::move(request), response = std::move(response)]() mutable {
                            c->busy = false;
                            respond(c, request, std::move(response));
                            // Bytes that came during the delay were left on the socket. If the
                            // reply is a file still being sent, `busy` is set again and readFrom()
                            // returns at once.
                            if (c->socket->state() == QAbstractSocket::ConnectedState)
                                readFrom(c);
                        });
        return;
    }
    respond(c, request, std::move(response));
}

// Logs before anything is sent, so dropped requests are logged too, and delayed ones at the time
// of their answer.
void HttpServer::respond(Connection *c, const HttpRequest &request, HttpResponse response)
{
    if (accessLog_)
        accessLog_(request, response);
    if (response.drop) {
        c->closing = true;
        c->socket->abort();
        return;
    }
    writeResponse(c, response, c->closeAfter);
}

void HttpServer::writeResponse(Connection *c, const HttpResponse &response, bool close)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    std::unique_ptr<QFile> file;
    if (!response.bodyFile.isEmpty()) {
        file = std::make_unique<QFile>(response.bodyFile);
        // Nothing has been written to the socket yet, so a 500 can still replace the reply. It has
        // no bodyFile, so the recursion goes one level deep.
        if (!file->open(QIODevice::ReadOnly))
            return writeResponse(c, HttpResponse::text(500, "Error: cannot read the file"), close);
    }
    head += "Content-Length: " + QByteArray::number(file ? file->size() : response.body.size()) + "\r\n";
    head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    c->socket->write(head);
    if (file) {
        // The file goes out as the peer takes it: at most a few blocks in memory.
        c->sending = std::move(file);
        c->closeAfterSending = close;
        c->busy = true;
        connect(c->socket, &QTcpSocket::bytesWritten, c, [this, c] { sendFileBlocks(c); });
        sendFileBlocks(c);
        return;
    }
    c->socket->write(response.body);
    if (close)
        c->socket->disconnectFromHost();
}

// Called once by writeResponse() and then on each bytesWritten, until the file is read to its end
// or the connection is lost.
void HttpServer::sendFileBlocks(Connection *c)
{
    if (!c->sending)
        return;
    while (c->socket->bytesToWrite() < kMaxQueued && !c->sending->atEnd()) {
        const QByteArray block = c->sending->read(kFileBlock);
        // The announced Content-Length can no longer be met; cutting the connection shows the peer
        // that the body is incomplete.
        if (block.isEmpty()) {
            c->socket->abort();
            break;
        }
        c->socket->write(block);
    }
    if (!c->sending->atEnd() && c->socket->state() == QAbstractSocket::ConnectedState)
        return;
    // The last blocks may still wait in the socket; disconnectFromHost() writes them out before it
    // closes.
    c->sending.reset();
    disconnect(c->socket, &QTcpSocket::bytesWritten, c, nullptr);
    c->busy = false;
    if (c->closeAfterSending)
        c->socket->disconnectFromHost();
    else // requests that came meanwhile, once this call has returned
        QMetaObject::invokeMethod(c, [this, c] {
            if (c->socket->state() == QAbstractSocket::ConnectedState)
                readFrom(c);
        }, Qt::QueuedConnection);
}

// Answers a request that does not reach the handler. The connection has to close, because its
// unread body would otherwise be parsed as the next request.
void HttpServer::fail(Connection *c, int status, const QByteArray &message)
{
    HttpResponse response = HttpResponse::text(status, message);
    HttpRequest request = c->request;
    request.bodySize = c->spool ? c->spool->size() : request.body.size();
    if (accessLog_)
        accessLog_(request, response);
    c->haveHeader = false;
    c->closing = true;
    c->buffer.clear();
    writeResponse(c, response, true);
}
