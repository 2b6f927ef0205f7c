#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A redis-server of a test's own: a free loopback port, a temporary folder, the
// append-only file on and written at every command, so a server stopped and started
// again on the same folder has every job it had.
class RedisServer {
public:
    RedisServer();
    ~RedisServer();

    // Starts (again, on the same port and folder) and waits until it answers PING.
    bool start();
    // SIGKILL: what a crash does; nothing is flushed beyond what each command wrote.
    void kill();

    quint16 port() const { return port_; }
    QString url() const;
    QString errorString() const { return error_; }

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    QString error_;
};
