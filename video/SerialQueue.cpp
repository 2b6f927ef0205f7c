#include "SerialQueue.h"

SerialQueue::SerialQueue(const QString &label) : worker_(new QObject)
{
    thread_.setObjectName(label);
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

SerialQueue::~SerialQueue()
{
    // Queued work is run before the quit request, which comes last.
    QMetaObject::invokeMethod(worker_, [this] { thread_.quit(); }, Qt::QueuedConnection);
    thread_.wait();
}

void SerialQueue::async(std::function<void()> work)
{
    QMetaObject::invokeMethod(worker_, std::move(work), Qt::QueuedConnection);
}
