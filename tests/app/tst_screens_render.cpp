// The root screen and the shared controls drawn in their states, written as PNGs to
// look at (build-screens/screenshots).
#include "CancelButton.h"
#include "CaptureApp.h"
#include "CapturePrimaryView.h"
#include "CreateButton.h"
#include "HelpPageView.h"
#include "ObjectCaptureView.h"
#include "PlayerView.h"
#include "ReconstructionSession.h"
#include "ScreenHarness.h"
#include "SimulatedCaptureSession.h"
#include "TestServices.h"

#include <QDir>
#include <QFile>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

// Draws the app's root screen and its shared controls in many states, saves the pictures and
// checks what can be measured in them, such as shares of a colour, single pixels and the places of
// items. Tests of the root screen build an App, which runs a whole CaptureApp on simulated capture
// sessions, while tests of single controls load a short piece of QML into a ScreenHarness. Two
// kinds of time are in play: run() and runUntil() advance the simulated clock, whereas video
// frames, window exposure and the model's work after a capture are waited for in real time. The
// window has to be shown before anything in it is tapped, searched or captured.
Q_IMPORT_QML_PLUGIN(Elomir_AppPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_GuidancePlugin)
Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)

using Kind = ObjectCapture::CaptureState::Kind;

namespace {
// How much of the image is close to `color`.
double share(const QImage &image, const QColor &color, int tolerance = 40)
{
    // Looks at every second pixel in both directions, about a quarter of them, to keep large
    // pictures quick. Each channel must differ by less than the tolerance: with the default of 40,
    // a green value of 122 accepts 83 to 161.
    int hits = 0;
    int total = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            const QColor c = image.pixelColor(x, y);
            ++total;
            if (std::abs(c.red() - color.red()) < tolerance && std::abs(c.green() - color.green()) < tolerance
                && std::abs(c.blue() - color.blue()) < tolerance)
                ++hits;
        }
    }
    // An image without pixels gives 0 instead of a division by zero.
    return total ? double(hits) / total : 0;
}

// The members are declared in the order they depend on each other. The app is built from those
// above it, and the engine comes last so that it is destroyed first, taking the QML down while the
// objects it shows still exist.
struct App {
    TestServices services;
    SimulatedCaptureSessionFactory sessions;
    ReconstructionSessionFactory reconstructions;
    // Starts out empty, so the app finds no guidance files unless a test copies them in, as
    // rootScreenCapturing does.
    QTemporaryDir resourceFolder;
    GuidanceResources resources{resourceFolder.path()};
    ServiceSettings serviceSettings;
    std::unique_ptr<CaptureApp> app;
    QQmlApplicationEngine engine;

    // Without a documents folder of its own a test gets the one in TestServices. The credentials
    // and uuids are passed together or both left null, which decides whether the app can offer the
    // result flow.
    explicit App(DeviceProfile profile, const DocumentsFolder *documents = nullptr, bool withResultFlow = false)
        : sessions(services.scheduler, profile)
    {
        serviceSettings.webHost = QStringLiteral("elomir.example");
        serviceSettings.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:9/"));
        app = std::make_unique<CaptureApp>(
            CaptureApp::Services{services.logging, services.console, *services.settings, serviceSettings,
                                 documents ? *documents : services.documents, services.scheduler, *services.device,
                                 sessions, reconstructions, resources, ColorScheme::light,
                                 withResultFlow ? &services.credentials : nullptr,
                                 withResultFlow ? &services.uuids : nullptr},
            CaptureApp::Model::owned);
    }

    // Returns null when the app cannot be shown and also when its window is not exposed in time,
    // so callers must check the result before they use the window.
    QQuickWindow *show()
    {
        if (!app->show(engine))
            return nullptr;
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
    }

    void run(double seconds)
    {
        // Thirty ticks stand for one second, so 0.5 gives 15 of them, and a fraction of a tick is
        // dropped. Events are processed after each tick to let the QML follow the session step by
        // step.
        for (int i = 0; i < int(seconds * 30); ++i) {
            services.scheduler.advance(SimulatedCaptureSession::tickInterval);
            QCoreApplication::processEvents();
        }
    }

