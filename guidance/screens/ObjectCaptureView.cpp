/*
 * Paints a capture session into two Qt Quick items, one for the camera feed with its guidance and
 * one for the point cloud. In both, setSession ties the session's signals to update(), and paint()
 * then pulls the current frame, box or points from the session, so neither item keeps a copy of
 * them. The feed view sends object points through projected() and feedToItem() for drawing, and
 * dragHandleTo() runs the same mapping backwards to turn a mouse position into a new box size.
 * Painting, hit testing and dragging all consult guidance(), which keeps them agreed on what is on
 * screen. The one image held between paints is the blurred frame.
 */
#include "ObjectCaptureView.h"

#include "GaussianBlur.h"

#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {
const QColor handleBorder(0, 122, 255);
} // namespace

ObjectCaptureView::ObjectCaptureView(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    // A QQuickItem accepts no mouse buttons by default, so without this the press handler would
    // not run and no handle could be dragged.
    setAcceptedMouseButtons(Qt::LeftButton);
}

void ObjectCaptureView::setSession(QObject *session)
{
    // An object of another type casts to null and so clears the session, just as passing null
    // does.
    auto *captureSession = qobject_cast<ObjectCapture::Session *>(session);
    if (captureSession == session_)
        return;
    // The old session may live on, so its connections are cut first; otherwise its signals would
    // keep repainting this item.
    for (const auto &connection : std::as_const(connections_))
        disconnect(connection);
    connections_.clear();
    session_ = captureSession;
    if (session_) {
        using S = ObjectCapture::Session;
        // Under a full blur the held frame shows; new frames change nothing.
        const auto redraw = [this] {
            // With the amount at 1 but no blur held, paint() still draws the sharp frame, so new
            // frames must go on triggering repaints.
            if (blurAmount_ < 1 || blurred_.isNull())
                update();
        };
        const auto guidanceMayChange = [this] {
            emit guidanceChanged();
            update();
        };
        // A box change counts as a guidance change because guidance() reports None while detecting
        // until the box is non-empty.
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
    // qFuzzyCompare is relative and breaks down near zero, so both sides are shifted by 1; zero is
    // an ordinary value here.
    if (qFuzzyCompare(radius + 1, blurRadius_ + 1))
        return;
    blurRadius_ = radius;
    emit blurRadiusChanged();
    update();
}

void ObjectCaptureView::setBlurAmount(qreal amount)
{
    amount = std::clamp<qreal>(amount, 0, 1);
    if (qFuzzyCompare(amount + 1, blurAmount_ + 1))
        return;
    blurAmount_ = amount;
    // This is the only place the held blur is dropped. A fade must reach 0 before a later blur can
    // pick up a newer frame at the same sigma.
    if (blurAmount_ <= 0)
        blurred_ = QImage(); // the next blur starts from the frame then at hand
    emit blurAmountChanged();
    update();
}

const QImage &ObjectCaptureView::blurredFrame(const QImage &frame, qreal sigma)
{
    // Only sigma is compared, not the frame, so later frames get the blur made from an earlier
    // one. That is what holds the picture still and limits the cost to one blur.
    if (!blurred_.isNull() && qFuzzyCompare(sigma, blurredSigma_))
        return blurred_;
    // A wide blur loses nothing at a lower resolution, and costs far less there.
    const int reduction = std::max(1, std::min(int(sigma / 4), std::min(frame.width(), frame.height()) / 8));
    // Sigma shrinks with the image, so the blur looks equally wide once paint() stretches it back.
    // For sigma 30 on a 1920 x 1440 frame, the reduction is min(7, 180) = 7: the frame becomes 274
    // x 206 and is blurred with sigma of about 4.3. Below sigma 8 the frame keeps its full size.
    const QImage small = reduction > 1 ? frame.scaled(frame.size() / reduction, Qt::IgnoreAspectRatio,
                                                      Qt::SmoothTransformation)
                                       : frame;
    blurred_ = gaussianBlur(small, sigma / reduction);
    blurredSigma_ = sigma;
    ++blurCount_;
    return blurred_;
}

ObjectCaptureView::Guidance ObjectCaptureView::guidance() const
{
    using Kind = ObjectCapture::CaptureState::Kind;
    // Pausing hides the guidance and also stops handle drags, since the mouse code asks here too.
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
    // The larger ratio makes the feed cover the item, and the overflow is cropped equally on both
    // sides. A 1920 x 1440 feed in a 400 x 800 item gets scale 0.556 and is shifted left by about
    // 333. This must match the rectangle paint() draws the frame into, or the guidance drifts off
    // the picture.
    const qreal scale = std::max(width() / frame.width(), height() / frame.height());
    QTransform transform;
    // QTransform applies the latest call first, so points are scaled and then shifted; the offsets
    // are therefore in item units.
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
        // Points that give no pixel are left out, so the result can be shorter than the input and
        // its indexes need not match.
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
    // All eight corners or none: paint() and handlePositions() rely on fixed indexes, which a
    // dropped corner would shift.
    return out.size() == 8 ? out : QList<QPointF>();
}

QList<QPointF> ObjectCaptureView::handlePositions() const
{
    const QList<QPointF> corners = boxCornerPositions();
    return corners.isEmpty() ? corners : corners.mid(4);
}

QVariant ObjectCaptureView::positionOf(const QVector3D &objectPoint) const
{
    const QList<QPointF> drawn = projected({objectPoint});
    return drawn.isEmpty() ? QVariant() : QVariant(drawn.first());
}

QList<QPointF> ObjectCaptureView::pointPositions() const
{
    if (!session_)
        return {};
    const QList<ObjectCapture::CloudPoint> points = session_->capturedPoints();
    // The division rounds up so that the cap holds. 15000 points give a stride of 3 and 5000
    // drawn; 6001 give a stride of 2 and 3001 drawn.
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
    const QImage frame = session_->cameraFeedFrame();
    if (frame.isNull())
        return;
    const QSizeF target = size();
    // Expanding to cover the item gives the same scale and centring as feedToItem() when the frame
    // has the proportions of the session's feed geometry.
    const QSizeF scaled = QSizeF(frame.size()).scaled(target, Qt::KeepAspectRatioByExpanding);
    const QRectF where((target.width() - scaled.width()) / 2, (target.height() - scaled.height()) / 2, scaled.width(),
                       scaled.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    if (blurAmount_ < 1 || blurred_.isNull())
        painter->drawImage(where, frame);
    // The radius is in points; the frame is blurred before it is scaled up. A radius back
    // at zero keeps the blur held until it has faded out.
    if (blurAmount_ > 0 && (blurRadius_ > 0 || !blurred_.isNull())) {
        // Converts item units to frame pixels: a radius of 20 on a 1920-pixel frame drawn 960 wide
        // gives sigma 40. With the radius at zero, reusing the held sigma makes blurredFrame()
        // return the held image instead of blurring again. While the radius is set, a resize
        // changes sigma and causes a fresh blur.
        const qreal sigma = blurRadius_ > 0 ? blurRadius_ * frame.width() / scaled.width() : blurredSigma_;
        const QImage &blurred = blurredFrame(frame, sigma);
        painter->setOpacity(blurAmount_);
        painter->drawImage(where, blurred);
        painter->setOpacity(1);
    }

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
            // Corners 0 to 3 run round the bottom and 4 to 7 lie above them in the same order; the
            // modulo closes each ring from its last corner to its first.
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
            // The grab distance is far wider than the drawn handle, so reaches can overlap; the
            // first handle in corner order wins, not the nearest.
            if (QLineF(handles[i], event->position()).length() <= handleGrabDistance) {
                draggedHandle_ = i;
                break;
            }
        }
    }
    // Ignoring the press lets it pass to items underneath, and keeps the moves and release that
    // follow from coming here.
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
    // The release position is applied as well, since it may differ from the last move.
    if (draggedHandle_ >= 0)
        dragHandleTo(draggedHandle_, event->position());
    draggedHandle_ = -1;
}

