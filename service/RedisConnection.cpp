/*
 * Exchanges commands and replies with a Redis server through hiredis, blocking the caller for a
 * limited time. The connection is opened by the first command and reused; command is a pipeline of
 * one. A failure of the connection drops it, keeps the reason in error_ and returns nothing, and
 * the next command connects afresh. Error replies from the server are ordinary results, which
 * callers must check for.
 */
#include "RedisConnection.h"

#include <QUrl>

#include <hiredis/hiredis.h>

#include <vector>

namespace {
// Splits into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
timeval toTimeval(std::chrono::milliseconds ms)
{
    return timeval{time_t(ms.count() / 1000), suseconds_t((ms.count() % 1000) * 1000)};
}

// Makes a deep copy, recursing into arrays, so the hiredis reply can be freed right after. Strings
// are taken by length and may hold zero bytes. Kinds not listed, nil among them, keep the default
// type of RedisReply.
RedisReply copyReply(const redisReply *reply)
{
    RedisReply result;
    switch (reply->type) {
    case REDIS_REPLY_INTEGER:
        result.type = RedisReply::Type::integer;
        result.integer = reply->integer;
        break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
        result.type = RedisReply::Type::string;
        result.string = QByteArray(reply->str, qsizetype(reply->len));
        break;
    case REDIS_REPLY_ERROR:
        result.type = RedisReply::Type::error;
        result.string = QByteArray(reply->str, qsizetype(reply->len));
        break;
    case REDIS_REPLY_ARRAY:
        result.type = RedisReply::Type::array;
        for (size_t i = 0; i < reply->elements; ++i)
            result.elements.append(copyReply(reply->element[i]));
        break;
    default: break;
    }
    return result;
}
} // namespace

std::optional<RedisAddress> RedisAddress::parse(const QString &url, QString *error)
{
    const QUrl parsed(url, QUrl::StrictMode);
    // The user information is removed from the message so that a password never reaches the logs.
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("redis") || parsed.host().isEmpty()
        || !(parsed.path().isEmpty() || parsed.path() == QLatin1String("/")) || parsed.hasQuery()) {
        *error = QStringLiteral("\"%1\" is not a Redis address (redis://HOST:PORT)").arg(parsed.toString(QUrl::RemoveUserInfo));
        return std::nullopt;
    }
    return RedisAddress{parsed.host(), parsed.port(6379), parsed.userName(QUrl::FullyDecoded),
                        parsed.password(QUrl::FullyDecoded).toUtf8()};
}

QString RedisAddress::toString() const
{
    return QStringLiteral("redis://%1:%2").arg(host.contains(':') ? '[' + host + ']' : host).arg(port);
}

RedisConnection::RedisConnection(RedisAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout)
{
}

RedisConnection::~RedisConnection()
{
    if (context_)
        redisFree(context_);
}

// Lengthens the reply timeout for commands that wait on the server on purpose. It stays in force,
// also for later connections, until it is set again.
void RedisConnection::setExtraWait(std::chrono::milliseconds extra)
{
    extraWait_ = extra;
    if (context_)
        redisSetTimeout(context_, toTimeval(timeout_ + extraWait_));
}

bool RedisConnection::connect()
{
    if (context_)
        return true;
    context_ = redisConnectWithTimeout(address_.host.toUtf8().constData(), address_.port, toTimeval(timeout_));
    if (!context_ || context_->err) {
        drop(QStringLiteral("cannot connect to %1: %2")
                 .arg(address_.toString(), context_ ? QString::fromUtf8(context_->errstr) : QStringLiteral("out of memory")));
        return false;
    }
    redisSetTimeout(context_, toTimeval(timeout_ + extraWait_));
    // Signing in belongs to connecting, so no command is sent before it. The user name is sent
    // only when there is one, and without a password AUTH is skipped.
    if (!address_.password.isEmpty()) {
        QList<QByteArray> auth{"AUTH"};
        if (!address_.user.isEmpty())
            auth << address_.user.toUtf8();
        auth << address_.password;
        std::vector<const char *> argv;
        std::vector<size_t> lengths;
        for (const QByteArray &a : auth) {
            argv.push_back(a.constData());
            lengths.push_back(size_t(a.size()));
        }
        auto *reply = static_cast<redisReply *>(redisCommandArgv(context_, int(argv.size()), argv.data(), lengths.data()));
        const bool accepted = reply && reply->type != REDIS_REPLY_ERROR;
        // The reason is copied before the reply is freed and the context dropped, since both texts
        // live there.
        const QString why = !reply ? QString::fromUtf8(context_->errstr)
                                   : accepted ? QString() : QString::fromUtf8(reply->str, int(reply->len));
        if (reply)
            freeReplyObject(reply);
        if (!accepted) {
            drop(QStringLiteral("%1 refused the password: %2").arg(address_.toString(), why));
            return false;
        }
    }
    return true;
}

void RedisConnection::drop(const QString &why)
{
    error_ = why;
    if (context_)
        redisFree(context_);
    context_ = nullptr;
}

std::optional<RedisReply> RedisConnection::command(const QList<QByteArray> &arguments)
{
    auto replies = pipeline({arguments});
    if (!replies)
        return std::nullopt;
    return replies->first();
}

std::optional<QList<RedisReply>> RedisConnection::pipeline(const QList<QList<QByteArray>> &commands)
{
    if (!connect())
        return std::nullopt;
    // All commands are queued before the first reply is read, which saves a round trip for each;
    // the replies come back in the same order.
    for (const QList<QByteArray> &arguments : commands) {
        std::vector<const char *> argv;
        std::vector<size_t> lengths;
        for (const QByteArray &a : arguments) {
            argv.push_back(a.constData());
            lengths.push_back(size_t(a.size()));
        }
        if (redisAppendCommandArgv(context_, int(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
            drop(QStringLiteral("cannot send to %1: %2").arg(address_.toString(), QString::fromUtf8(context_->errstr)));
            return std::nullopt;
        }
    }
    QList<RedisReply> replies;
    for (qsizetype i = 0; i < commands.size(); ++i) {
        void *raw = nullptr;
        // Commands are not sent again after a failure here: the server may already have carried
        // some of them out.
        if (redisGetReply(context_, &raw) != REDIS_OK || !raw) {
            // A half-read exchange leaves the connection out of step: start afresh.
            drop(QStringLiteral("lost %1: %2").arg(address_.toString(), QString::fromUtf8(context_->errstr)));
            return std::nullopt;
        }
        replies.append(copyReply(static_cast<redisReply *>(raw)));
        freeReplyObject(raw);
    }
    return replies;
}
