/*
 * Holds the item a video view plays and tells listeners when to start it. Each update counts a
 * play request and emits playRequested(), but a new item is made only when the URL differs or the
 * current item has none.
 */
#include "PlayerView.h"

PlayerItem::PlayerItem(QUrl url, bool isStacked, bool isInverted, QObject *parent)
    : QObject(parent),
      url_(std::move(url)),
      renderSize_(isStacked ? QSize(1280, 540) : QSize(1280, 1080)),
      filter_(isStacked ? Filter::blendWithMask : Filter::maskToAlpha),
      isInverted_(isInverted)
{
}

PlayerView::PlayerView(QUrl url, bool isTransparent, bool isStacked, bool isInverted, bool shouldLoop, QObject *parent)
    : QObject(parent),
      url_(std::move(url)),
      isTransparent_(isTransparent),
      isStacked_(isStacked),
      isInverted_(isInverted),
      shouldLoop_(shouldLoop)
{
    currentItem_ = new PlayerItem(url_, isStacked_, isInverted_, this);
    hasLooper_ = shouldLoop_;
}

void PlayerView::update()
{
    update(url_);
}

void PlayerView::update(const QUrl &url)
{
    url_ = url;
    if (!currentItem_ || currentItem_->url().isEmpty() || currentItem_->url() != url_)
        replaceItem();
    ++playRequests_;
    emit playRequested();
}

void PlayerView::replaceItem()
{
    // The old item is deleted later, not at once, so handlers of currentItemChanged() can still
    // touch it.
    PlayerItem *old = currentItem_;
    currentItem_ = new PlayerItem(url_, isStacked_, isInverted_, this);
    emit currentItemChanged();
    if (old)
        old->deleteLater();
}
