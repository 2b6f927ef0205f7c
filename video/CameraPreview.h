#pragma once

#include "CameraSession.h"

#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// The camera's live picture: each frame fills the item, keeping its aspect ratio and
// cropping what overflows. Frames are asked of the session while the item exists.
class CameraPreview : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(CameraSession *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(int framesShown READ framesShown NOTIFY frameShown)

public:
    explicit CameraPreview(QQuickItem *parent = nullptr);
    ~CameraPreview() override;

    CameraSession *session() const { return session_; }
    void setSession(CameraSession *session);
    int framesShown() const { return framesShown_; }

    void paint(QPainter *painter) override;
    // Where a frame of `frameSize` lands in an item of `itemSize` (aspect fill, centred).
    static QRectF fillRect(QSizeF frameSize, QSizeF itemSize);

signals:
    void sessionChanged();
    void frameShown();

private:
    QPointer<CameraSession> session_;
    QMetaObject::Connection connection_;
    QImage frame_;
    int framesShown_ = 0;
};
