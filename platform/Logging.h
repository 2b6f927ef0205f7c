#pragma once

#include <QDateTime>
#include <QIODevice>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <memory>

enum class LogLevel { Debug, Info, Default, Error };

QString logLevelName(LogLevel level);

struct LogRecord {
    QDateTime time;
    QString subsystem;
    QString category;
    LogLevel level = LogLevel::Default;
    QString message; // private values already redacted unless revealed
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord &record) = 0;
};

// One JSON object per line: {"time","subsystem","category","level","message"}.
class JsonLinesLogSink final : public LogSink {
public:
    explicit JsonLinesLogSink(QIODevice *out); // not owned
    void write(const LogRecord &record) override;
    static QByteArray toJsonLine(const LogRecord &record);

private:
    QMutex mutex_;
    QIODevice *out_;
};

// Keeps every record; tests and the demo's log file read it back.
class CapturingLogSink final : public LogSink {
public:
    void write(const LogRecord &record) override;
    QList<LogRecord> records() const;
    QStringList messages() const;
    QStringList messages(const QString &category) const;
    bool contains(const QString &message) const;
    bool contains(LogLevel level, const QString &message) const;
    void clear();

private:
    mutable QMutex mutex_;
    QList<LogRecord> records_;
};

class TeeLogSink final : public LogSink {
public:
    explicit TeeLogSink(QList<std::shared_ptr<LogSink>> sinks);
    void write(const LogRecord &record) override;

private:
    QList<std::shared_ptr<LogSink>> sinks_;
};

// A value substituted into a log format. Formats use "%s", "%d" and "%{public}s" for
// public values and "%{private}s" for private ones, in the order the values are given.
class LogValue {
public:
    LogValue(const QString &text) : text_(text) {}
    LogValue(const char *text) : text_(QString::fromUtf8(text)) {}
    LogValue(qint64 number) : text_(QString::number(number)) {}
    LogValue(int number) : text_(QString::number(number)) {}
    const QString &text() const { return text_; }

private:
    QString text_;
};

class Logger;

// The logging facade: subsystem (the application id), the sink, and whether private
// values are shown. Thread-safe; loggers are cheap value objects made from it.
class Logging {
public:
    Logging(QString subsystem, std::shared_ptr<LogSink> sink, bool revealPrivate = false);

    Logger logger(const QString &category) const;
    const QString &subsystem() const { return subsystem_; }
    bool revealsPrivate() const { return revealPrivate_; }
    void write(LogLevel level, const QString &category, const QString &format,
               std::initializer_list<LogValue> values) const;

    // Routes qDebug()/qWarning()/... into the same sink under the category "qt".
    void installQtMessageHandler() const;
    static void uninstallQtMessageHandler();

    static QString render(const QString &format, std::initializer_list<LogValue> values,
                          bool revealPrivate);

private:
    QString subsystem_;
    std::shared_ptr<LogSink> sink_;
    bool revealPrivate_;
};

class Logger {
public:
    Logger() = default;
    Logger(const Logging *logging, QString category) : logging_(logging), category_(std::move(category)) {}

    void debug(const QString &format, std::initializer_list<LogValue> values = {}) const { log(LogLevel::Debug, format, values); }
    void info(const QString &format, std::initializer_list<LogValue> values = {}) const { log(LogLevel::Info, format, values); }
    // The platform's "default" level.
    void notice(const QString &format, std::initializer_list<LogValue> values = {}) const { log(LogLevel::Default, format, values); }
    void error(const QString &format, std::initializer_list<LogValue> values = {}) const { log(LogLevel::Error, format, values); }
    void log(LogLevel level, const QString &format, std::initializer_list<LogValue> values = {}) const;

    const QString &category() const { return category_; }

private:
    const Logging *logging_ = nullptr;
    QString category_;
};
