/*
 * Runs HTTP connections on Qt's event loop, each a small state machine kept in a Connection.
 * readFrom() drives it: it gathers a head, has it parsed, obtains the route's admission, collects
 * the body and passes the request to process(), which calls the handler. Answers go back through
 * answer(), respond() and writeResponse(), with files topped up by sendFileBlocks(). While `busy`
 * is set nothing more is read, so requests on one connection are answered in order; `closing`
 * marks one whose last reply is decided. Refusals leave through fail(), and body budgets reserved
 * in admit() return through Connection::release().
 */
#include "HttpServer.h"

#include "Scheduler.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryFile>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {
constexpr qsizetype maxHeaderBytes = 64 * 1024;
// A streamed reply is read this much at a time, and no more is queued on the socket.
constexpr qint64 kFileBlock = 256 * 1024;
constexpr qint64 kMaxQueued = 1024 * 1024;
// A refused body up to this size is read and dropped before the connection closes, so
// the peer, still sending, reads the refusal instead of a reset.
constexpr qint64 kDrainLimit = 1024 * 1024;

QByteArray reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isTokenChar(char c)
{
    // strchr() also finds the terminating zero, so without the test for 0 a NUL byte would pass as
    // a token character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isTargetChar(char c)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative there. They are
    // refused here, but allowed in field values below.
    return uchar(c) > 0x20 && uchar(c) < 0x7f;
}

bool isFieldChar(char c)
{
    return c == '\t' || (uchar(c) >= 0x20 && uchar(c) != 0x7f);
}

// Strips spaces and tabs alone; QByteArray::trimmed() would also swallow other control characters,
// which isFieldChar() is to refuse.
QByteArray trimmedOws(QByteArray value)
{
    while (!value.isEmpty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove(0, 1);
    while (!value.isEmpty() && (value.back() == ' ' || value.back() == '\t'))
        value.chop(1);
    return value;
}

QByteArray tooLarge(qint64 length, qint64 limit)
{
    return "Error: request body of " + QByteArray::number(length) + " bytes is over the limit of " + QByteArray::number(limit)
           + " bytes";
}
} // namespace

