/*
 * Serves HTTP on a loopback socket, answering each complete request through a callback. readFrom()
 * gathers bytes until a head and its body are there, and respond() then drops, silences, delays or
 * passes the answer to writeReply(), which may continue in trickle() or pump(). The answering flag
 * joins these steps: it is set before respond() and cleared once a reply has been handed to the
 * socket, so a connection works on one request at a time.
 */
#include "ScriptedPeer.h"

#include "Scheduler.h"

#include <QTcpSocket>

#include <algorithm>
#include <optional>

// A child of its socket, so it is deleted with it. It also serves as the context object of the
// scheduled calls.
struct ScriptedPeer::Connection : QObject {
    QTcpSocket *socket = nullptr;
    QByteArray buffer;
    // Set while a parsed head, already cut from buffer, waits for the rest of its body.
    std::optional<HttpRequestHead> head;
    bool answering = false; // the current request is being answered; later bytes wait
    bool silent = false;    // the current request is never answered
    bool endless = false;
    qint64 endlessSent = 0;
};

ScriptedPeer::ScriptedPeer(Scheduler &scheduler, Answerer answer, HeadFilter dropHead, QObject *parent)
    : QObject(parent), scheduler_(scheduler), answer_(std::move(answer)), dropHead_(std::move(dropHead))
{
    connect(&server_, &QTcpServer::newConnection, this, &ScriptedPeer::accept);
}

ScriptedPeer::~ScriptedPeer() = default;

bool ScriptedPeer::listen()
{
    return server_.listen(QHostAddress::LocalHost, 0);
}

QUrl ScriptedPeer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server_.serverPort()));
}

void ScriptedPeer::accept()
{
    while (QTcpSocket *socket = server_.nextPendingConnection()) {
        auto *connection = new Connection;
        connection->setParent(socket);
        connection->socket = socket;
        ++openConnections_;
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { readFrom(connection); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, connection](qint64 n) {
            bytesMoved_ += n;
            if (connection->endless)
                pump(connection);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket, connection] {
            --openConnections_;
            // Keeps the count to silent connections that are still open.
            if (connection->silent)
                --silentConnections_;
            // Deletion is deferred because the socket is still emitting this signal, and callers
            // up the stack may still use the connection after abort().
            socket->deleteLater();
        });
    }
}

void ScriptedPeer::readFrom(Connection *c)
{
    while (!c->answering) {
        const QByteArray in = c->socket->readAll();
        bytesMoved_ += in.size();
        c->buffer += in;
        if (!c->head) {
            HttpRequestHead head = HttpRequestHead::parse(c->buffer, maxRequestBody);
            // The bytes stay in buffer, and the next readyRead parses the head again from its
            // start.
            if (head.status == HttpRequestHead::Status::incomplete)
                return;
            if (head.status == HttpRequestHead::Status::refused) {
                c->socket->abort();
                return;
            }
            // Counted before the filter runs, so the filter sees 1 for the first request, and
            // dropped requests count too.
            ++arrivals_;
            if (dropHead_ && dropHead_(head.request, arrivals_)) {
                c->socket->abort();
                return;
            }
            c->buffer.remove(0, head.size);
            c->head = std::move(head);
        }
        if (c->buffer.size() < c->head->bodyLength)
            return;
        HttpRequest request = std::move(c->head->request);
        request.body = c->buffer.left(c->head->bodyLength);
        // What follows the body belongs to the next request: with a bodyLength of 5 and 12 bytes
        // buffered, 7 stay.
        c->buffer.remove(0, c->head->bodyLength);
        c->head.reset();
        // Must come before respond(), which may clear it before returning; set afterwards, it
        // would block the connection for good.
        c->answering = true;
        respond(c, answer_(request));
        if (c->buffer.isEmpty() && c->socket->bytesAvailable() == 0)
            return;
    }
}

void ScriptedPeer::respond(Connection *c, PeerAnswer answer)
{
    switch (answer.kind) {
    // Dropped and silent requests leave answering set, so nothing more is read from the
    // connection.
    case PeerAnswer::Kind::dropAfterBody:
        c->socket->abort();
        return;
    case PeerAnswer::Kind::silence:
        c->silent = true;
        ++silentConnections_;
        return;
    case PeerAnswer::Kind::reply:
        break;
    }
    if (answer.delay.count() > 0) {
        scheduler_.post(answer.delay, c, [this, c, late = answer]() mutable {
            // Without this reset the second respond() would wait again.
            late.delay = std::chrono::milliseconds(0);
            respond(c, late);
            // Bytes that came during the delay raised readyRead while answering was set and were
            // left unread, so they are fetched now.
            if (!c->answering)
                readFrom(c);
        });
        return;
    }
    writeReply(c, answer);
}

void ScriptedPeer::writeReply(Connection *c, const PeerAnswer &answer)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Status\r\n";
    for (const auto &[name, value] : answer.headers)
        head += name + ": " + value + "\r\n";
    // A scripted Content-Length replaces the computed one even if it disagrees with the body.
    const bool ownLength = std::any_of(answer.headers.cbegin(), answer.headers.cend(),
                                       [](const auto &h) { return h.first.toLower() == "content-length"; });
    if (answer.endless)
        head += "Content-Length: 1000000000000\r\n";
    else if (!answer.noContentLength && !ownLength)
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    head += answer.noContentLength ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";

    if (answer.endless) {
        c->socket->write(head);
        c->endless = true;
        pump(c);
        return;
    }
    if (answer.trickleEvery.count() > 0) {
        c->socket->write(head);
        trickle(c, answer.body, answer.trickleEvery);
        return;
    }
    // Head and body are both repeated, so with times at 2 the client gets a second full response
    // it did not ask for. Endless and trickled replies return earlier and ignore times.
    for (int i = 0; i < answer.times; ++i)
        c->socket->write(head + answer.body);
    if (answer.noContentLength) {
        // Unlike abort(), this sends what is still buffered before closing.
        c->socket->disconnectFromHost();
        return;
    }
    c->answering = false;
}

void ScriptedPeer::trickle(Connection *c, QByteArray rest, std::chrono::milliseconds every)
{
    if (rest.isEmpty()) {
        c->answering = false;
        readFrom(c);
        return;
    }
    // Each call sends one byte and schedules the next: "abc" every 10 ms goes out at 10, 20 and 30
    // ms, and the request ends with the last byte. If the client has gone, the chain stops.
    scheduler_.post(every, c, [this, c, rest, every]() mutable {
        if (c->socket->state() != QAbstractSocket::ConnectedState)
            return;
        c->socket->write(rest.left(1));
        trickle(c, rest.mid(1), every);
    });
}

void ScriptedPeer::pump(Connection *c)
{
    // Keeps a little in the socket's buffer. The body is endless as far as any sane
    // client is concerned; past `endlessBodyBytes` the peer hangs up, so a client that
    // keeps everything fails the memory check instead of the machine.
    static const QByteArray filler(64 * 1024, 'A');
    // Refilling stops at 256 KiB pending, so less than 320 KiB ever waits here. Each bytesWritten
    // signal calls pump() again.
    if (c->socket->state() != QAbstractSocket::ConnectedState || c->socket->bytesToWrite() >= 4 * filler.size())
        return;
    if (c->endlessSent >= endlessBodyBytes) {
        c->socket->abort();
        return;
    }
    c->socket->write(filler);
    c->endlessSent += filler.size();
}