    bool runUntil(const std::function<bool()> &done, double seconds)
    {
        // The condition is asked before each tick, so one that already holds costs no time, and
        // once more at the end, so one met by the last tick still counts. It may therefore be
        // called again after it has come true and should have no side effects. The limit is in
        // simulated time: 5 seconds are at most 150 ticks.
        for (int i = 0; i < int(seconds * 30) && !done(); ++i) {
            services.scheduler.advance(SimulatedCaptureSession::tickInterval);
            QCoreApplication::processEvents();
        }
        return done();
    }

    // Waits for the session to be ready, then starts detecting and capturing.
    bool startCapturing()
    {
        // Talks to the session directly instead of tapping the overlay's button, for tests that
        // only need a capture to be under way. False means that the session was not ready within
        // five simulated seconds.
        ObjectCapture::Session *session = app->appModel().objectCaptureSession();
        if (!runUntil([session] { return session->state().kind == Kind::ready; }, 5))
            return false;
        session->startDetecting();
        session->startCapturing();
        return true;
    }
};

// A phone that walks by itself, so advancing the clock is enough to collect shots. At 30 degrees a
// second it is round the object in 12 simulated seconds.
DeviceProfile walkingPhone()
{
    DeviceProfile profile;
    AutopilotSettings walk;
    walk.degreesPerSecond = 30.0;
    profile.autopilot = walk;
    profile.shotsPerPass = 30;
    return profile;
}
} // namespace

class ScreensRenderTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        installTestLocalization();
        ScreenHarness::failOnQmlWarnings();
    }
    void sharedControls_data();
    void sharedControls();
    void busyIndicatorAndGradient();
    void rootScreenCapturing();
    void rootScreenBusyWhileNoCaptureCanStart();
    void rootScreenVideoModeOnADeviceWithoutCapture();
    void rootScreenReconstructionSheetAndFailureAlert();
    void rootScreenHostsTheReconstructionScreen();
    void helpPagesShowTheirPictures();
    void stackedPlayerFrameShowsThroughItsMask();
};

// The row names also end up in the file names of the pictures, so two rows with the same name
// would write to the same file.
void ScreensRenderTest::sharedControls_data()
{
    QTest::addColumn<ColorScheme>("scheme");
    QTest::addColumn<bool>("tablet");
    QTest::newRow("light") << ColorScheme::light << false;
    QTest::newRow("dark") << ColorScheme::dark << false;
    QTest::newRow("tablet") << ColorScheme::light << true;
}