// Starts from the first byte on each call and keeps nothing between calls, so the caller passes
// its whole buffer again when more has come. Malformed line ends and oversized heads are refused
// even before the blank line arrives; the other checks wait for it.
HttpRequestHead HttpRequestHead::parse(QByteArrayView received, qint64 maxBody)
{
    HttpRequestHead head;
    auto refuse = [&head](int status, const QByteArray &message) {
        head.status = Status::refused;
        head.refusalStatus = status;
        head.refusal = message;
        return head;
    };
    const qsizetype end = received.indexOf(QByteArrayView("\r\n\r\n"));
    const QByteArrayView text = end < 0 ? received : received.first(end);
    // A bare LF or CR would end a line for some readers and not for others.
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A CR as the last byte is accepted while the head is incomplete, since its LF may still
        // be on the way. Once the blank line is found, `text` stops before it, so a CR at its end
        // is a stray one.
        if ((text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            || (text[i] == '\r' && (i + 1 < text.size() ? text[i + 1] != '\n' : end >= 0)))
            return refuse(400, "Error: malformed line end");
    }
    // Checked before the incomplete return, so a head that never ends is refused once it passes
    // the limit instead of growing the buffer.
    if (text.size() > maxHeaderBytes)
        return refuse(431, "Error: request header too large");
    if (end < 0)
        return head;
    const QList<QByteArray> lines = text.toByteArray().split('\n');
    HttpRequest &request = head.request;
    QByteArray requestLine = lines.value(0);
    requestLine.chop(lines.size() > 1 ? 1 : 0); // its CR
    const QList<QByteArray> first = requestLine.split(' ');
    // Two spaces in a row yield an empty fourth part, so "GET  / HTTP/1.1" is refused as well.
    if (first.size() != 3 || first[0].isEmpty() || !std::all_of(first[0].begin(), first[0].end(), isTokenChar)
        || !first[1].startsWith('/') || !std::all_of(first[1].begin(), first[1].end(), isTargetChar))
        return refuse(400, "Error: malformed request line");
    const QByteArray &version = first[2];
    const bool versionForm = version.size() == 8 && version.startsWith("HTTP/") && isDigit(version[5]) && version[6] == '.'
                             && isDigit(version[7]);
    if (!versionForm)
        return refuse(400, "Error: malformed request line");
    if (version[5] != '1')
        return refuse(505, "Error: only HTTP/1.1 is spoken here");
    const bool http10 = version == "HTTP/1.0";
    request.method = first[0];
    request.target = first[1];
    const qsizetype question = request.target.indexOf('?');
    // The query is cut off before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?x=1" gives path "/a?b" and query "x=1".
    request.path = QByteArray::fromPercentEncoding(request.target.left(question < 0 ? request.target.size() : question));
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (i + 1 < lines.size())
            line.chop(1); // its CR
        if (line.startsWith(' ') || line.startsWith('\t'))
            return refuse(400, "Error: folded header line");
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon).toLower();
        // Without a colon indexOf() gives -1, and an empty name gives 0: both are refused. A space
        // before the colon fails too, as it is no token character.
        if (colon <= 0 || !std::all_of(name.begin(), name.end(), isTokenChar))
            return refuse(400, "Error: malformed header line");
        const QByteArray value = trimmedOws(line.mid(colon + 1));
        if (!std::all_of(value.begin(), value.end(), isFieldChar))
            return refuse(400, "Error: malformed header line");
        // Repeated fields are joined into one list value. The three named here decide where the
        // request ends or whom it is for, so two of them could be read in two ways.
        if (request.headers.contains(name)) {
            if (name == "content-length" || name == "host" || name == "transfer-encoding")
                return refuse(400, "Error: repeated " + name + " header");
            request.headers[name] += ", " + value;
        } else {
            request.headers.insert(name, value);
        }
    }
    if (!http10 && !request.headers.contains("host"))
        return refuse(400, "Error: missing Host header");
    const QByteArray connection = request.header("connection").toLower();
    // Splitting at commas leaves the space in place: "keep-alive, close" gives "keep-alive" and "
    // close". HTTP/1.0 connections close after one reply.
    head.closeAfter = http10 || connection.split(',').contains("close") || connection.split(',').contains(" close");
    if (request.headers.contains("transfer-encoding"))
        return refuse(411, "Error: only Content-Length bodies are accepted");
    const QByteArray lengthText = request.header("content-length");
    // A present but empty value is an error, while a missing header means no body. Eighteen digits
    // fit a qint64, so the conversion cannot overflow; a sign is no digit and is refused.
    if (request.headers.contains("content-length")
        && (lengthText.isEmpty() || lengthText.size() > 18 || !std::all_of(lengthText.begin(), lengthText.end(), isDigit)))
        return refuse(400, "Error: invalid Content-Length");
    const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong();
    // This is the server-wide limit; the route's own is applied in admit().
    if (length > maxBody)
        return refuse(413, tooLarge(length, maxBody));
    head.expectContinue = request.header("expect").toLower() == "100-continue";
    head.status = Status::complete;
    // The 4 covers the blank line's CRLFCRLF, so the body starts at this offset.
    head.size = end + 4;
    head.bodyLength = length;
    return head;
}

// Child of its socket and deleted with it. Callbacks that may run later therefore hold a QPointer
// to it or use it as their context object.
struct HttpServer::Connection : QObject {
    QTcpSocket *socket = nullptr;
    QByteArray buffer;       // bytes before the body is known
    bool haveHeader = false;
    // Also set while a route's decision is awaited and while a file is streamed. readFrom() does
    // nothing as long as it is set, so whoever clears it must see that reading goes on.
    bool busy = false;       // a reply is pending (delayed)
    bool closeAfter = false;
    bool closing = false;    // answered with an error; the rest is ignored
    bool headOnly = false;   // the request is a HEAD: its reply has no body
    qint64 drain = 0;        // bytes of a refused body still to read before closing
    qint64 bodyLength = 0;
    // Stays at or below bodyLength; the body is complete when both are equal.
    qint64 bodyRead = 0;
    HttpRequest request;
    HttpAdmission::Body bodyKind = HttpAdmission::Body::memory;
    std::unique_ptr<QTemporaryFile> spool; // the body of a spooled request
    std::unique_ptr<QFile> sending;        // the file of a streamed reply
    bool closeAfterSending = false;
    TimerHandle timer;                     // the head's, the body's or the reply's deadline
    // What this connection holds of the server's budgets; given back when it goes.
    qint64 *heldFrom = nullptr;
    qint64 held = 0;
    std::function<void()> gone;

