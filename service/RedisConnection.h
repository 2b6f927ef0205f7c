#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

struct redisContext;

// One reply of Redis, copied out of hiredis: nil, an integer, a string (bulk or status),
// an error text or an array of replies.
struct RedisReply {
    enum class Type { nil, integer, string, error, array };
    Type type = Type::nil;
    long long integer = 0;
    QByteArray string; // also the error's text
    QList<RedisReply> elements;

    bool isNil() const { return type == Type::nil; }
    bool isError() const { return type == Type::error; }
};

// Where a Redis server is: "redis://[[USER]:PASSWORD@]HOST:PORT" (port 6379 when left
// out). With a password every connection starts with AUTH. Redis is no place for
// strangers either way: whoever reaches it can add and change jobs.
struct RedisAddress {
    QString host;
    int port = 6379;
    QString user;        // empty: the default user
    QByteArray password; // empty: no AUTH

    static std::optional<RedisAddress> parse(const QString &url, QString *error);
    QString toString() const; // never with the password
};

// A blocking connection to one Redis server with a time limit on every exchange. A
// broken connection is opened again on the next command, so a restarted server is found
// again without the caller's help. Not shared between threads.
class RedisConnection {
public:
    RedisConnection(RedisAddress address, std::chrono::milliseconds timeout);
    ~RedisConnection();
    RedisConnection(const RedisConnection &) = delete;
    RedisConnection &operator=(const RedisConnection &) = delete;

    // Nothing when the server cannot be reached or the exchange broke (see errorString);
    // a Redis error is a reply of type error.
    std::optional<RedisReply> command(const QList<QByteArray> &arguments);
    // Sends several commands in one round trip; nothing unless every reply arrived.
    std::optional<QList<RedisReply>> pipeline(const QList<QList<QByteArray>> &commands);
    // For commands that wait on the server (XREADGROUP ... BLOCK): the next exchanges
    // may take this much longer than the usual limit.
    void setExtraWait(std::chrono::milliseconds extra);

    QString errorString() const { return error_; }
    const RedisAddress &address() const { return address_; }

private:
    bool connect();
    void drop(const QString &why);

    RedisAddress address_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds extraWait_{0};
    redisContext *context_ = nullptr;
    QString error_;
};
