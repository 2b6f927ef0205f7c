#include "ScreenHarness.h"

#include <QDir>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

ScreenHarness::ScreenHarness() : view_(std::make_unique<QQuickView>())
{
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
    view_->setInitialProperties(initialProperties);
    view_->setSource(source);
    return show(size);
}

bool ScreenHarness::loadInline(const QByteArray &qml, const QVariantMap &initialProperties, QSize size)
{
    QQmlComponent component(view_->engine());
    component.setData(qml, QUrl(QStringLiteral("qrc:/harness/Inline.qml")));
    if (component.isError()) {
        error_ = component.errorString();
        return false;
    }
    QObject *object = component.createWithInitialProperties(initialProperties, view_->rootContext());
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item) {
        error_ = component.isError() ? component.errorString() : QStringLiteral("the root object is not an Item");
        delete object;
        return false;
    }
    view_->setContent(QUrl(), nullptr, item);
    return show(size);
}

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

QImage ScreenHarness::captureWindow(QQuickWindow *window, const QString &name, QString *writtenPath)
{
    // Two rendered frames: one for pending bindings, one for what they changed.
    for (int i = 0; i < 2; ++i) {
        int swapped = 0;
        auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, [&swapped] { ++swapped; });
        window->update();
        const bool rendered = QTest::qWaitFor([&swapped] { return swapped > 0; }, 2000);
        QObject::disconnect(connection);
        // A hidden window may never swap; grabWindow below renders a frame of its own.
        if (!rendered)
            break;
    }
    const QImage image = window->grabWindow();
    QDir().mkpath(screenshotFolder());
    const QString path = QDir(screenshotFolder()).filePath(name + QStringLiteral(".png"));
    image.save(path, "PNG");
    if (writtenPath)
        *writtenPath = path;
    return image;
}
