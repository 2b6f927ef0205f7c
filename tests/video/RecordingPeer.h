#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

// A bare HTTP/1.1 peer on loopback that answers each request as the test says, down to
// what no well-behaved service does: closing the connection right after reading a
// request, holding a reply back, refusing with any status. Chunk requests are taken
// apart, and the chunks it accepted can be put together again.
class RawPeer {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> fields; // multipart text fields (the chunk's bytes are not kept here)
        QByteArray body;                      // any other body
        int chunkIndex = -1;                  // chunk requests only
        QByteArray boundary;                  // new for every send by the app
        int arrival = 0;                      // how many times this chunk (or path) reached the peer before
        // How many earlier sends of this chunk the app made. Qt's HTTP layer sends a request
        // once more by itself when the connection closes before any reply byte, with the
        // same body and boundary: that is not a send of the app's.
        int attempt = 0;
    };
    struct Answer {
        enum class Kind { reply, drop, hold };
        Kind kind = Kind::reply;
        int status = 200;
        QByteArray body;
        QByteArray contentType = "text/plain; charset=utf-8";
    };
    static Answer reply(QByteArray body, int status = 200) { return Answer{Answer::Kind::reply, status, std::move(body)}; }
    static Answer drop() { return Answer{Answer::Kind::drop, 0, {}}; }
    static Answer hold() { return Answer{Answer::Kind::hold, 0, {}}; }

    // The default answer accepts every request with "OK".
    std::function<Answer(const Request &)> answer = [](const Request &) { return reply("OK"); };

    RawPeer()
    {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                ++connections_;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    buffers_.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }

    ~RawPeer()
    {
        // The connections go with the server; they must not call back into a peer half gone.
        for (QTcpSocket *socket : server_.findChildren<QTcpSocket *>())
            socket->disconnect();
    }

    bool start() { return server_.listen(QHostAddress::LocalHost, 0); }
    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server_.serverPort())); }

    QList<Request> requests;      // every request read, in order
    QMap<int, QByteArray> chunks; // chunks answered with a 2xx status, by index

    int arrivalsOf(int chunkIndex) const
    {
        return int(std::count_if(requests.cbegin(), requests.cend(), [chunkIndex](const Request &r) { return r.chunkIndex == chunkIndex; }));
    }
    int attemptsOf(int chunkIndex) const
    {
        QSet<QByteArray> boundaries;
        for (const Request &r : requests)
            if (r.chunkIndex == chunkIndex)
                boundaries.insert(r.boundary);
        return int(boundaries.size());
    }
    // The take as the accepted chunks make it up.
    QByteArray reassembled() const
    {
        QByteArray whole;
        for (const QByteArray &chunk : chunks)
            whole += chunk;
        return whole;
    }
    // Requests whose reply is held back; their connections are still open.
    int heldOpen() const
    {
        return int(std::count_if(held_.cbegin(), held_.cend(), [](const QPointer<QTcpSocket> &s) {
            return s && s->state() == QAbstractSocket::ConnectedState;
        }));
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = buffers_[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
            const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
            qint64 length = 0;
            QByteArray contentType;
            for (const QByteArray &line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                const QByteArray name = line.left(colon).trimmed().toLower();
                if (name == "content-length")
                    length = line.mid(colon + 1).trimmed().toLongLong();
                else if (name == "content-type")
                    contentType = line.mid(colon + 1).trimmed();
            }
            if (buffer.size() < headerEnd + 4 + length)
                return;
            const QByteArray body = buffer.mid(headerEnd + 4, length);
            buffer.remove(0, headerEnd + 4 + length);
            handle(socket, start.value(0), start.value(1), contentType, body);
            if (socket->state() != QAbstractSocket::ConnectedState)
                return;
        }
    }

    void handle(QTcpSocket *socket, const QByteArray &method, const QByteArray &path, const QByteArray &contentType,
                const QByteArray &body)
    {
        Request request;
        request.method = method;
        request.path = path;
        QByteArray chunk;
        const qsizetype at = contentType.indexOf("boundary=");
        if (at >= 0) {
            request.boundary = contentType.mid(at + 9);
            const QByteArray delimiter = "--" + request.boundary;
            for (qsizetype part = body.indexOf(delimiter); part >= 0;) {
                const qsizetype next = body.indexOf("\r\n" + delimiter, part + delimiter.size());
                if (next < 0)
                    break;
                const QByteArray whole = body.mid(part + delimiter.size() + 2, next - part - delimiter.size() - 2);
                const qsizetype split = whole.indexOf("\r\n\r\n");
                const QByteArray headers = whole.left(split);
                const qsizetype nameAt = headers.indexOf("name=\"") + 6;
                const QByteArray name = headers.mid(nameAt, headers.indexOf('"', nameAt) - nameAt);
                if (name == "chunk")
                    chunk = whole.mid(split + 4);
                else
                    request.fields.insert(name, whole.mid(split + 4));
                part = next + 2;
            }
        } else {
            request.body = body;
        }
        if (request.fields.contains("chunkIndex"))
            request.chunkIndex = request.fields.value("chunkIndex").toInt();
        request.arrival = int(std::count_if(requests.cbegin(), requests.cend(), [&](const Request &r) {
            return request.chunkIndex >= 0 ? r.chunkIndex == request.chunkIndex : r.path == request.path;
        }));
        QSet<QByteArray> earlier;
        for (const Request &r : requests)
            if (request.chunkIndex >= 0 && r.chunkIndex == request.chunkIndex && r.boundary != request.boundary)
                earlier.insert(r.boundary);
        request.attempt = int(earlier.size());
        requests << request;

        const Answer answered = answer(request);
        switch (answered.kind) {
        case Answer::Kind::drop:
            socket->close();
            return;
        case Answer::Kind::hold:
            held_ << QPointer<QTcpSocket>(socket);
            return;
        case Answer::Kind::reply:
            if (request.chunkIndex >= 0 && answered.status >= 200 && answered.status < 300)
                chunks.insert(request.chunkIndex, chunk);
            socket->write("HTTP/1.1 " + QByteArray::number(answered.status) + " Status\r\nContent-Type: " + answered.contentType
                          + "\r\nContent-Length: " + QByteArray::number(answered.body.size()) + "\r\n\r\n" + answered.body);
            return;
        }
    }

    QTcpServer server_;
    QHash<QTcpSocket *, QByteArray> buffers_;
    QList<QPointer<QTcpSocket>> held_;
    int connections_ = 0;
};