    // Clears what it gave back, so the destructor may call it again after process() or fail()
    // without lowering the counter twice.
    void release()
    {
        if (heldFrom)
            *heldFrom -= held;
        heldFrom = nullptr;
        held = 0;
    }
    ~Connection() override
    {
        release();
        if (gone)
            gone();
    }
};

void HttpServer::setAdmission(Admit admit, const QString &spoolFolder)
{
    admit_ = std::move(admit);
    spoolFolder_ = spoolFolder;
}

void HttpServer::setAdmission(ImmediateAdmit admit, const QString &spoolFolder)
{
    // The decision is made inside the call, which readFrom() recognises and handles without
    // leaving its loop.
    setAdmission([admit = std::move(admit)](const HttpRequest &head, const std::function<void(HttpAdmission)> &decide) {
        decide(admit(head));
    }, spoolFolder);
}

HttpServer::HttpServer(Scheduler &scheduler, Handler handler, AccessLog accessLog, qint64 maxBody, QObject *parent)
    : QObject(parent), scheduler_(scheduler), handler_(std::move(handler)), accessLog_(std::move(accessLog)),
      maxBody_(maxBody)
{
    connect(&server_, &QTcpServer::newConnection, this, &HttpServer::accept);
}

HttpServer::HttpServer(Scheduler &scheduler, ImmediateHandler handler, AccessLog accessLog, qint64 maxBody, QObject *parent)
    : HttpServer(
          scheduler, [handler = std::move(handler)](const HttpRequest &request, const Respond &respond) { respond(handler(request)); },
          std::move(accessLog), maxBody, parent)
{
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return server_.listen(address, port);
}

void HttpServer::accept()
{
    while (QTcpSocket *socket = server_.nextPendingConnection()) {
        const QHostAddress peer = socket->peerAddress();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Checked before a Connection exists, so a refused socket is not counted. value() gives 0
        // for an unknown address without adding an entry.
        if (connections_ >= limits_.connections || peers_.value(peer) >= limits_.connectionsPerPeer) {
            const QByteArray message = "Error: too many connections, try again later";
            socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                          + QByteArray::number(message.size()) + "\r\nConnection: close\r\n\r\n" + message);
            // Closes after the queued message has been sent, where abort() would discard it.
            socket->disconnectFromHost();
            continue;
        }
        ++connections_;
        ++peers_[peer];
        auto *connection = new Connection;
        connection->gone = [this, peer] {
            --connections_;
            // Dropping the entry at zero keeps the table at the addresses now connected, not all
            // that ever came.
            if (--peers_[peer] <= 0)
                peers_.remove(peer);
        };
        // Ties the Connection's life to the socket: deleteLater() on disconnect destroys both, and
        // `gone` then corrects the counts.
        connection->setParent(socket);
        connection->socket = socket;
        // Unread bytes stay in the kernel (and the peer waits) once this much is queued.
        socket->setReadBufferSize(limits_.readBuffer);
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { readFrom(connection); });
        waitForHead(connection);
    }
}

void HttpServer::waitForHead(Connection *c)
{
    // Not renewed by partial heads, so a peer sending one byte at a time still has to finish
    // within headTimeout. It also keeps running while a route's decision is awaited, until
    // startBody() clears it.
    c->timer = scheduler_.singleShot(limits_.headTimeout, [this, c] { timedOut(c); });
}

void HttpServer::waitForBytes(Connection *c)
{
    // Renewed with each progress, so it limits the pause between bytes, not the length of the
    // whole transfer.
    c->timer = scheduler_.singleShot(limits_.idleTimeout, [this, c] { timedOut(c); });
}

void HttpServer::timedOut(Connection *c)
{
    c->timer.reset();
    // A file half sent cannot be followed by an error, which the peer would take for more of the
    // file; those connections are cut as well. What remains is a started head or body, which gets
    // a 408.
    if (c->closing || c->sending || c->busy || (!c->haveHeader && c->buffer.isEmpty() && c->socket->bytesAvailable() == 0)) {
        // Between requests, or a reply nobody takes: nothing to answer.
        c->closing = true;
        c->spool.reset();
        c->socket->abort();
        return;
    }
    // With nothing left to drain, writeResponse() closes once the 408 is sent instead of waiting
    // for the rest of the body.
    c->drain = 0;
    fail(c, 408, "Error: request timed out");
}

