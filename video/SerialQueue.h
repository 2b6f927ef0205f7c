#pragma once

#include <QString>
#include <QThread>

#include <functional>

// A serial queue of our own: work runs one item at a time, in order, on one thread.
class SerialQueue final {
public:
    explicit SerialQueue(const QString &label);
    ~SerialQueue(); // waits for queued work to finish
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void async(std::function<void()> work);
    QString label() const { return thread_.objectName(); }
    bool isCurrent() const { return QThread::currentThread() == &thread_; }

private:
    QThread thread_;
    QObject *worker_;
};
