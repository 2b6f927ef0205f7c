#include "ObjectCaptureView.h"

#include <QPainter>
#include <QtMath>

#include <algorithm>

ObjectCaptureView::ObjectCaptureView(QQuickItem *parent) : QQuickPaintedItem(parent) {}

void ObjectCaptureView::setSession(QObject *session)
{
    auto *captureSession = qobject_cast<ObjectCapture::Session *>(session);
    if (captureSession == session_)
        return;
    disconnect(frames_);
    session_ = captureSession;
    if (session_)
        frames_ = connect(session_, &ObjectCapture::Session::cameraFeedFrameChanged, this, [this] { update(); });
    emit sessionChanged();
    update();
}

void ObjectCaptureView::paint(QPainter *painter)
{
    painter->fillRect(boundingRect(), Qt::black);
    if (!session_)
        return;
    const QImage frame = session_->cameraFeedFrame();
    if (frame.isNull())
        return;
    const QSizeF target = size();
    const QSizeF scaled = QSizeF(frame.size()).scaled(target, Qt::KeepAspectRatioByExpanding);
    const QRectF where((target.width() - scaled.width()) / 2, (target.height() - scaled.height()) / 2, scaled.width(),
                       scaled.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(where, frame);
}

ObjectCapturePointCloudView::ObjectCapturePointCloudView(QQuickItem *parent) : QQuickPaintedItem(parent) {}

void ObjectCapturePointCloudView::setSession(QObject *session)
{
    auto *captureSession = qobject_cast<ObjectCapture::Session *>(session);
    if (captureSession == session_)
        return;
    session_ = captureSession;
    emit sessionChanged();
    update();
}

void ObjectCapturePointCloudView::paint(QPainter *painter)
{
    if (!session_)
        return;
    const QList<ObjectCapture::CloudPoint> points = session_->capturedPoints();
    if (points.isEmpty())
        return;
    // Fit the cloud's extent into the item, seen from 30 degrees above.
    const qreal tilt = qDegreesToRadians(30.0);
    float extent = 0.001f;
    for (const auto &p : points)
        extent = std::max({extent, std::abs(p.position.x()), std::abs(p.position.y()), std::abs(p.position.z())});
    const qreal scale = std::min(width(), height()) / (2.4 * extent);
    const QPointF centre(width() / 2, height() / 2);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    for (const auto &p : points) {
        const qreal x = p.position.x();
        const qreal y = p.position.y() * std::cos(tilt) - p.position.z() * std::sin(tilt);
        painter->setBrush(QColor::fromRgb(p.color));
        painter->drawEllipse(centre + QPointF(x * scale, -y * scale), 1.5, 1.5);
    }
}
