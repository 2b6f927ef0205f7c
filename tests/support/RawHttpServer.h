#pragma once

#include <QBuffer>
#include <QHash>
#include <QImage>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <utility>

// A loopback HTTP peer that records every request as raw bytes and answers as a test
// scripts it, per path: a fixed reply, a body that never ends, a reply trickled a byte at
// a time, silence, a reply held back until the test releases it, or the connection
// closed once the request has been read. Hostile
// peers are made of these; it needs Qt Network in the test that includes it.
class RawHttpServer : public QObject {
public:
    enum class Behaviour { reply, endlessBody, trickle, silence, held, closeAfterRequest };
    struct Answer {
        Behaviour behaviour = Behaviour::reply;
        QByteArray raw; // the whole reply (reply, trickle) or its head (endlessBody)
    };

    RawHttpServer()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server_.nextPendingConnection())
                serve(socket);
        });
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server_.serverPort()); }

    // Requests whose path starts with `pathPrefix` ("/" for all) get `answer`; the longest
    // matching prefix wins.
    void on(const QByteArray &pathPrefix, Answer answer) { answers_.insert(pathPrefix, std::move(answer)); }
    void on(const QByteArray &pathPrefix, int status, const QByteArray &body, const QByteArray &extraHeaders = {})
    {
        on(pathPrefix, Answer{Behaviour::reply, reply(status, body, extraHeaders)});
    }

    static QByteArray reply(int status, const QByteArray &body, const QByteArray &extraHeaders = {})
    {
        return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size())
               + "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body;
    }
    // A PNG of `size` to serve as a code image.
    static QByteArray png(QSize size)
    {
        QImage image(size, QImage::Format_Grayscale8);
        image.fill(0);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }
    static QByteArray head(const QByteArray &request) { return request.left(request.indexOf("\r\n\r\n") + 4); }
    static QByteArray body(const QByteArray &request) { return request.mid(request.indexOf("\r\n\r\n") + 4); }
    static QByteArray header(const QByteArray &request, const QByteArray &name)
    {
        for (const QByteArray &line : head(request).split('\n'))
            if (line.toLower().startsWith(name.toLower() + ": "))
                return line.mid(name.size() + 2).trimmed();
        return {};
    }

    // Sends the replies held so far.
    void releaseHeld()
    {
        for (const auto &[socket, raw] : std::exchange(held_, {}))
            if (socket) {
                socket->write(raw);
                socket->disconnectFromHost();
            }
    }
    int heldCount() const { return int(held_.size()); }

    QList<QByteArray> requests;
    // Bytes written by endless and trickled bodies so far.
    qint64 bodyBytesSent = 0;

private:
    void serve(QTcpSocket *socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end).toLower();
            const qsizetype at = head.indexOf("content-length: ");
            const qsizetype length = at < 0 ? 0 : head.mid(at + 16, head.indexOf('\r', at) - at - 16).toLongLong();
            if (buffer->size() < end + 4 + length)
                return;
            const QByteArray request = buffer->left(end + 4 + length);
            buffer->remove(0, end + 4 + length);
            requests.append(request);
            answer(socket, answerFor(request));
        });
    }

    Answer answerFor(const QByteArray &request) const
    {
        const QByteArray path = request.split(' ').value(1);
        QByteArray best;
        for (auto it = answers_.cbegin(); it != answers_.cend(); ++it)
            if (path.startsWith(it.key()) && it.key().size() >= best.size())
                best = it.key();
        return answers_.value(best, Answer{Behaviour::reply, reply(200, {})});
    }

    void answer(QTcpSocket *socket, const Answer &answer)
    {
        switch (answer.behaviour) {
        case Behaviour::reply:
            socket->write(answer.raw);
            socket->disconnectFromHost();
            break;
        case Behaviour::closeAfterRequest:
            socket->abort();
            break;
        case Behaviour::silence:
            break;
        case Behaviour::held:
            held_.append({QPointer<QTcpSocket>(socket), answer.raw});
            break;
        case Behaviour::endlessBody:
        case Behaviour::trickle: {
            const bool endless = answer.behaviour == Behaviour::endlessBody;
            auto *timer = new QTimer(socket);
            auto offset = std::make_shared<qsizetype>(0);
            if (endless)
                socket->write(answer.raw);
            connect(timer, &QTimer::timeout, socket, [this, socket, answer, endless, offset] {
                if (endless) {
                    // Only as fast as the peer reads, so the test's memory stays flat.
                    if (socket->bytesToWrite() < 256 * 1024) {
                        socket->write(QByteArray(64 * 1024, 'x'));
                        bodyBytesSent += 64 * 1024;
                    }
                } else if (*offset < answer.raw.size()) {
                    socket->write(answer.raw.mid(*offset, 1));
                    ++*offset;
                    ++bodyBytesSent;
                }
            });
            timer->start(endless ? 1 : 20);
            break;
        }
        }
    }

    QTcpServer server_;
    QHash<QByteArray, Answer> answers_;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> held_;
};