// Routes the request by its head, and sets aside what its body may take.
bool HttpServer::startBody(Connection *c, const HttpRequestHead &head, const HttpAdmission &admission)
{
    // Has to come first: it reserves the budget and sets bodyKind, used below. On refusal the
    // answer has already gone out through fail().
    if (!admit(c, head, admission))
        return false;
    HttpRequest request = head.request;
    const qint64 length = head.bodyLength;
    // Sent after admission, so a peer that waits for it does not send a body about to be refused.
    if (head.expectContinue && length > 0)
        c->socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    // The body's buffer grows with what arrives, never past the declared length: a
    // peer that declares the limit and sends nothing costs nothing.
    const qsizetype already = qMin<qsizetype>(length, c->buffer.size() - head.size);
    if (c->bodyKind != HttpAdmission::Body::memory) {
        c->spool = std::make_unique<QTemporaryFile>(QDir(spoolFolder_).filePath(QStringLiteral("spool-XXXXXX")));
        if (spoolFolder_.isEmpty() || !c->spool->open()
            || c->spool->write(c->buffer.constData() + head.size, already) != already) {
            // Stored for fail(), which logs the connection's request.
            c->request = std::move(request);
            c->spool.reset();
            fail(c, 500, "Error: cannot store the request body");
            return false;
        }
    } else {
        request.body = c->buffer.mid(head.size, already);
    }
    c->buffer.remove(0, head.size + already);
    c->request = std::move(request);
    c->bodyLength = length;
    c->bodyRead = already;
    // Set last, once the body has somewhere to go; from here readFrom() takes bytes as body
    // instead of head.
    c->haveHeader = true;
    c->timer.reset();
    if (already < length)
        waitForBytes(c);
    return true;
}

// What the route allows, within what the server can give.
bool HttpServer::admit(Connection *c, const HttpRequestHead &head, const HttpAdmission &admission)
{
    // The body bytes not yet taken from the socket. They are worked out before the checks because
    // each refusal below leaves through fail(), which looks at `drain`: of 500000 declared bytes
    // with 100000 buffered, 400000 are drained, while a 2 MiB body is not waited for.
    const qint64 unread = head.bodyLength - qMin<qint64>(head.bodyLength, c->buffer.size() - head.size);
    c->drain = head.bodyLength <= kDrainLimit ? unread : 0;
    if (admission.refusalStatus != 0) {
        fail(c, admission.refusalStatus, admission.refusal);
        return false;
    }
    // A route can lower the server's limit but not raise it.
    const qint64 limit = qMin(admission.maxBody, maxBody_);
    if (head.bodyLength > limit) {
        fail(c, 413, tooLarge(head.bodyLength, limit));
        return false;
    }
    const bool toDisk = admission.body == HttpAdmission::Body::file
                        || (admission.body == HttpAdmission::Body::mapped && head.bodyLength > limits_.spoolAbove);
    // A reference to the server's own counter, so the pointer kept in heldFrom below stays valid
    // after this call.
    qint64 &held = toDisk ? spooledHeld_ : memoryHeld_;
    // Counts the declared length before the body arrives, so bodies admitted together cannot
    // outgrow the budget later on.
    if (held + head.bodyLength > (toDisk ? limits_.spoolBytes : limits_.bodyMemory)) {
        fail(c, 503, "Error: the service is busy, try again later");
        return false;
    }
    c->drain = 0;
    held += head.bodyLength;
    c->heldFrom = &held;
    c->held = head.bodyLength;
    // Records where the body really goes: a mapped one small enough for memory is treated as a
    // plain memory body from here on.
    c->bodyKind = toDisk ? HttpAdmission::Body::file : HttpAdmission::Body::memory;
    if (toDisk && admission.body == HttpAdmission::Body::mapped)
        c->bodyKind = HttpAdmission::Body::mapped;
    return true;
}

