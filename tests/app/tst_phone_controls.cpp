// The simulated phone in the user's hands: held keys move it at a walker's pace on the
// manual clock, the capture session sees that movement, one-shot keys act on the world.
#include "CaptureApp.h"
#include "CaptureOverlayView.h"
#include "CapturePrimaryView.h"
#include "PhoneControls.h"
#include "ReconstructionSession.h"
#include "ScreenHarness.h"
#include "SimulatedCaptureSession.h"
#include "TestServices.h"

#include <QDir>
#include <QKeyEvent>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

// Plays key presses into PhoneControls on a clock the tests advance themselves, then checks the
// phone's pose, the world's state and the shots of a capture session. The smaller tests build a
// Rig, in which the controls act on a world and scheduler that a session can share, so a key held
// while the clock advances is movement the session sees too. The last test runs the whole app and
// sends its keys to the window, where an event filter passes them to the controls. A key has to be
// pressed before the clock advances and released after it, or there is no movement to measure.
Q_IMPORT_QML_PLUGIN(Elomir_AppPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_GuidancePlugin)
Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)

using Kind = ObjectCapture::CaptureState::Kind;
using ObjectCapture::Feedback;

namespace {

// With the autopilot and the drift both switched off, a change of pose can be put down to the
// keys, which is what lets the tests compare it with exact figures.
DeviceProfile handHeld()
{
    DeviceProfile profile;
    profile.autopilot.reset();
    profile.poseDrift = false;
    return profile;
}

// The order of the members matters: controls is built from the world and the scheduler, so both
// must be declared before it and are destroyed after it. Its callback holds this, so a copied Rig
// would go on counting in the first one.
struct Rig {
    ManualScheduler scheduler;
    std::shared_ptr<SimulatedWorld> world = std::make_shared<SimulatedWorld>(handHeld());
    int manualShots = 0;
    PhoneControls controls{*world, scheduler, [this] { ++manualShots; }};

    SimulatedPhone &phone() { return world->phone(); }
    QVector3D centre() const { return world->scene().objectCentreWorld(); }
    // Horizontal angle of the phone round the object, from -180 to 180 degrees. A walk can cross
    // the seam between the two ends, so a difference of two azimuths has to be wrapped before it
    // is compared.
    double azimuth() { return std::atan2(phone().pose().position.y() - centre().y(), phone().pose().position.x() - centre().x()) * 180 / M_PI; }
    // Measured along the floor only, which is why raising or lowering the phone is expected to
    // leave it unchanged.
    double distance() { const QVector3D d = phone().pose().position - centre(); return std::hypot(d.x(), d.y()); }
    void hold(int key, double seconds, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QVERIFY(controls.keyPressed(key, modifiers));
        // The small allowance keeps rounding from adding a step: ten additions of 0.1 give
        // slightly less than 1.0, so a plain comparison would run an eleventh step and hold the
        // key for 1.1 seconds.
        for (double t = 0; t < seconds - 1e-9; t += 0.1) {
            QVERIFY(controls.keyPressed(key, modifiers, true)); // the keyboard's repeat changes nothing
            scheduler.advanceSeconds(0.1);
        }
        QVERIFY(controls.keyReleased(key));
    }
};

} // namespace

