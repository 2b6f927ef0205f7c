// The screen harness turns every QML warning into a test failure; these are the faults
// a screen can have, each of which must be caught, and a clean screen that must not be.
#include "ScreenHarness.h"

#include <QTest>

class ScreenHarnessTest : public QObject {
    Q_OBJECT

private slots:
    void qmlFaultsAreCaught_data();
    void qmlFaultsAreCaught();
};

void ScreenHarnessTest::qmlFaultsAreCaught_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("faulty");
    QTest::newRow("clean") << QByteArray("Text { text: \"fine\" }") << false;
    QTest::newRow("unknown name") << QByteArray("Text { text: missingThing.label }") << true;
    QTest::newRow("undefined assigned") << QByteArray("Text { property var v; width: v.width }") << true;
    QTest::newRow("wrong type") << QByteArray("Text { width: \"wide\" + {} ; Component.onCompleted: width = \"x\" }") << true;
    QTest::newRow("binding loop") << QByteArray("Item { width: height + 1; height: width + 1 }") << true;
    QTest::newRow("console warning") << QByteArray("Item { Component.onCompleted: console.warn(\"careful\") }") << true;
}

void ScreenHarnessTest::qmlFaultsAreCaught()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, faulty);
    ScreenHarness::AllowQmlWarnings allow;
    ScreenHarness harness;
    QVERIFY2(harness.loadInline("import QtQuick\nItem { " + body + " }", {}, QSize(100, 100)), qPrintable(harness.error()));
    harness.capture(QStringLiteral("harness-%1").arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-')));
    QCOMPARE(!allow.seen().isEmpty(), faulty);
}

QTEST_MAIN(ScreenHarnessTest)
#include "tst_screen_harness.moc"
