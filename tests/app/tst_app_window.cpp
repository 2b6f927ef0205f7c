/*
 * Starts the whole application on test services and a simulated capture session, then checks what
 * its first window shows. The services are local objects declared before the application and the
 * engine, so they outlive both.
 */
#include "CaptureApp.h"
#include "ReconstructionSession.h"
#include "ScreenHarness.h"
#include "SimulatedCaptureSession.h"
#include "TestServices.h"

#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTest>

// Statically linked QML plugins have to be imported by name, or the engine would not find their
// modules.
Q_IMPORT_QML_PLUGIN(Elomir_AppPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_GuidancePlugin)
Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)

class AppWindowTest : public QObject {
    Q_OBJECT

private slots:
    void startsIntoAPhoneSizedWindow();
};

void AppWindowTest::startsIntoAPhoneSizedWindow()
{
    TestServices services;
    SimulatedCaptureSessionFactory sessions(services.scheduler, DeviceProfile{});
    ReconstructionSessionFactory reconstructions;
    GuidanceResources resources;
    ServiceSettings serviceSettings;
    CaptureApp app(CaptureApp::Services{services.logging, services.console, *services.settings, serviceSettings,
                                        services.documents, services.scheduler, *services.device, sessions,
                                        reconstructions, resources, ColorScheme::light, &services.credentials,
                                        &services.uuids},
                   CaptureApp::Model::owned);
    QQmlApplicationEngine engine;
    // `show` loads the interface into the engine, so the root window can be looked up only
    // afterwards.
    QVERIFY(app.show(engine));
    QCOMPARE(engine.rootObjects().size(), 1);
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    QVERIFY(window);
    // Exposure is waited for because the size, the state and the screenshot below belong to a
    // window that is on screen.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->size(), QSize(390, 844));
    // The window's first appearance replaced the start-up capture with a fresh one.
    QCOMPARE(app.appModel().state(), ModelState::capturing);
    QCOMPARE(app.contentView().screen(), ContentView::Screen::CaptureScreen);
    QVERIFY(app.contentView().capturePrimaryView()->cameraSessionReady());
    // One call comes from start-up and one from the window's first appearance. A count of 1 would
    // mean the replacement did not happen, 3 that something restarted the capture again.
    QVERIFY(services.logSink->messages("AppDataModel").count("startNewCapture() called...") == 2);
    QString path;
    // The picture must exist in memory and as a file at the path handed back.
    const QImage shot = ScreenHarness::captureWindow(window, "app-window", &path);
    QVERIFY(!shot.isNull());
    QVERIFY(QFileInfo::exists(path));
}

QTEST_MAIN(AppWindowTest)
#include "tst_app_window.moc"