void ScreensRenderTest::sharedControls()
{
    QFETCH(ColorScheme, scheme);
    QFETCH(bool, tablet);
    TestServices services;
    DesktopDevice::Profile profile;
    profile.idiom = tablet ? Device::Idiom::Tablet : Device::Idiom::Phone;
    profile.opensUrlsExternally = false;
    DesktopDevice device(profile);
    ScreenEnvironment environment;
    environment.logging = &services.logging;
    environment.device = &device;
    environment.colorScheme = scheme;
    const QColor blue(0, 122, 255);
    // The first flag gives a button its filled plate and the second makes it busy. Prominent,
    // plain, busy and busyPlain are the four combinations of the two.
    CreateButton prominent({"Continue", Qt::white, blue, true, false, {}}, environment);
    CreateButton plain({"Try to flip object anyway", blue, blue, false, false, {}}, environment);
    CreateButton busy({"Finish", Qt::white, blue, true, true, {}}, environment);
    CreateButton busyPlain({"Finish", blue, blue, false, true, {}}, environment);
    CreateButton placeholder({QString(), blue, blue, false, false, {}}, environment);
    CancelButton cancel(environment, "Cancel");

    // Declared after the buttons and so destroyed before them. The QML receives plain pointers to
    // the buttons, which must stay valid as long as it is loaded.
    ScreenHarness harness;
    harness.engine().addImportPath("qrc:/");
    const bool dark = scheme == ColorScheme::dark;
    const QSize size = tablet ? QSize(820, 700) : QSize(390, 700);
    // The QML declares these properties as required, so each must be given a value here. A missing
    // or misspelt name makes loading fail, and the harness's error is then printed.
    QVERIFY2(harness.loadInline(R"(
import QtQuick
import Elomir.Controls
Rectangle {
    id: root
    required property bool dark
    required property CreateButton prominent
    required property CreateButton plain
    required property CreateButton busy
    required property CreateButton busyPlain
    required property CreateButton placeholder
    required property CancelButton cancel
    color: dark ? "black" : "white"
    Column {
        anchors.fill: parent
        spacing: 8
        CancelButtonForm { button: root.cancel }
        CreateButtonForm { width: root.width; button: root.prominent }
        CreateButtonForm { width: root.width; button: root.plain }
        CreateButtonForm { width: root.width; button: root.busy }
        CreateButtonForm { width: root.width; button: root.busyPlain }
        CreateButtonForm { width: root.width; button: root.placeholder }
        Rectangle {
            width: root.width; height: 120; color: "#556677"
            Row {
                anchors.centerIn: parent
                spacing: 20
                VisualEffectRoundedCorner { text: "Reset" }
                VisualEffectRoundedCorner { text: "Next" }
            }
        }
    }
}
)",
                                {{"dark", dark},
                                 {"prominent", QVariant::fromValue(&prominent)},
                                 {"plain", QVariant::fromValue(&plain)},
                                 {"busy", QVariant::fromValue(&busy)},
                                 {"busyPlain", QVariant::fromValue(&busyPlain)},
                                 {"placeholder", QVariant::fromValue(&placeholder)},
                                 {"cancel", QVariant::fromValue(&cancel)}},
                                size),
             qPrintable(harness.error()));
    const QImage shot = harness.capture(QStringLiteral("shared-controls-%1").arg(QTest::currentDataTag()));
    QVERIFY(!shot.isNull());
    // The prominent buttons draw their blue plates; on a tablet they stay within 380 points.
    QVERIFY(share(shot, blue) > 0.02);
    if (tablet) {
        const int row = 0;
        Q_UNUSED(row);
        int left = shot.width(), right = 0;
        // A row at 12 percent of the height, 84 points down in a picture of 700, where it is meant
        // to cross the first prominent button below the cancel button. The first and last blue
        // pixels on it give the width of the plate.
        const int y = int(shot.height() * 0.12);
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (std::abs(c.red() - blue.red()) < 30 && std::abs(c.blue() - blue.blue()) < 30) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        // The scan counts pixels while the limit is in points, hence the factor: at a ratio of 2
        // the plate may be 762 pixels wide. The one point above 380 allows for the edges.
        QVERIFY2(right - left <= 381 * shot.devicePixelRatio(), qPrintable(QString::number(right - left)));
    }
}

void ScreensRenderTest::busyIndicatorAndGradient()
{
    // Each scheme gets a harness of its own, so the second picture owes nothing to the first. The
    // spinner is kept in the upper half by its bottom margin, and the gradient lies on the grey
    // panel in the lower half.
    for (const bool dark : {false, true}) {
        ScreenHarness harness;
        harness.engine().addImportPath("qrc:/");
        QVERIFY2(harness.loadInline(R"(
import QtQuick
import Elomir.Controls
Rectangle {
    required property bool dark
    color: dark ? "black" : "white"
    Rectangle {
        anchors.fill: parent
        anchors.topMargin: parent.height / 2
        color: "#8899aa"
        GradientBackground { frameHeight: 120 }
    }
    CircularProgressView { dark: parent.dark; anchors.bottomMargin: parent.height / 2 }
}
)",
                                    {{"dark", dark}}),
                 qPrintable(harness.error()));
        const QImage shot = harness.capture(dark ? "busy-indicator-and-gradient-dark" : "busy-indicator-and-gradient-light");
        QVERIFY(!shot.isNull());
        // The gradient darkens the edges of the lower panel, not its middle.
        const QColor top = shot.pixelColor(shot.width() / 2, shot.height() / 2 + 2);
        const QColor middle = shot.pixelColor(shot.width() / 2, shot.height() * 3 / 4);
        const QColor bottom = shot.pixelColor(shot.width() / 2, shot.height() - 3);
        QVERIFY(top.lightness() < middle.lightness());
        QVERIFY(bottom.lightness() < middle.lightness());
    }
}

