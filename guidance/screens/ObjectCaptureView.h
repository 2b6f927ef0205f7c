#pragma once

#include "ObjectCaptureSession.h"

#include <QImage>
#include <QPointer>
#include <QTransform>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// The session's live camera feed, filling the item (cropped, proportions kept), with the
// session's own guidance drawn into it: the centre dot while it waits for the object
// (`ready`), the object's bounding box with corner handles to drag while it detects, and
// the points of the shots taken while it captures. Blurred by `blurRadius` points, shown
// at `blurAmount` (0 sharp, 1 fully blurred; a fade animates this, not the radius): the
// frame at hand is blurred once and held while the blur shows, since blurring every
// frame on this thread is too slow.
class ObjectCaptureView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(qreal blurRadius READ blurRadius WRITE setBlurRadius NOTIFY blurRadiusChanged)
    Q_PROPERTY(qreal blurAmount READ blurAmount WRITE setBlurAmount NOTIFY blurAmountChanged)
    Q_PROPERTY(Guidance guidance READ guidance NOTIFY guidanceChanged)

public:
    enum class Guidance { None, CentreDot, BoundingBox, PointCloud };
    Q_ENUM(Guidance)

    static constexpr qreal handleRadius = 9;
    static constexpr qreal handleGrabDistance = 28;
    static constexpr qreal centreDotRadius = 7;
    static constexpr int maximumDrawnPoints = 6000;
    static constexpr float smallestBoxHalfExtent = 0.02f; // metres

    explicit ObjectCaptureView(QQuickItem *parent = nullptr);

    QObject *session() const { return session_; }
    void setSession(QObject *session);
    qreal blurRadius() const { return blurRadius_; }
    void setBlurRadius(qreal radius);
    qreal blurAmount() const { return blurAmount_; }
    void setBlurAmount(qreal amount);
    // How many times a frame has been blurred so far.
    int blurCount() const { return blurCount_; }
    // What is drawn over the feed, by the session's state (nothing while paused).
    Guidance guidance() const;

    // Where the guidance is drawn, in item coordinates.
    Q_INVOKABLE QPointF centreDotPosition() const { return boundingRect().center(); }
    Q_INVOKABLE QList<QPointF> boxCornerPositions() const; // bottom four, then top four
    Q_INVOKABLE QList<QPointF> handlePositions() const;    // the top corners
    Q_INVOKABLE QList<QPointF> pointPositions() const;     // the captured points drawn
    // Where a point of the object's frame is drawn; none when it is behind the camera.
    Q_INVOKABLE QVariant positionOf(const QVector3D &objectPoint) const;

    void paint(QPainter *painter) override;

signals:
    void sessionChanged();
    void blurRadiusChanged();
    void blurAmountChanged();
    void guidanceChanged();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // Feed pixel to item coordinates, for the frame drawn as it is drawn.
    QTransform feedToItem(const ObjectCapture::FeedGeometry &geometry) const;
    QList<QPointF> projected(const QList<QVector3D> &objectPoints) const;
    void dragHandleTo(int handle, const QPointF &itemPosition);
    // The held frame blurred for `sigma` frame pixels, made when first needed.
    const QImage &blurredFrame(const QImage &frame, qreal sigma);

    QPointer<ObjectCapture::Session> session_;
    QList<QMetaObject::Connection> connections_;
    qreal blurRadius_ = 0;
    qreal blurAmount_ = 0;
    QImage blurred_;
    qreal blurredSigma_ = 0;
    int blurCount_ = 0;
    int draggedHandle_ = -1;
};

// The points captured so far, upright, seen from 30 degrees above and turning about the
// object's vertical axis by `turn` degrees; the cloud fills the item whatever its size and
// however it turns, and is redrawn as points arrive.
class ObjectCapturePointCloudView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(qreal turn READ turn WRITE setTurn NOTIFY turnChanged)

public:
    static constexpr int maximumDrawnPoints = 30000;
    static constexpr qreal tiltDegrees = 30;
    static constexpr qreal pointSize = 3;

    explicit ObjectCapturePointCloudView(QQuickItem *parent = nullptr);

    QObject *session() const { return session_; }
    void setSession(QObject *session);
    qreal turn() const { return turn_; }
    void setTurn(qreal degrees);
    void paint(QPainter *painter) override;

signals:
    void sessionChanged();
    void turnChanged();

private:
    QPointer<ObjectCapture::Session> session_;
    QMetaObject::Connection pointsArrive_;
    qreal turn_ = 0;
};
