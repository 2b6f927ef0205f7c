/*
 * Keeps track of which video should play and paints its frames. PlayerView holds one PlayerItem at
 * a time and turns each update() into a play request, swapping the item first when the address
 * differs. PlayerViewOutput receives decoded frames through its sink, runs them through the filter
 * of the item set on it and keeps the result for paint().
 */
#include "PlayerView.h"

#include "PlayerFrameFilter.h"

#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>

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
    // An empty address never counts as a match, so such an item is replaced on every update.
    if (!currentItem_ || currentItem_->url().isEmpty() || currentItem_->url() != url_)
        replaceItem();
    // The count rises even when the item is kept, so a repeated request is still visible as a
    // change.
    ++playRequests_;
    emit playRequested();
}

void PlayerView::replaceItem()
{
    PlayerItem *old = currentItem_;
    currentItem_ = new PlayerItem(url_, isStacked_, isInverted_, this);
    // Announced while the old item still exists, so that holders can switch before it is deleted.
    emit currentItemChanged();
    if (old)
        old->deleteLater();
}

PlayerViewOutput::PlayerViewOutput(QQuickItem *parent) : QQuickPaintedItem(parent), sink_(new QVideoSink(this))
{
    connect(sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) { showFrame(frame.toImage()); });
}

void PlayerViewOutput::setItem(PlayerItem *item)
{
    if (item == item_)
        return;
    item_ = item;
    // Otherwise the previous video's last frame would stay on screen under the new item.
    frame_ = QImage();
    emit itemChanged();
    emit frameChanged();
    update();
}

void PlayerViewOutput::setTransparent(bool value)
{
    if (value == isTransparent_)
        return;
    isTransparent_ = value;
    emit itemChanged();
    update();
}

void PlayerViewOutput::showFrame(const QImage &decoded)
{
    const bool had = hasFrame();
    if (decoded.isNull())
        frame_ = QImage();
    else if (isTransparent_ && item_)
        frame_ = filterPlayerFrame(decoded, item_->filter(), item_->isInverted());
    else
        frame_ = decoded;
    // Only going from no frame to no frame is silent.
    if (had != hasFrame() || hasFrame())
        emit frameChanged();
    update();
}

void PlayerViewOutput::paint(QPainter *painter)
{
    if (frame_.isNull())
        return;
    // A 1280x1080 frame in a 640x640 area becomes 640x540, leaving 50 above and below.
    const QSizeF fitted = QSizeF(frame_.size()).scaled(size(), Qt::KeepAspectRatio);
    const QRectF where((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(where, frame_);
}
