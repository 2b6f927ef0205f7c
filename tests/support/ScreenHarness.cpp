/*
 * Loads QML into a window, grabs it as an image, reads what its accessibility tree shows, and
 * turns QML warnings into test failures. Both load paths end in show(), which waits for exposure
 * and leaves the reason for a failure in error_. The static helpers take a window, so they also
 * serve windows this class did not create. The message handler, the allowance count and the
 * animation clock are process-wide and outlive a single harness. useAnimationClock() has to run
 * before settle() or captureWindow() if animations are to be stepped forward.
 */
#include "ScreenHarness.h"

#include <QAbstractAnimation>
#include <QAccessible>
#include <QDir>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QCoreApplication>
#include <QThread>

#include <atomic>

namespace {
QtMessageHandler previousHandler = nullptr;
// Number of living AllowQmlWarnings objects; atomic because messages can arrive on other threads.
std::atomic<int> allowances{0};
QStringList allowedWarnings; // main thread only

// Debug and info messages never count. For the rest one sign is enough: the logging category, a
// .qml source file, or a QML location in the text.
bool isQmlWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return false;
    const QByteArray category(context.category ? context.category : "");
    if (category.startsWith("qml") || category == "js" || category.startsWith("qt.qml") || category.startsWith("qt.quick"))
        return true;
    if (QByteArray(context.file ? context.file : "").endsWith(".qml"))
        return true;
    // Binding errors and component errors name the document and line they come from.
    static const QRegularExpression located(QStringLiteral(R"((qrc:|file:)\S*\.qml:\d+)"));
    return message.contains(located) || message.startsWith(QLatin1String("QQmlComponent:"));
}

// Outside a test function there is nothing to fail, so the answer is true. Names must match
// exactly and are not trimmed: "a, b" allows a, but not b, because the second entry starts with a
// space.
bool allowedForThisTest()
{
    const char *function = QTest::currentTestFunction();
    if (!function)
        return true;
    const QList<QByteArray> names = qgetenv("ELOMIR_QML_WARNINGS_ALLOWED").split(',');
    return names.contains(QByteArray(function));
}

// Forwards first, so a warning is logged even when it is allowed. An active allowance is checked
// before the per-test list.
void checkQmlWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (previousHandler)
        previousHandler(type, context, message);
    if (!isQmlWarning(type, context, message))
        return;
    if (allowances.load() > 0) {
        // The list has no lock, so a warning from another thread is tolerated but does not appear
        // in seen().
        if ((QThread::currentThread() == qApp->thread()))
            allowedWarnings << message;
        return;
    }
    const QString failure = QStringLiteral("QML warning: ") + message;
    if ((QThread::currentThread() == qApp->thread())) {
        if (!allowedForThisTest())
            QTest::qFail(qPrintable(failure), context.file ? context.file : __FILE__, context.line);
        return;
    }
    // The test's own thread records the failure.
    QMetaObject::invokeMethod(qApp, [failure] {
        // Runs once the main thread handles events, and judges by the test function current at
        // that moment. Only the text is captured, because the context's pointers are not
        // guaranteed to outlive the handler call.
        if (!allowedForThisTest())
            QTest::qFail(qPrintable(failure), __FILE__, __LINE__);
    }, Qt::QueuedConnection);
}
} // namespace

namespace {
// Animation time that moves only when a test says so.
class ManualAnimationClock final : public QAnimationDriver {
public:
    using QAnimationDriver::QAnimationDriver;
    qint64 elapsed() const override { return now_; }
    void step(qint64 milliseconds)
    {
        // The time must move before advance(), which makes the animations read elapsed().
        now_ += milliseconds;
        advance();
    }

private:
    qint64 now_ = 0;
};

ManualAnimationClock *animationClock = nullptr;
} // namespace

void ScreenHarness::failOnQmlWarnings()
{
    // The static initialiser runs once. A second install would return checkQmlWarnings itself as
    // the previous handler, and forwarding would then recurse without end.
    static const bool installed = [] {
        previousHandler = qInstallMessageHandler(checkQmlWarnings);
        return true;
    }();
    Q_UNUSED(installed);
}

