#include "ObjectCaptureView.h"

#include "GaussianBlur.h"

#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QtMath>

#include <algorithm>

namespace {
const QColor handleBorder(0, 122, 255);
} // namespace

ObjectCaptureView::ObjectCaptureView(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAcceptedMouseButtons(Qt::LeftButton);
}

void ObjectCaptureView::setSession(QObject *session)
{
    auto *captureSession = qobject_cast<ObjectCapture::Session *>(session);
    if (captureSession == session_)
        return;
    for (const auto &connection : std::as_const(connections_))
        disconnect(connection);
    connections_.clear();
    session_ = captureSession;
    if (session_) {
        using S = ObjectCapture::Session;
        const auto redraw = [this] { update(); };
        const auto guidanceMayChange = [this] {
            emit guidanceChanged();
            update();
        };
        connections_ << connect(session_, &S::cameraFeedFrameChanged, this, redraw)
                     << connect(session_, &S::numberOfShotsTakenChanged, this, redraw)
                     << connect(session_, &S::boundingBoxChanged, this, guidanceMayChange)
                     << connect(session_, &S::stateChanged, this, guidanceMayChange)
                     << connect(session_, &S::isPausedChanged, this, guidanceMayChange);
    }
    emit sessionChanged();
    emit guidanceChanged();
    update();
}

void ObjectCaptureView::setBlurRadius(qreal radius)
{
    radius = std::max<qreal>(radius, 0);
    if (qFuzzyCompare(radius + 1, blurRadius_ + 1))
        return;
    blurRadius_ = radius;
    emit blurRadiusChanged();
    update();
}

ObjectCaptureView::Guidance ObjectCaptureView::guidance() const
{
    using Kind = ObjectCapture::CaptureState::Kind;
    if (!session_ || session_->isPaused())
        return Guidance::None;
    switch (session_->state().kind) {
    case Kind::ready: return Guidance::CentreDot;
    case Kind::detecting: return session_->boundingBox().isEmpty() ? Guidance::None : Guidance::BoundingBox;
    case Kind::capturing: return Guidance::PointCloud;
    default: return Guidance::None;
    }
}

QTransform ObjectCaptureView::feedToItem(const ObjectCapture::FeedGeometry &geometry) const
{
    const QSizeF frame(geometry.intrinsics.width, geometry.intrinsics.height);
    if (frame.isEmpty())
        return QTransform();
    const qreal scale = std::max(width() / frame.width(), height() / frame.height());
    QTransform transform;
    transform.translate((width() - frame.width() * scale) / 2, (height() - frame.height() * scale) / 2);
    transform.scale(scale, scale);
    return transform;
}

QList<QPointF> ObjectCaptureView::projected(const QList<QVector3D> &objectPoints) const
{
    QList<QPointF> out;
    if (!session_)
        return out;
    const ObjectCapture::FeedGeometry geometry = session_->cameraFeedGeometry();
    const QTransform toItem = feedToItem(geometry);
    for (const QVector3D &p : objectPoints) {
        if (const auto pixel = geometry.project(p))
            out << toItem.map(*pixel);
    }
    return out;
}

QList<QPointF> ObjectCaptureView::boxCornerPositions() const
{
    if (!session_ || session_->boundingBox().isEmpty())
        return {};
    const auto corners = session_->boundingBox().corners();
    const QList<QPointF> out = projected(QList<QVector3D>(corners.begin(), corners.end()));
    return out.size() == 8 ? out : QList<QPointF>();
}

QList<QPointF> ObjectCaptureView::handlePositions() const
{
    const QList<QPointF> corners = boxCornerPositions();
    return corners.isEmpty() ? corners : corners.mid(4);
}

QList<QPointF> ObjectCaptureView::pointPositions() const
{
    if (!session_)
        return {};
    const QList<ObjectCapture::CloudPoint> points = session_->capturedPoints();
    const qsizetype stride = std::max<qsizetype>(1, (points.size() + maximumDrawnPoints - 1) / maximumDrawnPoints);
    QList<QVector3D> kept;
    kept.reserve(points.size() / stride + 1);
    for (qsizetype i = 0; i < points.size(); i += stride)
        kept << points[i].position;
    return projected(kept);
}

