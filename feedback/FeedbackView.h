#pragma once

#include "TimedMessageList.h"

#include <QObject>
#include <QPointer>
#include <QString>

// What the capture overlay's feedback element shows: the active message's text, unchanged,
// or nothing. The QML side draws it (headline, bold, white) and fades it in and out.
class FeedbackView : public QObject {
    Q_OBJECT
    Q_PROPERTY(TimedMessageList *messageList READ messageList WRITE setMessageList NOTIFY messageListChanged)
    Q_PROPERTY(bool isShowingMessage READ isShowingMessage NOTIFY textChanged)
    Q_PROPERTY(QString text READ text NOTIFY textChanged)

public:
    explicit FeedbackView(QObject *parent = nullptr);

    TimedMessageList *messageList() const { return messageList_; }
    void setMessageList(TimedMessageList *list);
    bool isShowingMessage() const { return isShowing_; }
    QString text() const { return text_; }

signals:
    void messageListChanged();
    void textChanged();

private:
    void refresh();

    QPointer<TimedMessageList> messageList_;
    QMetaObject::Connection connection_;
    bool isShowing_ = false;
    QString text_;
};
