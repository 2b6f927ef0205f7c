#pragma once

#include "Logging.h"
#include "ScreenEnvironment.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

// A wide button of the review sheet: a bold title, optionally on a rounded coloured
// background, optionally with a spinner just right of the centred title.
class CreateButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screens that show it")
    Q_PROPERTY(QString buttonLabel READ buttonLabel CONSTANT)
    Q_PROPERTY(QColor buttonLabelColor READ buttonLabelColor CONSTANT)
    Q_PROPERTY(QColor buttonBackgroundColor READ buttonBackgroundColor CONSTANT)
    Q_PROPERTY(bool shouldApplyBackground READ shouldApplyBackground CONSTANT)
    Q_PROPERTY(bool showBusyIndicator READ showBusyIndicator CONSTANT)
    Q_PROPERTY(QColor spinnerColor READ spinnerColor CONSTANT)
    Q_PROPERTY(qreal maximumWidth READ maximumWidth CONSTANT)

public:
    struct Options {
        QString buttonLabel;
        QColor buttonLabelColor = Qt::white;
        QColor buttonBackgroundColor = Qt::blue;
        bool shouldApplyBackground = false;
        bool showBusyIndicator = false;
        std::function<void()> action;
    };

    static constexpr qreal tabletMaximumWidth = 380;

    // Logs under "OnboardingButtonView".
    CreateButton(Options options, const ScreenEnvironment &environment, QObject *parent = nullptr);

    QString buttonLabel() const { return options_.buttonLabel; }
    QColor buttonLabelColor() const { return options_.buttonLabelColor; }
    QColor buttonBackgroundColor() const { return options_.buttonBackgroundColor; }
    bool shouldApplyBackground() const { return options_.shouldApplyBackground; }
    bool showBusyIndicator() const { return options_.showBusyIndicator; }
    // White on the drawn background; otherwise black on light screens, white on dark.
    QColor spinnerColor() const;
    // Tablets cap the width; phones span it (0: no limit).
    qreal maximumWidth() const { return isTablet_ ? tabletMaximumWidth : 0; }

    Q_INVOKABLE void tap();

private:
    Options options_;
    Logger logger_;
    ColorScheme colorScheme_;
    bool isTablet_;
};