// Runs until the socket has no more to give or the connection turns busy or closing. Besides
// readyRead it is called by whatever ends a wait, because bytes that came in the meantime raise no
// new signal.
void HttpServer::readFrom(Connection *c)
{
    while (!c->busy) {
        if (c->closing) {
            // A refused body is thrown away as it comes; the connection closes when the announced
            // rest is through, or when the deadline passes.
            if (c->drain > 0) {
                c->drain -= c->socket->skip(qMin(c->drain, c->socket->bytesAvailable()));
                if (c->drain > 0) {
                    waitForBytes(c);
                    return;
                }
                c->socket->disconnectFromHost();
            }
            c->socket->skip(c->socket->bytesAvailable());
            return;
        }
        if (!c->haveHeader) {
            // May bring in the start of the body and even later requests; startBody() sorts them
            // out by the head's size and length.
            c->buffer += c->socket->read(limits_.readBuffer);
            HttpRequestHead head = HttpRequestHead::parse(c->buffer, maxBody_);
            if (head.status == HttpRequestHead::Status::incomplete) {
                if (c->socket->bytesAvailable() > 0)
                    continue;
                return;
            }
            // Stored even for a refused head, so that fail() can log as much of it as was parsed.
            // headOnly is set early too, to keep the refusal of a HEAD without a body.
            c->request = head.request;
            c->headOnly = head.request.method == "HEAD";
            c->drain = 0;
            if (head.status == HttpRequestHead::Status::refused) {
                fail(c, head.refusalStatus, head.refusal);
                return;
            }
            c->closeAfter = head.closeAfter;
            if (!admit_) {
                HttpAdmission admission;
                admission.maxBody = maxBody_;
                if (!startBody(c, head, admission))
                    return;
            } else {
                // A route may need to look something up first: the connection waits.
                struct Decision {
                    std::optional<HttpAdmission> admission;
                    // True while admit_ is still on the stack. A decision made then is only stored
                    // and this loop carries on with it; a later one has to start the body and
                    // resume reading itself.
                    bool deciding = true;
                };
                auto decision = std::make_shared<Decision>();
                const QPointer<Connection> connection(c);
                // Set before the call, so a readFrom() from elsewhere cannot go on with this
                // request while it is undecided.
                c->busy = true;
                admit_(c->request, [this, connection, decision, head](HttpAdmission admission) {
                    // Only the first decision counts; a second would reserve the budget twice.
                    if (decision->admission)
                        return;
                    decision->admission = std::move(admission);
                    if (decision->deciding || !connection)
                        return;
                    connection->busy = false;
                    if (startBody(connection, head, *decision->admission))
                        readFrom(connection);
                });
                decision->deciding = false;
                // Leaves `busy` set; the callback clears it.
                if (!decision->admission)
                    return;
                c->busy = false;
                if (!startBody(c, head, *decision->admission))
                    return;
            }
        }
        if (c->bodyRead < c->bodyLength) {
            // Capped at what the body still lacks, so the next request's bytes stay in the socket.
            const qint64 wanted = qMin(c->socket->bytesAvailable(), c->bodyLength - c->bodyRead);
            if (wanted <= 0)
                return;
            qint64 n;
            if (c->spool) {
                const QByteArray block = c->socket->read(qMin(wanted, kFileBlock));
                // A short write, as on a full disk, counts as a failure and cuts the connection
                // below.
                n = c->spool->write(block) == block.size() ? block.size() : -1;
            } else {
                QByteArray &body = c->request.body;
                // Doubling keeps the number of reallocations low. With 100000 bytes held, 50000
                // waiting and 1000000 declared it grows to 200000; the cap makes the final size
                // exactly the declared length.
                if (body.size() < c->bodyRead + wanted)
                    body.resize(qMin(c->bodyLength, qMax(c->bodyRead + wanted, 2 * body.size())));
                n = c->socket->read(body.data() + c->bodyRead, wanted);
            }
            if (n < 0) {
                c->spool.reset();
                c->closing = true;
                c->socket->abort();
                return;
            }
            c->bodyRead += n;
            // What has arrived already raises no further readyRead: read on while it lasts.
            if (c->bodyRead < c->bodyLength) {
                waitForBytes(c);
                if (c->socket->bytesAvailable() > 0)
                    continue;
                return;
            }
        }
        c->haveHeader = false;
        // From here the handler has no deadline: it may answer as late as it needs to.
        c->timer.reset();
        process(c);
        // A small file may have gone out completely inside process(), and sendFileBlocks() has
        // then set the head deadline already.
        if (!c->busy && !c->closing && c->socket->state() == QAbstractSocket::ConnectedState && !c->timer)
            waitForHead(c);
        // Otherwise a further request is already here, and the loop takes it up.
        if (c->buffer.isEmpty() && c->socket->bytesAvailable() == 0)
            return;
    }
}

