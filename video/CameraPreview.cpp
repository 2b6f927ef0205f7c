/*
 * Shows a session's camera frames in a Quick item, scaled to cover it. Each arriving frame
 * replaces the stored image and asks for a repaint, and painting later draws whichever image is
 * then stored. Switching sessions disconnects the old one before the new one is connected.
 */
#include "CameraPreview.h"

#include <QPainter>

CameraPreview::CameraPreview(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setFillColor(Qt::black);
}

CameraPreview::~CameraPreview()
{
    if (session_)
        session_->setPreviewWanted(false);
}

void CameraPreview::setSession(CameraSession *session)
{
    if (session_ == session)
        return;
    if (session_) {
        disconnect(connection_);
        session_->setPreviewWanted(false);
    }
    session_ = session;
    if (session_) {
        connection_ = connect(session_, &CameraSession::frameAvailable, this, [this](const QImage &frame) {
            frame_ = frame;
            ++framesShown_;
            update();
            emit frameShown();
        });
        session_->setPreviewWanted(true);
    }
    emit sessionChanged();
}

QRectF CameraPreview::fillRect(QSizeF frameSize, QSizeF itemSize)
{
    if (frameSize.isEmpty() || itemSize.isEmpty())
        return {};
    // A 1920x1080 frame in a 1080x1920 item becomes about 3413x1920, so x is about -1167 and both
    // sides overflow equally.
    const QSizeF scaled = frameSize.scaled(itemSize, Qt::KeepAspectRatioByExpanding);
    return QRectF(QPointF((itemSize.width() - scaled.width()) / 2, (itemSize.height() - scaled.height()) / 2), scaled);
}

void CameraPreview::paint(QPainter *painter)
{
    if (frame_.isNull())
        return;
    painter->setClipRect(boundingRect());
    painter->drawImage(fillRect(frame_.size(), size()), frame_);
}
