#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <memory>

class Scheduler;
class QTcpSocket;

struct HttpRequest {
    QByteArray method;
    QByteArray target; // as sent: path and query
    QByteArray path;   // percent-decoded
    QByteArray query;  // raw, without '?'
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QString bodyFile; // instead of `body` for a spooled request; removed after the handler
    qint64 bodySize = 0; // as received, in `body` or `bodyFile`: the handler may move the file

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "text/plain; charset=utf-8";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString bodyFile;    // sent from this file, block by block, instead of `body`
    bool drop = false;   // close the connection without answering
    int delayMs = 0;     // answer this much later

    static HttpResponse text(int status, const QByteArray &body)
    {
        HttpResponse r;
        r.status = status;
        r.body = body;
        return r;
    }
};

// The head of one request (request line and headers) at the start of what a connection
// has received: complete with the body's length, not there yet, or refused with a status.
struct HttpRequestHead {
    enum class Status { incomplete, complete, refused };
    Status status = Status::incomplete;
    HttpRequest request; // everything but the body
    qsizetype size = 0;  // bytes of the head, blank line included
    qint64 bodyLength = 0;
    bool closeAfter = false;
    bool expectContinue = false;
    int refusalStatus = 0;
    QByteArray refusal;

    // Framing as RFC 9112 has it, with nothing a proxy in front could read otherwise: CRLF
    // line ends, no folded lines or space before a colon, one decimal Content-Length,
    // HTTP/1.0 or 1.1, and a Host in every HTTP/1.1 request.
    static HttpRequestHead parse(QByteArrayView received, qint64 maxBody);
};

// What a route allows a request, decided from its head before any of its body is read.
struct HttpAdmission {
    enum class Body {
        memory, // held in `HttpRequest::body`
        mapped, // in `body` too, but large ones are spooled to disk and mapped
        file,   // always spooled, handed over as `HttpRequest::bodyFile`
    };
    qint64 maxBody = 0;
    Body body = Body::memory;
    int refusalStatus = 0; // set: answered at once with `refusal`, the body never read
    QByteArray refusal;

    static HttpAdmission refuse(int status, const QByteArray &message)
    {
        HttpAdmission a;
        a.refusalStatus = status;
        a.refusal = message;
        return a;
    }
};

// What strangers can take from the server, whatever they send.
struct HttpLimits {
    std::chrono::milliseconds headTimeout{20000};     // for a request's head, and between requests
    std::chrono::milliseconds idleTimeout{60000};     // with no byte of a body, or of a reply taken
    int connections = 256;
    int connectionsPerPeer = 32;
    qint64 bodyMemory = 64ll << 20;  // held by all in-memory bodies together
    qint64 spoolAbove = 256 * 1024;  // a mapped body larger than this goes to disk
    qint64 spoolBytes = 4ll << 30;   // held by all spooled bodies together
    qint64 readBuffer = 256 * 1024;  // a socket's unread bytes
};

// A small HTTP/1.1 server: keep-alive, Content-Length bodies read straight into one
// buffer per request or spooled to disk, "Expect: 100-continue", each route's own body
// limit, timeouts and connection caps, and the ability to drop a connection or delay a
// reply (fault injection for the clients' tests).
class HttpServer : public QObject {
    Q_OBJECT
public:
    // Answers one request, on the server's thread: from the handler itself, or later when
    // what the answer needs has come (the connection waits meanwhile, others go on). Only
    // the first answer counts; one for a connection that has gone is dropped.
    using Respond = std::function<void(HttpResponse)>;
    // The request's `body` lasts for the call only; a `bodyFile` until the answer.
    using Handler = std::function<void(const HttpRequest &, Respond)>;
    using ImmediateHandler = std::function<HttpResponse(const HttpRequest &)>;
    // Called with a one-line summary of every exchange (no bodies).
    using AccessLog = std::function<void(const HttpRequest &, const HttpResponse &)>;
    // Routes a request by its head (no body yet): its limit, or its refusal; at once, or
    // later through `decide` (the connection reads nothing more meanwhile).
    using Admit = std::function<void(const HttpRequest &, std::function<void(HttpAdmission)> decide)>;
    using ImmediateAdmit = std::function<HttpAdmission(const HttpRequest &)>;

    HttpServer(Scheduler &scheduler, Handler handler, AccessLog accessLog, qint64 maxBody, QObject *parent = nullptr);
    HttpServer(Scheduler &scheduler, ImmediateHandler handler, AccessLog accessLog, qint64 maxBody,
               QObject *parent = nullptr);

    // Without it every request may send `maxBody` bytes, held in memory.
    void setAdmission(Admit admit, const QString &spoolFolder);
    void setAdmission(ImmediateAdmit admit, const QString &spoolFolder);
    void setLimits(const HttpLimits &limits) { limits_ = limits; }

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return server_.serverPort(); }
    QString errorString() const { return server_.errorString(); }

private:
    struct Connection;
    void accept();
    // Starts reading the body its route allows; false when the request was refused.
    bool startBody(Connection *connection, const HttpRequestHead &head, const HttpAdmission &admission);
    bool admit(Connection *connection, const HttpRequestHead &head, const HttpAdmission &admission);
    void waitForHead(Connection *connection);
    void waitForBytes(Connection *connection);
    void timedOut(Connection *connection);
    void readFrom(Connection *connection);
    void process(Connection *connection);
    // The handler's answer; `resume`: read on afterwards (it came after the handler returned).
    void answer(Connection *connection, const HttpRequest &request, HttpResponse response, bool resume);
    void readOn(Connection *connection);
    void respond(Connection *connection, const HttpRequest &request, HttpResponse response);
    void writeResponse(Connection *connection, const HttpResponse &response, bool close, bool headOnly);
    void fail(Connection *connection, int status, const QByteArray &message);
    void sendFileBlocks(Connection *connection);

    Scheduler &scheduler_;
    Handler handler_;
    AccessLog accessLog_;
    qint64 maxBody_;
    Admit admit_;
    QString spoolFolder_;
    HttpLimits limits_;
    qint64 memoryHeld_ = 0;  // declared lengths of the bodies held in memory
    qint64 spooledHeld_ = 0; // and of those spooled to disk
    QHash<QHostAddress, int> peers_;  // open connections by address
    int connections_ = 0;
    QTcpServer server_; // last: its sockets, and their connections, go first
};