void ScreensRenderTest::rootScreenCapturing()
{
    // Follows one capture from ready through the help pages, detection, the tutorial and the
    // capturing itself to the review sheet. Each stage starts from the state the one before it
    // left, so the steps cannot be reordered.
    App a(walkingPhone());
    // The tutorial videos drawn by the build.
    const QString shipped = QDir(GuidanceResources::defaultFolder()).filePath("ScanPasses-iPhone-FixedHeight-1.mp4");
    // Copied before the window is shown, so that the video is in place by the time a screen looks
    // for it. QFile::copy fails when the source is missing, and the message then names the path.
    QVERIFY2(QFile::copy(shipped, QDir(a.resourceFolder.path()).filePath("ScanPasses-iPhone-FixedHeight-1.mp4")),
             qPrintable(shipped));
    QQuickWindow *window = a.show();
    QVERIFY(window);
    ContentView &root = a.app->contentView();
    // The view and its overlay may not exist during the first ticks, so both are tested for null
    // before the session's state is read.
    QVERIFY(a.runUntil([&] { return root.capturePrimaryView() && root.capturePrimaryView()->overlay()
                                    && a.app->appModel().objectCaptureSession()->state().kind == Kind::ready; },
                       5));
    a.run(0.5);
    ScreenHarness::captureWindow(window, "root-capture-ready");
    root.capturePrimaryView()->overlay()->helpButton()->tap();
    a.run(0.5);
    ScreenHarness::captureWindow(window, "root-help-pages");
    root.capturePrimaryView()->helpPageView()->close();
    a.run(0.5);
    QVERIFY(root.capturePrimaryView()->overlay());
    // Fetched again after the help pages have closed, rather than kept from before they opened,
    // since the view may have made a new overlay in between.
    CaptureOverlayView *overlay = root.capturePrimaryView()->overlay();
    ObjectCapture::Session *session = a.app->appModel().objectCaptureSession();
    auto *feed = ScreenHarness::findItem<ObjectCaptureView>(window, "cameraFeed");
    QVERIFY(feed);
    QCOMPARE(feed->guidance(), ObjectCaptureView::Guidance::CentreDot);
    overlay->captureButton()->tap();
    a.run(0.2);
    ScreenHarness::captureWindow(window, "root-capture-detecting");
    // Detection put the box around the object; the user narrows it by a handle, and only
    // what stays inside is captured as the object.
    QCOMPARE(feed->guidance(), ObjectCaptureView::Guidance::BoundingBox);
    // Kept from before the drag, to be compared with the box the user leaves behind.
    const ObjectCapture::BoundingBox found = session->boundingBox();
    QVERIFY(!found.isEmpty());
    const QList<QPointF> handles = feed->handlePositions();
    QCOMPARE(handles.size(), 4);
    const QPointF from = feed->mapToScene(handles[0]);
    // Handles 0 and 2 are taken as opposite corners, so the point halfway between them is the
    // middle of the box. The drag goes 40 percent of the way there: from (100, 100) with the
    // middle at (200, 200) it ends at (140, 140). Everything is mapped to the scene first because
    // the mouse events use the window's coordinates.
    const QPointF to = from + (feed->mapToScene((handles[0] + handles[2]) / 2) - from) * 0.4;
    QTest::mousePress(window, Qt::LeftButton, {}, from.toPoint());
    QTest::mouseMove(window, to.toPoint());
    QTest::mouseRelease(window, Qt::LeftButton, {}, to.toPoint());
    const ObjectCapture::BoundingBox narrowed = session->boundingBox();
    // Asks for a loss of more than a tenth, so that a drag which barely registered does not pass.
    QVERIFY(narrowed.halfExtent.x() < found.halfExtent.x() * 0.9f);
    ScreenHarness::captureWindow(window, "root-capture-detecting-narrowed");
    // The same button now starts the capture, as the session has gone from ready to detecting
    // since the first tap.
    overlay->captureButton()->tap();
    a.run(1.0);
    QVERIFY(root.capturePrimaryView()->overlay()->tutorialVideo());
    QTest::qWait(1500); // the video plays in real time
    ScreenHarness::captureWindow(window, "root-capture-tutorial");
    // The shipped video is white strokes on black: through its filter the black is clear
    // and the strokes are opaque white.
    auto *player = ScreenHarness::findItem<PlayerViewOutput>(window, "playerOutput");
    QVERIFY(player);
    // Frames arrive in real time, whatever the simulated clock does, so the first one is waited
    // for before its pixels are read.
    QVERIFY(QTest::qWaitFor([player] { return player->hasFrame(); }, 5000));
    const QImage frame = player->frame();
    // A point near the corner, where the video is plain black and the filter should leave nothing.
    QCOMPARE(qAlpha(frame.pixel(2, 2)), 0);
    int strokes = 0;
    for (int y = 0; y < frame.height(); y += 2)
        for (int x = 0; x < frame.width(); x += 2)
            strokes += qAlpha(frame.pixel(x, y)) > 200 && qRed(frame.pixel(x, y)) > 200 ? 1 : 0;
    QVERIFY(strokes > 20);
    a.run(4.0);
    // More than eight shots give the point cloud time to grow beyond the hundred points asked for
    // below.
    a.runUntil([&] { return a.app->appModel().objectCaptureSession()->numberOfShotsTaken() > 8; }, 20);
    const QImage capturing = ScreenHarness::captureWindow(window, "root-capture-capturing");
    QVERIFY(!capturing.isNull());
    QCOMPARE(feed->guidance(), ObjectCaptureView::Guidance::PointCloud);
    const QList<ObjectCapture::CloudPoint> points = session->capturedPoints();
    QVERIFY(points.size() > 100);
    // The box was read before the capture began, so a single point outside it would mean that the
    // narrowing had not been carried over.
    for (const ObjectCapture::CloudPoint &point : points)
        QVERIFY(narrowed.contains(point.position));
    root.capturePrimaryView()->overlay()->nextButton()->tap();
    a.run(0.5);
    ScreenHarness::captureWindow(window, "root-review-sheet");
    QVERIFY(root.capturePrimaryView()->showOnboardingView());
}