void ObjectCaptureView::paint(QPainter *painter)
{
    painter->fillRect(boundingRect(), Qt::black);
    if (!session_)
        return;
    QImage frame = session_->cameraFeedFrame();
    if (frame.isNull())
        return;
    const QSizeF target = size();
    const QSizeF scaled = QSizeF(frame.size()).scaled(target, Qt::KeepAspectRatioByExpanding);
    const QRectF where((target.width() - scaled.width()) / 2, (target.height() - scaled.height()) / 2, scaled.width(),
                       scaled.height());
    // The radius is in points; the frame is blurred before it is scaled up.
    if (blurRadius_ > 0)
        frame = gaussianBlur(frame, blurRadius_ * frame.width() / scaled.width());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(where, frame);

    painter->setRenderHint(QPainter::Antialiasing);
    switch (guidance()) {
    case Guidance::None:
        break;
    case Guidance::CentreDot:
        painter->setPen(QPen(QColor(0, 0, 0, 90), 2));
        painter->setBrush(Qt::white);
        painter->drawEllipse(centreDotPosition(), centreDotRadius, centreDotRadius);
        break;
    case Guidance::BoundingBox: {
        const QList<QPointF> c = boxCornerPositions();
        if (c.isEmpty())
            break;
        painter->setPen(QPen(Qt::white, 2));
        for (int i = 0; i < 4; ++i) {
            painter->drawLine(c[i], c[(i + 1) % 4]);         // bottom
            painter->drawLine(c[i + 4], c[(i + 1) % 4 + 4]); // top
            painter->drawLine(c[i], c[i + 4]);               // sides
        }
        painter->setPen(QPen(handleBorder, 3));
        painter->setBrush(Qt::white);
        for (const QPointF &handle : handlePositions())
            painter->drawEllipse(handle, handleRadius, handleRadius);
        break;
    }
    case Guidance::PointCloud: {
        painter->setPen(QPen(QColor(255, 255, 255, 220), 2.5, Qt::SolidLine, Qt::RoundCap));
        const QList<QPointF> points = pointPositions();
        painter->drawPoints(points.constData(), int(points.size()));
        break;
    }
    }
}

void ObjectCaptureView::mousePressEvent(QMouseEvent *event)
{
    draggedHandle_ = -1;
    if (guidance() == Guidance::BoundingBox) {
        const QList<QPointF> handles = handlePositions();
        for (int i = 0; i < handles.size(); ++i) {
            if (QLineF(handles[i], event->position()).length() <= handleGrabDistance) {
                draggedHandle_ = i;
                break;
            }
        }
    }
    if (draggedHandle_ < 0)
        event->ignore();
}

void ObjectCaptureView::mouseMoveEvent(QMouseEvent *event)
{
    if (draggedHandle_ >= 0)
        dragHandleTo(draggedHandle_, event->position());
}

void ObjectCaptureView::mouseReleaseEvent(QMouseEvent *event)
{
    if (draggedHandle_ >= 0)
        dragHandleTo(draggedHandle_, event->position());
    draggedHandle_ = -1;
}

void ObjectCaptureView::dragHandleTo(int handle, const QPointF &itemPosition)
{
    Q_UNUSED(handle); // the box stays centred on the object: any corner sizes its footprint
    if (!session_ || guidance() != Guidance::BoundingBox)
        return;
    const ObjectCapture::FeedGeometry geometry = session_->cameraFeedGeometry();
    bool invertible = false;
    const QTransform toFeed = feedToItem(geometry).inverted(&invertible);
    ObjectCapture::BoundingBox box = session_->boundingBox();
    const float top = box.centre.z() + box.halfExtent.z();
    const auto point = invertible ? geometry.pointAtHeight(toFeed.map(itemPosition), top) : std::nullopt;
    if (!point)
        return;
    box.halfExtent.setX(std::max(smallestBoxHalfExtent, std::abs(point->x() - box.centre.x())));
    box.halfExtent.setY(std::max(smallestBoxHalfExtent, std::abs(point->y() - box.centre.y())));
    session_->setBoundingBox(box);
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
    // An even sample of a large cloud keeps drawing quick.
    const qsizetype stride = std::max<qsizetype>(1, points.size() / maximumDrawnPoints);
    for (qsizetype i = 0; i < points.size(); i += stride) {
        const auto &p = points[i];
        const qreal x = p.position.x();
        const qreal y = p.position.y() * std::cos(tilt) - p.position.z() * std::sin(tilt);
        painter->setPen(QPen(QColor::fromRgb(p.color), 3, Qt::SolidLine, Qt::RoundCap));
        painter->drawPoint(centre + QPointF(x * scale, -y * scale));
    }
}
