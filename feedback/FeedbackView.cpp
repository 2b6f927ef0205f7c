/*
 * Mirrors the active message of whichever list is set, re-reading it on each change signal and
 * signalling onward only when the text or its visibility differs.
 */
#include "FeedbackView.h"

FeedbackView::FeedbackView(QObject *parent) : QObject(parent) {}

void FeedbackView::setMessageList(TimedMessageList *list)
{
    if (messageList_ == list)
        return;
    // Otherwise the previous list's changes would still trigger refreshes here.
    QObject::disconnect(connection_);
    messageList_ = list;
    if (list)
        connection_ = connect(list, &TimedMessageList::activeMessageChanged, this, &FeedbackView::refresh);
    emit messageListChanged();
    refresh();
}

void FeedbackView::refresh()
{
    const bool showing = messageList_ && messageList_->hasActiveMessage();
    const QString text = showing ? messageList_->activeMessageText() : QString();
    if (showing == isShowing_ && text == text_)
        return;
    isShowing_ = showing;
    text_ = text;
    emit textChanged();
}