class TstPhoneControls : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installTestLocalization(); }

    // Each row gives the changes expected from holding one key for one second. On a walk the yaw
    // turns by as much as the azimuth, because the phone keeps facing the object as it goes round.
    // The row with shift expects 60 degrees where the plain walk expects 20.
    void heldKeysMoveThePhone_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<double>("azimuth");  // change, degrees
        QTest::addColumn<double>("distance"); // change, metres
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("yaw");      // change in the direction the camera looks
        QTest::addColumn<double>("pitch");
        QTest::newRow("walk left") << int(Qt::Key_Left) << false << -20.0 << 0.0 << 0.0 << -20.0 << 0.0;
        QTest::newRow("walk right, fast") << int(Qt::Key_Right) << true << 60.0 << 0.0 << 0.0 << 60.0 << 0.0;
        QTest::newRow("closer") << int(Qt::Key_Up) << false << 0.0 << -0.15 << 0.0 << 0.0 << 0.0;
        QTest::newRow("back") << int(Qt::Key_Down) << false << 0.0 << 0.15 << 0.0 << 0.0 << 0.0;
        QTest::newRow("raise") << int(Qt::Key_PageUp) << false << 0.0 << 0.0 << 0.1 << 0.0 << 0.0;
        QTest::newRow("lower") << int(Qt::Key_PageDown) << false << 0.0 << 0.0 << -0.1 << 0.0 << 0.0;
        QTest::newRow("aim left") << int(Qt::Key_A) << false << 0.0 << 0.0 << 0.0 << 30.0 << 0.0;
        QTest::newRow("aim down") << int(Qt::Key_S) << false << 0.0 << 0.0 << 0.0 << 0.0 << -30.0;
    }
    void heldKeysMoveThePhone()
    {
        QFETCH(int, key);
        QFETCH(bool, shift);
        QFETCH(double, azimuth);
        QFETCH(double, distance);
        QFETCH(double, height);
        QFETCH(double, yaw);
        QFETCH(double, pitch);
        Rig rig;
        // Face the object squarely, so a step closer is a step towards it.
        const QVector3D centre = rig.centre();
        // Level with the centre and half a metre from it, the phone looks along the floor, so the
        // whole step of 0.15 m shows in distance(), from 0.5 to 0.35.
        rig.phone().setPose(PhonePose::lookingAt(QVector3D(centre.x() - 0.5f, centre.y(), centre.z()), centre));
        const PhonePose before = rig.phone().pose();
        const double azimuthBefore = rig.azimuth(), distanceBefore = rig.distance();
        rig.hold(key, 1.0, shift ? Qt::ShiftModifier : Qt::NoModifier);
        const PhonePose after = rig.phone().pose();
        // The start lies at azimuth 180. Walking right by 60 degrees ends at -120, a raw
        // difference of -300, which the remainder turns back into 60.
        auto wrapped = [](double a) { return std::remainder(a, 360.0); };
        // Within a few percent: the clock's ticks are whole milliseconds.
        auto near = [](double actual, double expected, double slack) { return std::abs(actual - expected) < slack + 0.03 * std::abs(expected); };
        QVERIFY2(near(wrapped(rig.azimuth() - azimuthBefore), azimuth, 0.3), qPrintable(QString::number(rig.azimuth() - azimuthBefore)));
        QVERIFY(near(rig.distance() - distanceBefore, distance, 0.002));
        QVERIFY(near(after.position.z() - before.position.z(), height, 0.002));
        QVERIFY(near(wrapped(after.yawDegrees - before.yawDegrees), yaw, 0.3));
        QVERIFY(near(after.pitchDegrees - before.pitchDegrees, pitch, 0.3));
        // Released, it stays where it is.
        rig.scheduler.advanceSeconds(1.0);
        QCOMPARE(rig.phone().pose().position, after.position);
    }

    void oneShotKeysActOnTheWorld()
    {
        // One Rig serves all the keys, so their effects add up and the order of the presses
        // matters to the values checked.
        Rig rig;
        QSignalSpy guide(&rig.controls, &PhoneControls::guideShownChanged);
        QVERIFY(rig.controls.keyPressed(Qt::Key_Space, Qt::NoModifier));
        QCOMPARE(rig.manualShots, 1);
        QVERIFY(rig.controls.keyPressed(Qt::Key_F, Qt::NoModifier));
        QVERIFY(rig.world->scene().isFlipped());
        // The expected levels are those of a factor of 0.7 a press, starting from 1.0: two presses
        // down give 0.49, and one press up returns to 0.7.
        QVERIFY(rig.controls.keyPressed(Qt::Key_BracketLeft, Qt::NoModifier));
        QVERIFY(rig.controls.keyPressed(Qt::Key_BracketLeft, Qt::NoModifier));
        QVERIFY(std::abs(rig.world->scene().lightLevel() - 0.49) < 1e-9);
        QVERIFY(rig.controls.keyPressed(Qt::Key_BracketRight, Qt::NoModifier));
        QVERIFY(std::abs(rig.world->scene().lightLevel() - 0.7) < 1e-9);
        QVERIFY(rig.controls.keyPressed(Qt::Key_C, Qt::NoModifier));
        QVERIFY(rig.phone().isCovered());
        QVERIFY(rig.controls.keyPressed(Qt::Key_C, Qt::NoModifier));
        QVERIFY(!rig.phone().isCovered());
        QVERIFY(rig.controls.isGuideShown());
        QVERIFY(rig.controls.keyPressed(Qt::Key_H, Qt::NoModifier));
        QVERIFY(!rig.controls.isGuideShown());
        // The spy has listened since before the first key, so a count of one also shows that none
        // of the other keys touched the guide.
        QCOMPARE(guide.count(), 1);
        QVERIFY(!rig.controls.keyPressed(Qt::Key_Q, Qt::NoModifier)); // not the phone's
    }

    // What the capture session makes of the user's hands: a careful walk takes shots, a
    // fast one is told so, a shake loses tracking.
    void theSessionSeesTheUsersHands()
    {
        Rig rig;
        QTemporaryDir temp;
        const QString images = QDir(temp.path()).filePath("Images");
        QDir().mkpath(images);
        // The factory gets the Rig's own world and scheduler. With a world of its own the session
        // would never see the phone the keys move.
        SimulatedCaptureSessionFactory factory(rig.scheduler, rig.world);
        auto session = factory.create();
        session->start(images, {QDir(temp.path()).filePath("Snapshots"), true});
        rig.scheduler.advanceSeconds(1.0);
        QVERIFY(session->startDetecting());
        session->startCapturing();
        // Four seconds at 20 degrees a second make the 80 degrees. At a shot every 7 degrees that
        // is about eleven, so asking for eight leaves room for a late start.
        rig.hold(Qt::Key_Left, 4.0);
        QVERIFY(session->numberOfShotsTaken() >= 8); // 80 degrees round, a shot every 7
        QVERIFY(!session->feedback().contains(Feedback::movingTooFast));
        // Pressed by hand instead of through hold(), because the feedback has to be read while the
        // key is still down.
        QVERIFY(rig.controls.keyPressed(Qt::Key_Right, Qt::ShiftModifier));
        rig.scheduler.advanceSeconds(0.5);
        QVERIFY(session->feedback().contains(Feedback::movingTooFast));
        QVERIFY(rig.controls.keyReleased(Qt::Key_Right));
        rig.controls.keyPressed(Qt::Key_X, Qt::NoModifier);
        rig.scheduler.advanceSeconds(0.1);
        QCOMPARE(session->cameraTracking(), ObjectCapture::CameraTracking::notAvailable);
    }

    void keysForATextFieldAreLeftToIt()
    {
        Rig rig;
        QQuickWindow window;
        QQuickItem field(window.contentItem());
        // These flags let a bare item stand in for a text field: it accepts text input and can
        // take the active focus.
        field.setFlag(QQuickItem::ItemAcceptsInputMethod);
        field.setFlag(QQuickItem::ItemIsFocusScope);
        window.installEventFilter(&rig.controls);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_F, Qt::NoModifier, QStringLiteral("f"));
        QCoreApplication::sendEvent(&window, &press);
        QVERIFY(rig.world->scene().isFlipped()); // nothing focused: the phone's key
        field.forceActiveFocus();
        QCOMPARE(window.activeFocusItem(), &field);
        QKeyEvent again(QEvent::KeyPress, Qt::Key_F, Qt::NoModifier, QStringLiteral("f"));
        QCoreApplication::sendEvent(&window, &again);
        // The first F made one flip. Had the second reached the phone as well, the count would be
        // 2.
        QCOMPARE(rig.world->scene().flips(), 1); // typed into the field
    }

    // The app's window with the phone in the user's hands: the keys are listed over the
    // capture screen, H hides them, and the keys reach the phone through the window.
    void keyGuideIsDrawnOverTheCaptureScreen()
    {
        TestServices services;
        auto world = std::make_shared<SimulatedWorld>(handHeld());
        SimulatedCaptureSessionFactory sessions(services.scheduler, world);
        ReconstructionSessionFactory reconstructions;
        GuidanceResources resources;
        ServiceSettings serviceSettings;
        CaptureApp app(CaptureApp::Services{services.logging, services.console, *services.settings, serviceSettings,
                                            services.documents, services.scheduler, *services.device, sessions,
                                            reconstructions, resources, ColorScheme::light, &services.credentials,
                                            &services.uuids},
                       CaptureApp::Model::owned);
        QQmlApplicationEngine engine;
        QList<QQmlError> warnings;
        // Connected before the app is shown, so that warnings raised while the QML loads are
        // collected too.
        connect(&engine, &QQmlEngine::warnings, this, [&](const QList<QQmlError> &w) { warnings << w; });
        QVERIFY(app.show(engine));
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        PhoneControls controls(*world, services.scheduler, PhoneControls::manualShotButtonOf(app.contentView()));
        window->installEventFilter(&controls);
        window->setProperty("phoneControls", QVariant::fromValue<QObject *>(&controls));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Events are processed after every tenth of a second, so that queued work is done before
        // the clock moves on.
        auto run = [&](double seconds) {
            for (double t = 0; t < seconds; t += 0.1) {
                services.scheduler.advanceSeconds(0.1);
                QCoreApplication::processEvents();
            }
        };
        // Find the object, start capturing, let the first pass's tutorial hand over.
        run(1.0);
        CaptureOverlayView *overlay = app.contentView().capturePrimaryView()->overlay();
        QVERIFY(overlay);
        overlay->captureButton()->tap();
        overlay->captureButton()->tap();
        run(4.5);
        ObjectCapture::Session *session = app.appModel().objectCaptureSession();
        QCOMPARE(session->state().kind, Kind::capturing);

        // Walking left round the object by the arrow key, through the window.
        const int before = session->numberOfShotsTaken();
        QTest::keyPress(window, Qt::Key_Left);
        run(3.0);
        QTest::keyRelease(window, Qt::Key_Left);
        QVERIFY(session->numberOfShotsTaken() > before);
        const int walked = session->numberOfShotsTaken();
        // The clock stands still between the two counts, so the walk cannot add a shot of its own
        // and the difference must be exactly one.
        QTest::keyClick(window, Qt::Key_Space);
        QCOMPARE(session->numberOfShotsTaken(), walked + 1);

        auto *keys = window->findChild<QQuickItem *>("phoneKeys");
        QVERIFY(keys && keys->isVisible());
        QStringList drawn;
        // A std::function, because the lambda has to call itself by name. It takes an item's text
        // before that of its children, and the comparison with keyLines() depends on this order.
        std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            if (item->isVisible() && item->property("text").isValid())
                drawn << item->property("text").toString();
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        collect(keys);
        QCOMPARE(drawn, controls.keyLines());
        QVERIFY(!ScreenHarness::captureWindow(window, "phone-keys").isNull());
        QTest::keyClick(window, Qt::Key_H);
        QVERIFY(!keys->isVisible());
        // Checked last to cover the whole run. On an empty list value(0) gives a default error, so
        // the message can be built even when there was no warning.
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.value(0).toString()));
    }
};

QTEST_MAIN(TstPhoneControls)
#include "tst_phone_controls.moc"
