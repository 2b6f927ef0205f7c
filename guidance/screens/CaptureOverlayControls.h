#pragma once

#include "BoolBinding.h"
#include "Logging.h"
#include "ObjectCaptureSession.h"
#include "ScreenEnvironment.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

class AppDataModel;

// The capture overlay's controls. They are the overlay's nested types
// (CaptureOverlayView::CaptureButton, ...); moc cannot nest QObject classes, hence the
// prefixed names here and the aliases in CaptureOverlayView.

// "Start Capture" / "Continue": starts detection, then capturing.
class CaptureOverlayCaptureButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the capture overlay")
    Q_PROPERTY(QString label READ label NOTIFY labelChanged)

public:
    CaptureOverlayCaptureButton(const ScreenEnvironment &environment, ObjectCapture::Session *session,
                                BoolBinding hasDetectionFailed, QObject *parent = nullptr);

    QString label() const;
    Q_INVOKABLE void tap();

signals:
    void labelChanged();

private:
    ScreenEnvironment environment_;
    Logger logger_;
    QPointer<AppDataModel> appModel_;
    QPointer<ObjectCapture::Session> session_;
    BoolBinding hasDetectionFailed_;
};

// "Next": opens the review sheet by hand.
class CaptureOverlayNextButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the capture overlay")
    Q_PROPERTY(QString label READ label CONSTANT)

public:
    // `isEnabled` is the overlay's rule; a press that reaches a disabled button (an
    // accessibility action) does nothing.
    CaptureOverlayNextButton(const ScreenEnvironment &environment, std::function<bool()> isEnabled, QObject *parent = nullptr);
    QString label() const;
    bool isEnabled() const { return isEnabled_ && isEnabled_(); }
    Q_INVOKABLE void tap();

private:
    Logger logger_;
    QPointer<AppDataModel> appModel_;
    std::function<bool()> isEnabled_;
};

// "Reset": cancels the session, which restarts the capture.
class CaptureOverlayCancelButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the capture overlay")
    Q_PROPERTY(QString label READ label CONSTANT)

public:
    // `isEnabled` is the overlay's rule; a press that reaches a disabled button (an
    // accessibility action) does nothing.
    CaptureOverlayCancelButton(const ScreenEnvironment &environment, std::function<bool()> isEnabled, QObject *parent = nullptr);
    QString label() const;
    bool isEnabled() const { return isEnabled_ && isEnabled_(); }
    Q_INVOKABLE void tap();

private:
    Logger logger_;
    QPointer<AppDataModel> appModel_;
    std::function<bool()> isEnabled_;
};

// Opens the help pages.
class CaptureOverlayHelpButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the capture overlay")
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)

public:
    CaptureOverlayHelpButton(const ScreenEnvironment &environment, BoolBinding showInfo, QObject *parent = nullptr);
    QString label() const;
    // The label is blank; a screen reader says this instead.
    static QString accessibleName();
    Q_INVOKABLE void tap();

private:
    Logger logger_;
    BoolBinding showInfo_;
};

// Takes an extra photo when the session allows one.
class CaptureOverlayManualShotButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the capture overlay")
    Q_PROPERTY(bool enabled READ isEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QColor color READ color NOTIFY enabledChanged)
    Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)

public:
    CaptureOverlayManualShotButton(ObjectCapture::Session *session, QObject *parent = nullptr);
    static QString accessibleName();
    bool isEnabled() const;
    QColor color() const;
    Q_INVOKABLE void tap();

signals:
    void enabledChanged();

private:
    QPointer<ObjectCapture::Session> session_;
};

// The image counter: shots taken over the scan's maximum, red while over-capturing.
class CaptureOverlayNumOfImagesButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the capture overlay")
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool isOverCapturing READ isOverCapturing NOTIFY changed)
    Q_PROPERTY(QColor color READ color NOTIFY changed)
    Q_PROPERTY(QString accessibleName READ accessibleName NOTIFY changed)

public:
    CaptureOverlayNumOfImagesButton(ObjectCapture::Session *session, QObject *parent = nullptr);
    QString text() const;
    // "Images taken: 12/90", with a warning while over-capturing.
    QString accessibleName() const;
    bool isOverCapturing() const;
    QColor color() const;

signals:
    void changed();

private:
    QPointer<ObjectCapture::Session> session_;
};