void ObjectCaptureView::dragHandleTo(int handle, const QPointF &itemPosition)
{
    Q_UNUSED(handle); // the box stays centred on the object: any corner sizes its footprint
    // Checked on every move, because the session can pause or leave detection in the middle of a
    // drag.
    if (!session_ || guidance() != Guidance::BoundingBox)
        return;
    const ObjectCapture::FeedGeometry geometry = session_->cameraFeedGeometry();
    bool invertible = false;
    const QTransform toFeed = feedToItem(geometry).inverted(&invertible);
    ObjectCapture::BoundingBox box = session_->boundingBox();
    // The handles sit on the box's top face, so the pointer is traced to that height rather than
    // to the ground. The drag leaves centre and height alone, so this plane stays put throughout.
    const float top = box.centre.z() + box.halfExtent.z();
    const auto point = invertible ? geometry.pointAtHeight(toFeed.map(itemPosition), top) : std::nullopt;
    if (!point)
        return;
    // The distance from the centre becomes the half extent, so opposite sides move together and
    // dragging past the centre grows the box again. An offset of -0.15 gives 0.15, while 0.01 is
    // raised to the 0.02 minimum.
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
    // Harmless on the first call, when the connection is still empty.
    disconnect(pointsArrive_);
    session_ = captureSession;
    // Points arrive with the shots.
    if (session_)
        pointsArrive_ = connect(session_, &ObjectCapture::Session::numberOfShotsTakenChanged, this, [this] { update(); });
    emit sessionChanged();
    update();
}

