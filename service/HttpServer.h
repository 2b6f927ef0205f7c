#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>

#include <functional>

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

    static HttpRequestHead parse(QByteArrayView received, qint64 maxBody);
};

// A small HTTP/1.1 server: keep-alive, Content-Length bodies read straight into one
// buffer per request, "Expect: 100-continue", a body size limit, and the ability to
// drop a connection or delay a reply (fault injection for the clients' tests).
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    // Called with a one-line summary of every exchange (no bodies).
    using AccessLog = std::function<void(const HttpRequest &, const HttpResponse &)>;

    HttpServer(Scheduler &scheduler, Handler handler, AccessLog accessLog, qint64 maxBody, QObject *parent = nullptr);

    // Requests the predicate picks (by their head) have their body written to a file in
    // `folder` as it arrives instead of held in memory.
    void spoolBodies(std::function<bool(const HttpRequest &)> predicate, const QString &folder);

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return server_.serverPort(); }
    QString errorString() const { return server_.errorString(); }

private:
    struct Connection;
    void accept();
    void readFrom(Connection *connection);
    void process(Connection *connection);
    void respond(Connection *connection, const HttpRequest &request, HttpResponse response);
    void writeResponse(Connection *connection, const HttpResponse &response, bool close);
    void fail(Connection *connection, int status, const QByteArray &message);
    void sendFileBlocks(Connection *connection);

    Scheduler &scheduler_;
    Handler handler_;
    AccessLog accessLog_;
    qint64 maxBody_;
    std::function<bool(const HttpRequest &)> spoolPredicate_;
    QString spoolFolder_;
    QTcpServer server_;
};