void ScreensRenderTest::rootScreenBusyWhileNoCaptureCanStart()
{
    // Without a documents folder no scan folder can be made: the model stays `ready`.
    DocumentsFolder none{QString()};
    App a(walkingPhone(), &none);
    QQuickWindow *window = a.show();
    QVERIFY(window);
    QCOMPARE(a.app->appModel().state(), ModelState::ready);
    QCOMPARE(a.app->contentView().screen(), ContentView::Screen::BusyIndicator);
    const QImage shot = ScreenHarness::captureWindow(window, "root-busy");
    // A dark spinner on a white screen.
    QVERIFY(share(shot, Qt::white) > 0.9);
    // Cut down to the middle, because the spinner is too small to show up in a share of the whole
    // screen. Of these 60 by 60 pixels 900 are sampled, and more than 27 must be dark. The wide
    // tolerance of 90 lets dark greys count as well.
    const QImage centre = shot.copy(QRect(shot.width() / 2 - 30, shot.height() / 2 - 30, 60, 60));
    QVERIFY(share(centre, Qt::black, 90) > 0.03);
}

void ScreensRenderTest::rootScreenVideoModeOnADeviceWithoutCapture()
{
    // Only the support flag differs from the phone of the other tests, so the change of screen is
    // due to it alone. The video screen is expected as soon as the window is up, with no tick of
    // the clock.
    DeviceProfile profile = walkingPhone();
    profile.isSupported = false;
    App a(profile);
    QQuickWindow *window = a.show();
    QVERIFY(window);
    QCOMPARE(a.app->contentView().screen(), ContentView::Screen::VideoCapture);
    ScreenHarness::captureWindow(window, "root-video-mode");
}