void ScreenHarness::useAnimationClock()
{
    if (animationClock)
        return;
    animationClock = new ManualAnimationClock;
    animationClock->install();
    // Gone before the application's event dispatcher: uninstalling restarts Qt's own timer.
    qAddPostRoutine([] {
        delete animationClock;
        animationClock = nullptr;
    });
}

void ScreenHarness::settle(int milliseconds)
{
    // Rounds up to whole 16 ms frames: the default 1000 gives 63 steps, or 1008 ms of animation
    // time. Without the manual clock it only processes pending events.
    for (int elapsed = 0; elapsed < milliseconds; elapsed += 16) {
        if (animationClock)
            animationClock->step(16);
        QCoreApplication::processEvents();
    }
}

ScreenHarness::AllowQmlWarnings::AllowQmlWarnings()
{
    failOnQmlWarnings();
    // Only the outermost allowance clears the list; nested ones add to it, so an inner seen()
    // includes earlier warnings of the outer one.
    if (allowances++ == 0)
        allowedWarnings.clear();
}

QStringList ScreenHarness::AllowQmlWarnings::seen() const
{
    return allowedWarnings;
}

ScreenHarness::AllowQmlWarnings::~AllowQmlWarnings()
{
    --allowances;
}

ScreenHarness::ScreenHarness() : view_(std::make_unique<QQuickView>())
{
    failOnQmlWarnings();
    // Where the modules' QML files are, as the application looks for them.
    view_->engine()->addImportPath(QStringLiteral("qrc:/"));
    // The root item follows the window, so the size given to load() becomes the screen's size.
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setColor(Qt::white);
}

ScreenHarness::~ScreenHarness() = default;

QQmlEngine &ScreenHarness::engine()
{
    return *view_->engine();
}

QString ScreenHarness::screenshotFolder()
{
    const QByteArray fromEnvironment = qgetenv("ELOMIR_SCREENSHOT_DIR");
    return fromEnvironment.isEmpty() ? QStringLiteral(ELOMIR_SCREENSHOT_DIR) : QString::fromLocal8Bit(fromEnvironment);
}

bool ScreenHarness::load(const QUrl &source, const QVariantMap &initialProperties, QSize size)
{
    // Has to precede setSource(), which creates the root object with these properties.
    view_->setInitialProperties(initialProperties);
    view_->setSource(source);
    return show(size);
}

bool ScreenHarness::loadInline(const QByteArray &qml, const QVariantMap &initialProperties, QSize size)
{
    QQmlComponent component(view_->engine());
    // The URL gives relative references a base and lets warnings name a .qml document.
    component.setData(qml, QUrl(QStringLiteral("qrc:/harness/Inline.qml")));
    if (component.isError()) {
        error_ = component.errorString();
        return false;
    }
    QObject *object = component.createWithInitialProperties(initialProperties, view_->rootContext());
    auto *item = qobject_cast<QQuickItem *>(object);
    // Null either because creation failed or because the root is not an Item; the message tells
    // which, and deleting a null object is harmless.
    if (!item) {
        error_ = component.isError() ? component.errorString() : QStringLiteral("the root object is not an Item");
        delete object;
        return false;
    }
    // The component is local to this function, so the view is handed only the finished item.
    view_->setContent(QUrl(), nullptr, item);
    return show(size);
}

// Last step of both load paths. error_ is not cleared on success, so it is meaningful only after a
// false return.
bool ScreenHarness::show(QSize size)
{
    if (view_->status() == QQuickView::Error) {
        QStringList messages;
        for (const auto &e : view_->errors())
            messages << e.toString();
        error_ = messages.join('\n');
        return false;
    }
    if (!view_->rootObject()) {
        error_ = QStringLiteral("nothing was loaded");
        return false;
    }
    view_->resize(size);
    view_->show();
    if (!QTest::qWaitForWindowExposed(view_.get())) {
        error_ = QStringLiteral("the window was never exposed (is there a display?)");
        return false;
    }
    return true;
}

QObject *ScreenHarness::rootObject() const
{
    return view_->rootObject();
}

