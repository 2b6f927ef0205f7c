/*
 * Declares a view object whose instruction is worked out on each read from the session's current
 * state and the detection flag, so no text is cached. The changed signal tells QML to read again.
 */
#pragma once

#include "ObjectCaptureSession.h"
#include "ScreenEnvironment.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The title and instruction shown while the session looks for the object.
class BoundingBoxGuidanceView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the capture overlay")
    Q_PROPERTY(bool showsInstruction READ showsInstruction NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString instruction READ instructionText NOTIFY changed)
    Q_PROPERTY(qreal maximumTextWidth READ maximumTextWidth CONSTANT)

public:
    BoundingBoxGuidanceView(const ScreenEnvironment &environment, ObjectCapture::Session *session,
                            bool hasDetectionFailed, QObject *parent = nullptr);

    // The flag matters for the ready state alone; detecting has a single text, and other states
    // give none.
    static std::optional<QString> instructionFor(ObjectCapture::CaptureState::Kind state, bool hasDetectionFailed);

    void setHasDetectionFailed(bool value);
    bool hasDetectionFailed() const { return hasDetectionFailed_; }
    std::optional<QString> instruction() const;
    bool showsInstruction() const { return instruction().has_value(); }
    QString instructionText() const { return instruction().value_or(QString()); }
    QString title() const;
    // 400 on regular width, 360 otherwise.
    qreal maximumTextWidth() const;

signals:
    // Emitted when the session's state changes and when the detection flag takes a new value.
    void changed();

private:
    ScreenEnvironment environment_;
    // Turns null if the session is destroyed, after which instruction() gives none.
    QPointer<ObjectCapture::Session> session_;
    bool hasDetectionFailed_;
};
