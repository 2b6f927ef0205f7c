// One peer's bytes sent to the service's HTTP server over loopback, then the peer stops
// sending: heads, bodies (held, mapped or spooled), pipelined requests, HEAD and file
// replies, refusals and timeouts on a clock that runs while the peer waits. What comes
// back is a run of well-framed replies, the last one alone maybe cut short by the close.
#include "HttpServer.h"
#include "Require.h"
#include "Scheduler.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <sys/socket.h>

namespace {

struct Rig {
    int argc = 1;
    char name[16] = "fuzz";
    char *argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QTemporaryDir dir;
    ManualScheduler scheduler;
    QString replyFile;
    std::unique_ptr<HttpServer> server;

    Rig()
    {
        replyFile = dir.filePath(QStringLiteral("reply.bin"));
        QFile file(replyFile);
        REQUIRE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300 * 1024, 'r'));
        file.close();
        server = std::make_unique<HttpServer>(scheduler, [this](const HttpRequest &r) { return handle(r); }, nullptr, 1 << 20);
        HttpLimits limits;
        limits.headTimeout = std::chrono::seconds(2);
        limits.idleTimeout = std::chrono::seconds(2);
        limits.connectionsPerPeer = 1000;
        limits.connections = 1000;
        limits.bodyMemory = 64 * 1024;
        limits.spoolAbove = 1024;
        limits.readBuffer = 16 * 1024;
        server->setLimits(limits);
        server->setAdmission([](const HttpRequest &head) {
            HttpAdmission admission;
            if (head.path == "/mem")
                admission.maxBody = 4096;
            else if (head.path == "/map")
                admission = {1 << 20, HttpAdmission::Body::mapped, 0, {}};
            else if (head.path == "/spool")
                admission = {1 << 20, HttpAdmission::Body::file, 0, {}};
            else if (head.path == "/refuse")
                admission = HttpAdmission::refuse(403, "Error: refused");
            return admission;
        }, dir.path());
        REQUIRE(server->listen(QHostAddress::LocalHost, 0));
    }

    HttpResponse handle(const HttpRequest &request)
    {
        if (request.bodyFile.isEmpty())
            REQUIRE(request.body.size() == request.bodySize);
        else
            REQUIRE(QFileInfo(request.bodyFile).size() == request.bodySize);
        HttpResponse response = HttpResponse::text(200, "got " + QByteArray::number(request.bodySize));
        if (request.path == "/file")
            response.bodyFile = replyFile;
        if (request.path == "/delay")
            response.delayMs = 500;
        if (request.path == "/drop")
            response.drop = true;
        if (request.method == "HEAD")
            response.headers.append({QByteArray("X-Head"), QByteArray("1")});
        return response;
    }
};

// Replies one after another: each complete but the last, which the close may cut.
void checkReplies(const QByteArray &received)
{
    qsizetype at = 0;
    while (at < received.size()) {
        const qsizetype end = received.indexOf("\r\n\r\n", at);
        if (end < 0)
            return; // a head cut by the close
        const QByteArray head = received.mid(at, end - at);
        REQUIRE(head.startsWith("HTTP/1.1 "));
        at = end + 4;
        if (head.startsWith("HTTP/1.1 100 "))
            continue;
        qint64 length = -1;
        bool headOnly = false;
        for (const QByteArray &line : head.split('\n')) {
            if (line.startsWith("Content-Length: "))
                length = line.mid(16).trimmed().toLongLong();
            headOnly |= line.startsWith("X-Head: 1");
        }
        REQUIRE(length >= 0);
        if (headOnly)
            continue;
        if (received.size() - at < length)
            return; // the last reply, cut short
        at += length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Rig rig;
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, rig.server->port());
    if (!peer.waitForConnected(2000))
        return 0;
    QByteArray received;
    QObject::connect(&peer, &QTcpSocket::readyRead, [&] { received += peer.readAll(); });
    peer.write(reinterpret_cast<const char *>(data), qint64(size));
    peer.waitForBytesWritten(2000);
    // The peer sends no more; the server sees the end once it has read everything.
    ::shutdown(int(peer.socketDescriptor()), SHUT_WR);
    QEventLoop loop;
    QObject::connect(&peer, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer clock;
    QObject::connect(&clock, &QTimer::timeout, [] { rig.scheduler.advance(std::chrono::milliseconds(700)); });
    clock.start(5);
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    if (peer.state() == QAbstractSocket::ConnectedState)
        loop.exec();
    received += peer.readAll();
    peer.abort();
    checkReplies(received);
    return 0;
}