QImage ScreenHarness::capture(const QString &name)
{
    return captureWindow(view_.get(), name, &lastPath_);
}

QQuickWindow *ScreenHarness::window() const
{
    return view_.get();
}

QImage ScreenHarness::captureWindow(QQuickWindow *window, const QString &name, QString *writtenPath)
{
    // Only the manual clock can bring animations forward here; on real time they are grabbed
    // wherever they are.
    if (animationClock)
        settle();
    // Two rendered frames: one for pending bindings, one for what they changed.
    for (int i = 0; i < 2; ++i) {
        int swapped = 0;
        auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, [&swapped] { ++swapped; });
        window->update();
        const bool rendered = QTest::qWaitFor([&swapped] { return swapped > 0; }, 2000);
        // The lambda refers to this round's counter, so it must be disconnected before the counter
        // goes out of scope.
        QObject::disconnect(connection);
        // A hidden window may never swap; grabWindow below renders a frame of its own.
        if (!rendered)
            break;
    }
    const QImage image = window->grabWindow();
    // Saving does not create missing folders.
    QDir().mkpath(screenshotFolder());
    const QString path = QDir(screenshotFolder()).filePath(name + QStringLiteral(".png"));
    image.save(path, "PNG");
    if (writtenPath)
        *writtenPath = path;
    return image;
}

namespace {
// Walks up to the root, multiplying opacities and adding rotations: 0.5 inside 0.5 gives 0.25, and
// 90 inside -90 gives 0.
qreal effectiveOpacity(const QQuickItem *item, qreal *rotation)
{
    qreal opacity = 1;
    *rotation = 0;
    for (; item; item = item->parentItem()) {
        opacity *= item->opacity();
        *rotation += item->rotation();
    }
    return opacity;
}

// Depth first, each item ahead of its descendants.
void collectShown(QAccessibleInterface *node, QQuickWindow *window, QList<ShownItem> &out)
{
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface *child = node->child(i);
        if (!child)
            continue;
        auto *item = qobject_cast<QQuickItem *>(child->object());
        if (item && item->isVisible()) {
            ShownItem shown;
            shown.item = item;
            shown.name = child->text(QAccessible::Name);
            shown.role = child->role();
            // The upright bounding box after all transforms: a 20 x 10 item turned by 90 degrees
            // reports 10 x 20.
            shown.rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            shown.opacity = effectiveOpacity(item, &shown.rotation);
            shown.enabled = item->isEnabled();
            // Opacity is the product along the parents, so three nested levels of 0.2 give 0.008
            // and the item is left out.
            if (shown.opacity > 0.01 && !child->state().invisible)
                out << shown;
        }
        // Outside the checks above, so children of a node that is not listed are still visited.
        collectShown(child, window, out);
    }
}
} // namespace

// The window's own node is not listed. The item pointers are not owned and are valid only while
// the items exist.
QList<ShownItem> ScreenHarness::shownItems(QQuickWindow *window)
{
    QList<ShownItem> out;
    if (QAccessibleInterface *root = QAccessible::queryAccessibleInterface(window))
        collectShown(root, window, out);
    return out;
}

std::optional<ShownItem> ScreenHarness::shown(QQuickWindow *window, const QString &name, QAccessible::Role role)
{
    for (const ShownItem &item : shownItems(window)) {
        // NoRole matches every role; the name must be equal, including case.
        if (item.name == name && (role == QAccessible::NoRole || item.role == role))
            return item;
    }
    return std::nullopt;
}

namespace {
// Follows visual children rather than QObject ownership, which is how loaded content is reached.
// Hidden items are found too, and with duplicate names the first in depth-first order wins.
QQuickItem *findIn(QQuickItem *item, const QString &objectName)
{
    if (!item)
        return nullptr;
    if (item->objectName() == objectName)
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findIn(child, objectName))
            return found;
    }
    return nullptr;
}
} // namespace

QQuickItem *ScreenHarness::findItemNamed(QQuickWindow *window, const QString &objectName)
{
    return findIn(window->contentItem(), objectName);
}
