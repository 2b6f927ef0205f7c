#pragma once

#include <QImage>
#include <QQmlEngine>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <memory>

class QQuickView;
class QQuickWindow;

// Renders a QML screen or item in a real window under Xvfb and writes it as a PNG to
// the screenshot folder (ELOMIR_SCREENSHOT_DIR), so screens can be looked at.
class ScreenHarness {
public:
    ScreenHarness();
    ~ScreenHarness();

    QQmlEngine &engine();

    // Loads `source` with `initialProperties` at `size` (default: a phone, 390 x 844).
    // Returns false with a message in `error()` when the QML does not load.
    bool load(const QUrl &source, const QVariantMap &initialProperties = {}, QSize size = QSize(390, 844));
    // Loads an inline QML document (imports included).
    bool loadInline(const QByteArray &qml, const QVariantMap &initialProperties = {}, QSize size = QSize(390, 844));
    QObject *rootObject() const;

    // Lets bindings and animations settle, grabs the window, writes "<name>.png".
    QImage capture(const QString &name);
    QString lastPath() const { return lastPath_; }
    QString error() const { return error_; }

    static QString screenshotFolder();
    // The same for a window made elsewhere (an ApplicationWindow loaded by an engine).
    static QImage captureWindow(QQuickWindow *window, const QString &name, QString *writtenPath = nullptr);

private:
    bool show(QSize size);

    std::unique_ptr<QQuickView> view_;
    QString lastPath_;
    QString error_;
};
