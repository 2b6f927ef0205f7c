#pragma once

#include "ObjectCaptureSession.h"

#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// The session's live camera feed, filling the item (cropped, proportions kept).
class ObjectCaptureView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *session READ session WRITE setSession NOTIFY sessionChanged)

public:
    explicit ObjectCaptureView(QQuickItem *parent = nullptr);

    QObject *session() const { return session_; }
    void setSession(QObject *session);
    void paint(QPainter *painter) override;

signals:
    void sessionChanged();

private:
    QPointer<ObjectCapture::Session> session_;
    QMetaObject::Connection frames_;
};

// The points captured so far, seen from a slowly turning viewpoint above the object.
class ObjectCapturePointCloudView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *session READ session WRITE setSession NOTIFY sessionChanged)

public:
    explicit ObjectCapturePointCloudView(QQuickItem *parent = nullptr);

    QObject *session() const { return session_; }
    void setSession(QObject *session);
    void paint(QPainter *painter) override;

signals:
    void sessionChanged();

private:
    QPointer<ObjectCapture::Session> session_;
};
