#include "ScreenHarness.h"

#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTest>

Q_IMPORT_QML_PLUGIN(Elomir_AppPlugin)

class AppWindowTest : public QObject {
    Q_OBJECT

private slots:
    void startsIntoAPhoneSizedWindow();
};

void AppWindowTest::startsIntoAPhoneSizedWindow()
{
    QQmlApplicationEngine engine;
    engine.load(QUrl("qrc:/Elomir/App/qml/Main.qml"));
    QCOMPARE(engine.rootObjects().size(), 1);
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->size(), QSize(390, 844));
    QString path;
    const QImage shot = ScreenHarness::captureWindow(window, "app-window", &path);
    QVERIFY(!shot.isNull());
    QVERIFY(QFileInfo::exists(path));
}

QTEST_MAIN(AppWindowTest)
#include "tst_app_window.moc"
