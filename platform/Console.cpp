/*
 * Writes lines to standard output or keeps them in memory for later lookup, with a mutex guarding
 * each.
 */
#include "Console.h"

#include <cstdio>

void StdoutConsole::writeLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    QMutexLocker lock(&mutex_);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void CapturingConsole::writeLine(const QString &line)
{
    {
        QMutexLocker lock(&mutex_);
        lines_.append(line);
    }
    // Called after the lock is released, so slow output does not block readers of the kept lines.
    if (next_)
        next_->writeLine(line);
}

QStringList CapturingConsole::lines() const
{
    QMutexLocker lock(&mutex_);
    return lines_;
}

bool CapturingConsole::contains(const QString &line) const
{
    return lines().contains(line);
}

bool CapturingConsole::anyContains(const QString &fragment) const
{
    // Searches a copy, without holding the lock.
    for (const QString &line : lines())
        if (line.contains(fragment))
            return true;
    return false;
}

void CapturingConsole::clear()
{
    QMutexLocker lock(&mutex_);
    lines_.clear();
}
