#pragma once

#include "Logging.h"
#include "ScreenEnvironment.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

class AppDataModel;

// The review sheet's "Cancel": hides the point-cloud preview, which closes the sheet
// and resumes the capture session.
class CancelButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screens that show it")
    Q_PROPERTY(QString buttonLabel READ buttonLabel CONSTANT)

public:
    CancelButton(const ScreenEnvironment &environment, QString buttonLabel, QObject *parent = nullptr);

    QString buttonLabel() const { return buttonLabel_; }
    Q_INVOKABLE void tap();

private:
    QPointer<AppDataModel> appModel_;
    QString buttonLabel_;
    Logger logger_;
};
