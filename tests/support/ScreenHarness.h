#pragma once

#include <QImage>
#include <QQmlEngine>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <optional>

#include <QAccessible>
#include <QList>
#include <QRectF>

class QQuickItem;
class QQuickView;
class QQuickWindow;
class QAnimationDriver;

// One control or text of a rendered screen as a screen reader finds it.
struct ShownItem {
    QQuickItem *item = nullptr;
    QString name;
    QAccessible::Role role = QAccessible::NoRole;
    QRectF rect;          // in window coordinates
    qreal opacity = 1;    // with its ancestors'
    qreal rotation = 0;   // with its ancestors', degrees
    bool enabled = true;
};

// Renders a QML screen or item in a real window under Xvfb and writes it as a PNG to
// the screenshot folder (ELOMIR_SCREENSHOT_DIR), so screens can be looked at. While a
// harness exists (and after failOnQmlWarnings()), any QML warning or binding error fails
// the running test function.
class ScreenHarness {
public:
    // Installs the QML warning check in front of QtTest's message handler (once). Test
    // functions named in ELOMIR_QML_WARNINGS_ALLOWED (comma separated) only report them.
    static void failOnQmlWarnings();
    // QML warnings while one of these lives are reported, not failed; seen() lists them.
    class AllowQmlWarnings {
    public:
        AllowQmlWarnings();
        ~AllowQmlWarnings();
        QStringList seen() const;
        AllowQmlWarnings(const AllowQmlWarnings &) = delete;
        AllowQmlWarnings &operator=(const AllowQmlWarnings &) = delete;
    };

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
    QQuickWindow *window() const;
    QString lastPath() const { return lastPath_; }
    QString error() const { return error_; }

    static QString screenshotFolder();
    // What a screen reader finds in the window: visible, not fully transparent, not
    // ignored items with an accessible role, in reading order of the tree.
    static QList<ShownItem> shownItems(QQuickWindow *window);
    // The first shown item with that name (and role, when given); null when there is none.
    static std::optional<ShownItem> shown(QQuickWindow *window, const QString &name,
                                          QAccessible::Role role = QAccessible::NoRole);
    // The item of that object name in the window's item tree (wherever loaders put it).
    template <typename T = QQuickItem>
    static T *findItem(QQuickWindow *window, const QString &objectName)
    {
        return qobject_cast<T *>(findItemNamed(window, objectName));
    }
    static QQuickItem *findItemNamed(QQuickWindow *window, const QString &objectName);
    // From now on animations (and QML timers) of this test run on a manual clock that
    // only settle() moves; screenshots then show where animations end.
    static void useAnimationClock();
    // Moves the animation clock on by `milliseconds` in frame steps (no waiting on real
    // time), so running animations reach their end.
    static void settle(int milliseconds = 1000);
    // The same for a window made elsewhere (an ApplicationWindow loaded by an engine).
    static QImage captureWindow(QQuickWindow *window, const QString &name, QString *writtenPath = nullptr);

private:
    bool show(QSize size);

    std::unique_ptr<QQuickView> view_;
    QString lastPath_;
    QString error_;
};