void ScreensRenderTest::rootScreenReconstructionSheetAndFailureAlert()
{
    App a(walkingPhone());
    QQuickWindow *window = a.show();
    QVERIFY(window);
    ContentView &root = a.app->contentView();
    AppDataModel &model = a.app->appModel();
    QVERIFY(a.startCapturing());
    a.run(1);
    model.objectCaptureSession()->finish();
    // The simulated clock stands still here. The model reaches this state through the event loop,
    // which the wait keeps running for up to 30 real seconds.
    QVERIFY(QTest::qWaitFor([&] { return model.state() == ModelState::reconstructing; }, 30000));
    QVERIFY(root.showReconstructionView());
    a.run(0.5);
    ScreenHarness::captureWindow(window, "root-reconstruction-sheet");
    // Set by hand to bring up the alert without needing a reconstruction that fails. The clock
    // then runs a little, so the picture shows the alert in place.
    model.setState(ModelState::failed);
    a.run(0.5);
    QVERIFY(root.showErrorAlert());
    ScreenHarness::captureWindow(window, "root-failure-alert");
}

void ScreensRenderTest::rootScreenHostsTheReconstructionScreen()
{
    // The last argument hands over the credentials and uuids, so that the sheet can hold the full
    // reconstruction screen.
    App a(walkingPhone(), nullptr, true);
    QQuickWindow *window = a.show();
    QVERIFY(window);
    ContentView &root = a.app->contentView();
    AppDataModel &model = a.app->appModel();
    QVERIFY(a.startCapturing());
    // Waits for a dozen shots, where the test before runs for just a second, so the reconstruction
    // has more pictures to start from.
    a.runUntil([&] { return model.objectCaptureSession()->numberOfShotsTaken() >= 12; }, 30);
    model.objectCaptureSession()->finish();
    QVERIFY(QTest::qWaitFor([&] { return model.state() == ModelState::reconstructing; }, 30000));
    QVERIFY(root.showReconstructionView());
    a.run(0.5);
    const QImage shot = ScreenHarness::captureWindow(window, "root-reconstruction-screen");
    QVERIFY(!shot.isNull());
    // Leaving the sheet cancels the reconstruction.
    model.setState(ModelState::restart);
    // Restart is only a passing state: the model is expected to go on by itself to a new capture.
    QVERIFY(QTest::qWaitFor([&] { return model.state() == ModelState::capturing; }, 30000));
}

