#pragma once

#include "Scheduler.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

// Feedback texts with a minimum display time, so a report that flickers on and off does
// not make the text blink. One text is on screen at a time: the oldest one.
class TimedMessageList : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasActiveMessage READ hasActiveMessage NOTIFY activeMessageChanged)
    Q_PROPERTY(QString activeMessageText READ activeMessageText NOTIFY activeMessageChanged)

public:
    struct Message {
        QUuid id;
        QString message;
        QDateTime startTime;
        std::optional<QDateTime> endTime;
        bool operator==(const Message &other) const { return id == other.id; }
    };

    static constexpr double feedbackMessageMinimumDurationSecs = 2.0;

    explicit TimedMessageList(Scheduler &scheduler, QObject *parent = nullptr);
    ~TimedMessageList() override;

    void add(const QString &message);
    void remove(const QString &message);

    const std::optional<Message> &activeMessage() const { return activeMessage_; }
    bool hasActiveMessage() const { return activeMessage_.has_value(); }
    QString activeMessageText() const { return activeMessage_ ? activeMessage_->message : QString(); }
    const QList<Message> &messages() const { return messages_; }
    bool hasPendingTimer() const { return timer_ != nullptr; }

signals:
    void activeMessageChanged();

private:
    void onTimer();
    void refreshActiveMessage();
    void removeExpiredMessages();
    void scheduleNextExpiry();
    void assertMainThread() const;

    Scheduler &scheduler_;
    std::optional<Message> activeMessage_;
    QList<Message> messages_;
    TimerHandle timer_;
    TimerHandle firedTimer_;
};
