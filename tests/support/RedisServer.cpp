/*
 * Runs a redis-server child process on a loopback port that is picked once, at construction, so
 * url() stays the same across kill() and a later start(). start() launches the process and then
 * polls it with a fresh PING connection until it answers, exits or uses up 15 seconds, leaving the
 * reason for a failure in error_. The destructor kills the process while the temporary folder
 * still exists.
 */
#include "RedisServer.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {
quint16 freePort()
{
    QTcpServer probe;
    // Port 0 asks the system for an unused port, and the probe gives it up on return so that
    // redis-server can bind it. A result of 0 means listening failed, which start() reports.
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool answersPing(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(500))
        return false;
    socket.write("PING\r\n");
    return socket.waitForReadyRead(500) && socket.readAll().startsWith("+PONG");
}
} // namespace

RedisServer::RedisServer() : port_(freePort()) {}

RedisServer::~RedisServer()
{
    kill();
}

QString RedisServer::url() const
{
    return QStringLiteral("redis://127.0.0.1:%1").arg(port_);
}

bool RedisServer::start()
{
    if (port_ == 0) {
        error_ = QStringLiteral("no free port");
        return false;
    }
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // Without daemonizing, the server stays this direct child, so state(), readAll() and kill()
    // act on the server itself.
    process_.start(QStringLiteral("redis-server"),
                   {QStringLiteral("--port"), QString::number(port_), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("--dir"), dir_.path(), QStringLiteral("--save"), QString(),
                    QStringLiteral("--appendonly"), QStringLiteral("yes"), QStringLiteral("--appendfsync"),
                    QStringLiteral("always"), QStringLiteral("--daemonize"), QStringLiteral("no"),
                    QStringLiteral("--protected-mode"), QStringLiteral("yes")});
    if (!process_.waitForStarted(10000)) {
        error_ = QStringLiteral("redis-server does not start: ") + process_.errorString();
        return false;
    }
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (answersPing(port_))
            return true;
        if (process_.state() != QProcess::Running) {
            error_ = QStringLiteral("redis-server stopped: ") + QString::fromUtf8(process_.readAll());
            return false;
        }
        // This is also the pause between polls, and it ends early when the process exits.
        process_.waitForFinished(100); // waiting for a process, bounded
    }
    error_ = QStringLiteral("redis-server does not answer: ") + QString::fromUtf8(process_.readAll());
    return false;
}

void RedisServer::kill()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.kill();
    process_.waitForFinished(5000);
}
