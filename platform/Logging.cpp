/*
 * Turns log calls into records and hands them to a sink. A Logger adds its category and forwards
 * to Logging, which renders the format, stamps the UTC time and passes one LogRecord on; sinks
 * write it as JSON, keep it in memory or fan it out. Redaction happens during rendering, before a
 * sink sees the text. Qt's own messages can join the same path through a process-wide handler,
 * which finds its Logging by an atomic pointer.
 */
#include "Logging.h"

#include <QFileDevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <atomic>

QString logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return QStringLiteral("debug");
    case LogLevel::Info: return QStringLiteral("info");
    case LogLevel::Default: return QStringLiteral("default");
    case LogLevel::Error: return QStringLiteral("error");
    }
    return QStringLiteral("default");
}

JsonLinesLogSink::JsonLinesLogSink(QIODevice *out) : out_(out) {}

QByteArray JsonLinesLogSink::toJsonLine(const LogRecord &record)
{
    const QJsonObject json{{"time", record.time.toUTC().toString(Qt::ISODateWithMs)},
                           {"subsystem", record.subsystem},
                           {"category", record.category},
                           {"level", logLevelName(record.level)},
                           {"message", record.message}};
    // Compact JSON escapes line breaks inside strings, so a message with several lines still takes
    // up one line of output.
    return QJsonDocument(json).toJson(QJsonDocument::Compact) + '\n';
}

void JsonLinesLogSink::write(const LogRecord &record)
{
    // Formatted before locking, so threads wait on each other just for the write itself. The lock
    // keeps lines from different threads from mixing.
    const QByteArray line = toJsonLine(record);
    QMutexLocker lock(&mutex_);
    out_->write(line);
    // Files are flushed after each record, so lines do not linger in Qt's buffer if the process
    // dies; other devices are left alone.
    if (auto *file = qobject_cast<QFileDevice *>(out_))
        file->flush();
}

void CapturingLogSink::write(const LogRecord &record)
{
    QMutexLocker lock(&mutex_);
    records_.append(record);
}

QList<LogRecord> CapturingLogSink::records() const
{
    QMutexLocker lock(&mutex_);
    return records_;
}

QStringList CapturingLogSink::messages() const
{
    QStringList result;
    // Walks a copy returned by records(), which takes the lock itself. Holding the mutex here as
    // well would deadlock, since QMutex is not recursive.
    for (const auto &r : records())
        result << r.message;
    return result;
}

QStringList CapturingLogSink::messages(const QString &category) const
{
    QStringList result;
    for (const auto &r : records())
        if (r.category == category)
            result << r.message;
    return result;
}

bool CapturingLogSink::contains(const QString &message) const
{
    return messages().contains(message);
}

bool CapturingLogSink::contains(LogLevel level, const QString &message) const
{
    for (const auto &r : records())
        if (r.level == level && r.message == message)
            return true;
    return false;
}

void CapturingLogSink::clear()
{
    QMutexLocker lock(&mutex_);
    records_.clear();
}

TeeLogSink::TeeLogSink(QList<std::shared_ptr<LogSink>> sinks) : sinks_(std::move(sinks)) {}

void TeeLogSink::write(const LogRecord &record)
{
    // Sinks run in list order on the calling thread, and the entries must not be null. There is no
    // lock here, so each sink guards its own state.
    for (const auto &sink : sinks_)
        sink->write(record);
}

Logging::Logging(QString subsystem, std::shared_ptr<LogSink> sink, bool revealPrivate)
    : subsystem_(std::move(subsystem)), sink_(std::move(sink)), revealPrivate_(revealPrivate)
{
}

Logger Logging::logger(const QString &category) const
{
    // The logger keeps a plain pointer to this object, which therefore has to outlive it and its
    // copies.
    return Logger(this, category);
}

// Scans the format once, taking the next value at each placeholder. "%{private}s took %d ms" with
// "scan" and 12 gives "<private> took 12 ms", or "scan took 12 ms" when private values are
// revealed. Substituted text is not scanned again, so a percent sign inside a value is harmless.
QString Logging::render(const QString &format, std::initializer_list<LogValue> values, bool revealPrivate)
{
    static const QString privateMark = QStringLiteral("<private>");
    QString out;
    out.reserve(format.size() + 32);
    auto next = values.begin();
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        const QChar n = format[i + 1];
        if (n == '%') {
            out += '%';
            ++i;
            continue;
        }
        bool isPrivate = false;
        qsizetype j = i + 1;
        if (n == '{') {
            const qsizetype close = format.indexOf('}', j);
            // Without a closing brace the percent sign is copied as text, and the rest follows as
            // ordinary characters.
            if (close < 0) {
                out += c;
                continue;
            }
            isPrivate = format.mid(j + 1, close - j - 1) == QLatin1String("private");
            j = close + 1;
        }
        if (j < format.size() && (format[j] == 's' || format[j] == 'd' || format[j] == '@')) {
            // A placeholder with no value left renders as nothing; surplus values are ignored.
            if (next != values.end()) {
                out += (isPrivate && !revealPrivate) ? privateMark : next->text();
                ++next;
            }
            i = j;
            continue;
        }
        out += c;
    }
    return out;
}

void Logging::write(LogLevel level, const QString &category, const QString &format,
                    std::initializer_list<LogValue> values) const
{
    sink_->write(LogRecord{QDateTime::currentDateTimeUtc(), subsystem_, category, level,
                           render(format, values, revealPrivate_)});
}

namespace {
std::atomic<const Logging *> qtMessageTarget{nullptr};

void routeQtMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Read once into a local, so the check and the call below use the same pointer even if another
    // thread clears the target in between.
    const Logging *logging = qtMessageTarget.load();
    if (!logging)
        return;
    const LogLevel level = type == QtDebugMsg ? LogLevel::Debug
                         : type == QtInfoMsg  ? LogLevel::Info
                         : type == QtWarningMsg ? LogLevel::Default
                                                : LogLevel::Error;
    // The message goes in as a value rather than as the format, so percent signs in Qt's text are
    // not taken for placeholders.
    logging->write(level, QStringLiteral("qt"), QStringLiteral("%s"), {message});
}
} // namespace

void Logging::installQtMessageHandler() const
{
    // The target is set before the handler, so the first routed message finds it. This object must
    // stay alive until the handler is uninstalled.
    qtMessageTarget.store(this);
    qInstallMessageHandler(routeQtMessage);
}

void Logging::uninstallQtMessageHandler()
{
    qInstallMessageHandler(nullptr);
    qtMessageTarget.store(nullptr);
}

void Logger::log(LogLevel level, const QString &format, std::initializer_list<LogValue> values) const
{
    // A default-constructed Logger has no target and drops what it is given.
    if (logging_)
        logging_->write(level, category_, format, values);
}