void HttpServer::process(Connection *c)
{
    HttpRequest request = std::move(c->request);
    c->request = HttpRequest();
    std::unique_ptr<QTemporaryFile> spool = std::move(c->spool);
    const HttpAdmission::Body kind = c->bodyKind;
    request.bodySize = request.body.size();
    uchar *mapped = nullptr;
    if (spool) {
        // Buffered writes must reach the file before it is mapped or opened by name.
        spool->flush();
        request.bodySize = spool->size();
        if (kind == HttpAdmission::Body::mapped) {
            // On disk, the kernel pages it in and out: the body costs no heap.
            mapped = request.bodySize > 0 ? spool->map(0, request.bodySize) : nullptr;
            if (request.bodySize > 0 && !mapped) {
                // This early return skips the release at the end of the function.
                c->release();
                return respond(c, request, HttpResponse::text(500, "Error: cannot read the request body"));
            }
            // Points into the mapping without copying, hence the handler must not keep it past its
            // call.
            request.body = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), request.bodySize);
        } else {
            request.bodyFile = spool->fileName();
            // The handler may move the file away; what is left goes with `spool`.
            spool->setAutoRemove(false);
        }
    }
    // What a late answer still needs: the request for the log, a spooled body's file.
    struct Exchange {
        HttpRequest request;
        std::unique_ptr<QTemporaryFile> spool;
        bool answered = false;
        bool handling = true;
        // Covers a handler that drops its callback without answering: the spooled file goes with
        // the last copy. After an answer `spool` is empty and nothing is left to do.
        ~Exchange()
        {
            if (spool && !request.bodyFile.isEmpty()) {
                spool->close();
                QFile::remove(request.bodyFile);
            }
        }
    };
    auto exchange = std::make_shared<Exchange>();
    exchange->request = request;
    // The kept copy must not refer to the body: a mapped one is unmapped below, and a memory one
    // would stay allocated until a late answer. bodySize remains for the log.
    exchange->request.body = QByteArray();
    if (kind != HttpAdmission::Body::mapped)
        exchange->spool = std::move(spool);
    c->busy = true;
    const QPointer<Connection> connection(c);
    // May run inside this call or much later, even after the connection has gone; then the spooled
    // file is still removed and the answer dropped.
    handler_(request, [this, connection, exchange](HttpResponse response) {
        if (exchange->answered)
            return;
        exchange->answered = true;
        const HttpRequest answered = std::move(exchange->request);
        exchange->request = HttpRequest();
        if (exchange->spool) {
            exchange->spool->close();
            QFile::remove(answered.bodyFile);
            exchange->spool.reset();
        }
        if (connection)
            answer(connection, answered, std::move(response), !exchange->handling);
    });
    exchange->handling = false;
    // Let go before the unmap, as it may point into the mapping.
    request.body = QByteArray();
    if (mapped)
        spool->unmap(mapped);
    spool.reset();
    c->release();
}

void HttpServer::answer(Connection *c, const HttpRequest &request, HttpResponse response, bool resume)
{
    // `busy` stays set during the delay, so later requests wait. The handler has returned by the
    // time the reply goes out, so reading is resumed here whatever `resume` says.
    if (response.delayMs > 0) {
        scheduler_.post(std::chrono::milliseconds(response.delayMs), c,
                        [this, c, request, response = std::move(response)]() mutable {
                            c->busy = false;
                            respond(c, request, std::move(response));
                            readOn(c);
                        });
        return;
    }
    // Cleared before respond(), because a streamed file sets it again.
    c->busy = false;
    respond(c, request, std::move(response));
    if (resume)
        readOn(c);
}

// Requests that came while a reply was pending.
void HttpServer::readOn(Connection *c)
{
    // With a file still going out `busy` is set and nothing happens here; sendFileBlocks() resumes
    // reading at its end.
    if (c->socket->state() == QAbstractSocket::ConnectedState && !c->busy && !c->closing) {
        waitForHead(c);
        readFrom(c);
    }
}

void HttpServer::respond(Connection *c, const HttpRequest &request, HttpResponse response)
{
    // Logged before the drop check, so dropped exchanges show up too.
    if (accessLog_)
        accessLog_(request, response);
    if (response.drop) {
        c->closing = true;
        c->socket->abort();
        return;
    }
    writeResponse(c, response, c->closeAfter, c->headOnly);
}

