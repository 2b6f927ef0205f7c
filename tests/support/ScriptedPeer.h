#pragma once

#include "HttpServer.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

class Scheduler;
class QTcpSocket;

// How the peer answers one request. Times run on the injected clock.
struct PeerAnswer {
    enum class Kind {
        reply,         // status, headers and body (possibly late, trickled, endless or twice)
        dropAfterBody, // read the whole request, then close without a word
        silence,       // read the whole request and never answer
    };
    Kind kind = Kind::reply;
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds trickleEvery{0}; // > 0: one body byte per interval
    bool endless = false;                      // the body never ends (filler as fast as it goes)
    bool noContentLength = false;              // body ends when the connection closes
    int times = 1;                             // 2: the same reply written twice

    static PeerAnswer text(int status, const QByteArray &body)
    {
        PeerAnswer answer;
        answer.status = status;
        answer.body = body;
        return answer;
    }
};

// A raw HTTP/1.1 peer on loopback that answers as a test scripts it, hostile answers
// included. `dropHead` may close a connection as soon as a request's head is in (before
// its body is read); `answer` decides for every complete request.
class ScriptedPeer : public QObject {
    Q_OBJECT
public:
    using HeadFilter = std::function<bool(const HttpRequest &head, int arrival)>;
    using Answerer = std::function<PeerAnswer(const HttpRequest &request)>;

    ScriptedPeer(Scheduler &scheduler, Answerer answer, HeadFilter dropHead = {}, QObject *parent = nullptr);
    ~ScriptedPeer() override;

    bool listen();
    QUrl baseUrl() const; // "http://127.0.0.1:PORT/"

    int requestsSeen() const { return arrivals_; }
    qint64 bytesMoved() const { return bytesMoved_; } // grows while anything happens on the wire
    int openConnections() const { return openConnections_; }
    int silentConnections() const { return silentConnections_; } // open, their request never answered

    static constexpr qint64 maxRequestBody = 64ll << 20;
    static constexpr qint64 endlessBodyBytes = 300ll << 20;

private:
    struct Connection;
    void accept();
    void readFrom(Connection *connection);
    void respond(Connection *connection, PeerAnswer answer);
    void writeReply(Connection *connection, const PeerAnswer &answer);
    void trickle(Connection *connection, QByteArray rest, std::chrono::milliseconds every);
    void pump(Connection *connection);

    Scheduler &scheduler_;
    Answerer answer_;
    HeadFilter dropHead_;
    QTcpServer server_;
    int arrivals_ = 0;
    qint64 bytesMoved_ = 0;
    int openConnections_ = 0;
    int silentConnections_ = 0;
};