void ScreensRenderTest::helpPagesShowTheirPictures()
{
    ScreenHarness::useAnimationClock(); // each page is looked at once its swipe has ended
    TestServices services;
    GuidanceResources shipped(GuidanceResources::defaultFolder());
    ScreenEnvironment environment;
    environment.logging = &services.logging;
    environment.device = services.device.get();
    environment.resources = &shipped;
    environment.serviceSettings.webHost = QStringLiteral("elomir.example");
    // The help page reads and writes this flag through the binding, which refers to the variable
    // itself, so it has to outlive the page.
    bool shown = true;
    HelpPageView help(environment, BoolBinding{[&shown] { return shown; }, [&shown](bool value) { shown = value; }});
    ScreenHarness harness;
    harness.engine().addImportPath("qrc:/");
    QVERIFY2(harness.loadInline("import QtQuick\nimport Elomir.Controls\nHelpPageViewForm { }\n",
                                {{"view", QVariant::fromValue(&help)}}),
             qPrintable(harness.error()));
    auto *pager = harness.rootObject()->findChild<QObject *>("helpPager");
    QVERIFY(pager);
    // Asked for with the same web host as the page under test, so the names searched for below
    // match those drawn.
    const QList<TutorialPage> pages = HelpPageView::pages(environment.serviceSettings.webHost);
    for (int i = 0; i < pages.size(); ++i) {
        pager->setProperty("currentIndex", i);
        const QImage shot = harness.capture("help-page-" + pages[i].imageName);
        // Every page has its picture, drawn half the page wide, and it is not blank.
        const auto picture = ScreenHarness::shown(harness.window(), pages[i].pageName, QAccessible::Graphic);
        QVERIFY2(picture, qPrintable(pages[i].imageName));
        QVERIFY(QRectF(0, 0, 390, 844).contains(picture->rect));
        // Half of what remains of the page's 390 points after 32 of margins: 179, give or take 2.
        QVERIFY(std::abs(picture->rect.width() - (390 - 32) / 2.0) < 2);
        QVERIFY(picture->rect.height() > 60);
        // Four points are trimmed from each side to keep the picture's border out of the sample.
        // The height check above ensures that something is left.
        const QImage drawn = shot.copy((picture->rect.toRect().adjusted(4, 4, -4, -4)));
        QVERIFY2(share(drawn, Qt::white, 12) < 0.7, qPrintable(pages[i].imageName));
        QVERIFY(ScreenHarness::shown(harness.window(), pages[i].pageName, QAccessible::Heading));
    }
    QVERIFY(ScreenHarness::shown(harness.window(), "Close", QAccessible::Button));
    // The loop leaves the pager on the last page, so this text also fixes the number of pages at
    // four and has to change with it.
    QVERIFY(ScreenHarness::shown(harness.window(), "Page 4 of 4"));
}

void ScreensRenderTest::stackedPlayerFrameShowsThroughItsMask()
{
    // The test hands in its own frame through showFrame() further down, so it does not depend on a
    // video being decoded.
    PlayerView view(QUrl::fromLocalFile("/stacked.mp4"), true, true, false, false);
    ScreenHarness harness;
    harness.engine().addImportPath("qrc:/");
    QVERIFY2(harness.loadInline(R"(
import QtQuick
import Elomir.Controls
Rectangle {
    required property PlayerItem item
    color: "#0000ff"
    PlayerViewOutput { objectName: "output"; anchors.fill: parent; item: parent.item }
}
)",
                                {{"item", QVariant::fromValue(view.currentItem())}}, QSize(400, 200)),
             qPrintable(harness.error()));
    // Above: the picture, red on the left and green on the right. Below: its mask, white
    // on the left and black on the right.
    QImage frame(400, 400, QImage::Format_RGB32);
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 400; ++x)
            frame.setPixel(x, y, y < 200 ? (x < 200 ? qRgb(255, 0, 0) : qRgb(0, 255, 0))
                                         : (x < 200 ? qRgb(255, 255, 255) : qRgb(0, 0, 0)));
    auto *output = harness.rootObject()->findChild<PlayerViewOutput *>("output");
    QVERIFY(output);
    output->showFrame(frame);
    const QImage shot = harness.capture("player-stacked-filter");
    // Positions are given in points while the picture is in pixels: at a ratio of 2, the point
    // (100, 100) is read at (200, 200). Both samples lie in the middle of their halves, well away
    // from the seam, where scaling could mix the colours.
    const qreal dpr = shot.devicePixelRatio();
    QCOMPARE(shot.pixelColor(QPoint(100, 100) * dpr), QColor(255, 0, 0)); // picture where the mask is white
    // The blue belongs to the rectangle behind the player. Green here would mean that the mask had
    // been ignored.
    QCOMPARE(shot.pixelColor(QPoint(300, 100) * dpr), QColor(0, 0, 255)); // background where it is black
}

QTEST_MAIN(ScreensRenderTest)
#include "tst_screens_render.moc"
