#pragma once

#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

// An asynchronous sequence with one reader: producers push from any thread, the reader
// asks for one element at a time and gets it on the thread of its context object.
// An element is a value, the end of the stream, or an error (the stream then ends).
template <typename T>
class AsyncStream {
public:
    struct End {};
    struct Error { QString message; };
    using Item = std::variant<T, End, Error>;
    using Reader = std::function<void(Item)>;

    AsyncStream() : state_(std::make_shared<State>()) {}

    // Producer side.
    void push(T value) { deliver(Item(std::move(value)), false); }
    void finish() { deliver(Item(End{}), true); }
    void fail(const QString &message) { deliver(Item(Error{message}), true); }

    // Reader side: `reader` runs once, queued on `context`'s thread, unless
    // `context` is destroyed or `cancelRead()` comes first.
    void next(QObject *context, Reader reader)
    {
        std::optional<Item> ready;
        {
            QMutexLocker lock(&state_->mutex);
            if (!state_->items.empty()) {
                ready = std::move(state_->items.front());
                state_->items.pop_front();
            } else if (state_->closed) {
                ready = Item(End{});
            } else {
                state_->waiter = Waiter{QPointer<QObject>(context), std::move(reader)};
                return;
            }
        }
        dispatch(context, std::move(reader), std::move(*ready));
    }
    void cancelRead()
    {
        QMutexLocker lock(&state_->mutex);
        state_->waiter.reset();
    }
    bool isClosed() const
    {
        QMutexLocker lock(&state_->mutex);
        return state_->closed;
    }

private:
    struct Waiter {
        QPointer<QObject> context;
        Reader reader;
    };
    struct State {
        QMutex mutex;
        std::deque<Item> items;
        std::optional<Waiter> waiter;
        bool closed = false;
    };

    void deliver(Item item, bool closes)
    {
        std::optional<Waiter> waiter;
        {
            QMutexLocker lock(&state_->mutex);
            if (state_->closed)
                return;
            if (closes)
                state_->closed = true;
            if (state_->waiter && state_->items.empty()) {
                waiter = std::move(state_->waiter);
                state_->waiter.reset();
            } else {
                state_->items.push_back(std::move(item));
                return;
            }
        }
        if (waiter->context)
            dispatch(waiter->context, std::move(waiter->reader), std::move(item));
    }

    static void dispatch(QObject *context, Reader reader, Item item)
    {
        QMetaObject::invokeMethod(
            context, [reader = std::move(reader), item = std::move(item)]() mutable { reader(std::move(item)); },
            Qt::QueuedConnection);
    }

    std::shared_ptr<State> state_;
};
