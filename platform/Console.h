#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>

// The application's plain standard-output lines (network, file and video-mode messages).
class Console {
public:
    virtual ~Console() = default;
    virtual void writeLine(const QString &line) = 0;
};

class StdoutConsole final : public Console {
public:
    void writeLine(const QString &line) override;

private:
    QMutex mutex_;
};

// Keeps every line, and passes it on when given a next console.
class CapturingConsole final : public Console {
public:
    explicit CapturingConsole(std::shared_ptr<Console> next = {}) : next_(std::move(next)) {}
    void writeLine(const QString &line) override;
    QStringList lines() const;
    bool contains(const QString &line) const;
    bool anyContains(const QString &fragment) const;
    void clear();

private:
    mutable QMutex mutex_;
    QStringList lines_;
    std::shared_ptr<Console> next_;
};