void HttpServer::writeResponse(Connection *c, const HttpResponse &response, bool close, bool headOnly)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    // Every reply is the type it says: a browser must not guess another from its bytes.
    head += "X-Content-Type-Options: nosniff\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    std::unique_ptr<QFile> file;
    if (!response.bodyFile.isEmpty()) {
        file = std::make_unique<QFile>(response.bodyFile);
        // Opened before any header is written, while a 500 can still replace the reply. The repeat
        // happens once only, since text() sets no bodyFile.
        if (!file->open(QIODevice::ReadOnly))
            return writeResponse(c, HttpResponse::text(500, "Error: cannot read the file"), close, headOnly);
    }
    head += "Content-Length: " + QByteArray::number(file ? file->size() : response.body.size()) + "\r\n";
    head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    c->socket->write(head);
    c->closing = c->closing || close; // what follows a last request is not read
    // A HEAD reply is its headers alone: a body after them would be read as the next reply.
    if (file && !headOnly) {
        // The file goes out as the peer takes it: at most a few blocks in memory.
        c->sending = std::move(file);
        c->closeAfterSending = close;
        // Holds back the next request until the file is through; its reply would otherwise land
        // among the file's bytes.
        c->busy = true;
        // Each time the peer takes bytes the deadline is renewed and the queue topped up.
        connect(c->socket, &QTcpSocket::bytesWritten, c, [this, c] {
            waitForBytes(c);
            sendFileBlocks(c);
        });
        waitForBytes(c);
        sendFileBlocks(c);
        return;
    }
    if (!headOnly)
        c->socket->write(response.body);
    // With a body still to drain, readFrom() closes the connection when that is done.
    if (close && c->drain == 0)
        c->socket->disconnectFromHost();
}

void HttpServer::sendFileBlocks(Connection *c)
{
    if (!c->sending)
        return;
    // Tested before each read, so the queue can pass kMaxQueued by less than one block: under 1.25
    // MiB in all.
    while (c->socket->bytesToWrite() < kMaxQueued && !c->sending->atEnd()) {
        const QByteArray block = c->sending->read(kFileBlock);
        // Reading failed or the file shrank. Content-Length is already out, so cutting the
        // connection is the way to show the peer that the reply is incomplete.
        if (block.isEmpty()) {
            c->socket->abort();
            break;
        }
        c->socket->write(block);
    }
    if (!c->sending->atEnd() && c->socket->state() == QAbstractSocket::ConnectedState)
        return;
    c->sending.reset();
    // Left connected, it would react to later replies as well, and the next file would add a
    // second one.
    disconnect(c->socket, &QTcpSocket::bytesWritten, c, nullptr);
    c->busy = false;
    c->timer.reset();
    if (c->closeAfterSending) {
        c->socket->disconnectFromHost();
    } else if (c->socket->state() == QAbstractSocket::ConnectedState) {
        waitForHead(c);
        // Requests that came meanwhile, once this call has returned.
        QMetaObject::invokeMethod(c, [this, c] {
            if (c->socket->state() == QAbstractSocket::ConnectedState)
                readFrom(c);
        }, Qt::QueuedConnection);
    }
}

// Answers with an error and ends the connection. The log entry comes first, as it needs the
// request and the spool's size, both cleared right after; the budget is returned now, because
// draining may keep the connection open for a while.
void HttpServer::fail(Connection *c, int status, const QByteArray &message)
{
    HttpResponse response = HttpResponse::text(status, message);
    HttpRequest request = c->request;
    request.bodySize = c->spool ? c->spool->size() : request.body.size();
    if (accessLog_)
        accessLog_(request, response);
    c->spool.reset();
    c->request = HttpRequest();
    c->release();
    c->haveHeader = false;
    c->closing = true;
    c->buffer.clear();
    c->timer.reset();
    writeResponse(c, response, true, c->headOnly);
    // A peer that takes no reply does not keep the connection.
    if (c->socket->state() != QAbstractSocket::UnconnectedState)
        waitForBytes(c);
    // Bytes already waiting raise no new readyRead, so the drain has to be started. It is queued
    // because fail() may itself be running inside readFrom().
    if (c->drain > 0 && c->socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(c, [this, c] { readFrom(c); }, Qt::QueuedConnection);
}