void ObjectCapturePointCloudView::setTurn(qreal degrees)
{
    if (qFuzzyCompare(degrees, turn_))
        return;
    turn_ = degrees;
    emit turnChanged();
    update();
}

void ObjectCapturePointCloudView::paint(QPainter *painter)
{
    if (!session_ || width() <= 0 || height() <= 0)
        return;
    const QList<ObjectCapture::CloudPoint> points = session_->capturedPoints();
    if (points.isEmpty())
        return;
    // An even sample of a large cloud keeps drawing quick.
    const qsizetype stride = std::max<qsizetype>(1, (points.size() + maximumDrawnPoints - 1) / maximumDrawnPoints);

    // Turning about the vertical axis through the cloud's middle: the frame below holds
    // for every turn, so the cloud keeps its size as it turns.
    QVector3D lo = points.first().position, hi = lo;
    // Measures with the same stride as the drawing loop below, so the bounds fit exactly the
    // points drawn. Index 0 is in every sample, which makes it a valid start for lo and hi.
    for (qsizetype i = 0; i < points.size(); i += stride) {
        const QVector3D &p = points[i].position;
        lo = QVector3D(std::min(lo.x(), p.x()), std::min(lo.y(), p.y()), std::min(lo.z(), p.z()));
        hi = QVector3D(std::max(hi.x(), p.x()), std::max(hi.y(), p.y()), std::max(hi.z(), p.z()));
    }
    const float cx = (lo.x() + hi.x()) / 2, cy = (lo.y() + hi.y()) / 2;
    float radius = 0;
    for (qsizetype i = 0; i < points.size(); i += stride) {
        const QVector3D &p = points[i].position;
        // The farthest distance from the turning axis: whatever the turn, no drawn point reaches
        // further sideways.
        radius = std::max(radius, std::hypot(p.x() - cx, p.y() - cy));
    }
    const qreal tilt = qDegreesToRadians(tiltDegrees);
    const qreal cosTilt = std::cos(tilt), sinTilt = std::sin(tilt);
    // Seen from above, height rises up the screen and the far side sits higher.
    const qreal top = hi.z() * cosTilt + radius * sinTilt, bottom = lo.z() * cosTilt - radius * sinTilt;
    // The floor avoids dividing by zero for a single point or a cloud without extent.
    const qreal spanX = std::max<qreal>(2 * radius, 1e-4), spanY = std::max<qreal>(top - bottom, 1e-4);
    const qreal margin = pointSize * 2;
    // For heights 0 to 0.2 and radius 0.1, top is 0.223 and bottom -0.05, so spanY is 0.273. In a
    // 300 x 300 item with margin 6, the scale is min(1440, 1054) = 1054.
    const qreal scale = std::min((width() - 2 * margin) / spanX, (height() - 2 * margin) / spanY);
    // Reached when a side of the item is no longer than the two margins, 12 units together.
    if (scale <= 0)
        return;
    // Places the middle of the vertical span at mid-height. In the example above, the origin lies
    // near y = 241, which puts the top at 6 and the bottom at 294.
    const QPointF origin(width() / 2, height() / 2 + (top + bottom) / 2 * scale);

    const qreal angle = qDegreesToRadians(turn_);
    const qreal cosTurn = std::cos(angle), sinTurn = std::sin(angle);
    struct Drawn {
        QPointF at;
        qreal depth;
        QRgb color;
    };
    std::vector<Drawn> drawn;
    drawn.reserve(size_t(points.size() / stride + 1));
    for (qsizetype i = 0; i < points.size(); i += stride) {
        const QVector3D &p = points[i].position;
        const qreal x = p.x() - cx, y = p.y() - cy;
        // Turns the point about the vertical axis first; the tilt then mixes its distance away
        // with its height, giving screen height and depth.
        const qreal across = x * cosTurn - y * sinTurn, away = x * sinTurn + y * cosTurn;
        const qreal up = p.z() * cosTilt + away * sinTilt;
        // Larger means farther from the viewer. Height reduces it because the view is from above,
        // so higher points are nearer.
        const qreal depth = away * cosTilt - p.z() * sinTilt;
        drawn.push_back({origin + QPointF(across * scale, -up * scale), depth, points[i].color});
    }
    // Far points first, so the near side covers them.
    std::sort(drawn.begin(), drawn.end(), [](const Drawn &a, const Drawn &b) { return a.depth > b.depth; });
    const qreal half = pointSize / 2;
    for (const Drawn &d : drawn)
        painter->fillRect(QRectF(d.at.x() - half, d.at.y() - half, pointSize, pointSize), QColor::fromRgb(d.color));
}
