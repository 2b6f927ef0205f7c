// The capture screen and the review sheet as drawn: what a screen reader finds in the
// rendered scene (controls, texts, their order and turn), the session's guidance drawn
// into the feed, the blur behind the review sheet. Screenshots go to the screenshot folder.
#include "CapturePrimaryView.h"
#include "ObjectCaptureView.h"
#include "OnboardingView.h"
#include "ScreenFixture.h"
#include "ScreenHarness.h"
#include "SimulatedPhone.h"

#include <QMetaEnum>
#include <QQmlExtensionPlugin>
#include <QRegularExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

// Renders the capture screen and the review sheet in a test window and compares the picture with
// what the view objects report. A test scripts the fake session in a ScreenFixture, builds the
// view on it, then loads the QML form through a ScreenHarness, whose capture() returns the image.
// Positions come from ObjectCaptureView or from the harness's list of shown items, and the pixel
// helpers below look for drawing at those places. Fixture, view and harness are declared in that
// order, so the QML that holds a raw pointer to the view is destroyed first.
Q_IMPORT_QML_PLUGIN(Elomir_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_GuidancePlugin)

using Kind = ObjectCapture::CaptureState::Kind;
using Feedback = ObjectCapture::Feedback;
using Role = QAccessible::Role;

namespace {
// The name goes without its extension because ScreenFixture::addVideo() appends ".mp4".
const QString firstPassVideo = QStringLiteral("ScanPasses-iPhone-FixedHeight-1");
// Centre and half extents in metres: the box reaches from -0.08 to 0.08 in x and y and from 0 to
// 0.2 in z, so it stands on the plane z = 0.
const ObjectCapture::BoundingBox objectBox{QVector3D(0, 0, 0.1f), QVector3D(0.08f, 0.08f, 0.1f)};

// A grey checkerboard the guidance stands out on, and fine enough to show a blur.
QImage checkerFeed()
{
    // Squares are 4 pixels wide: x / 4 + y / 4 is even for pixel 0,0 (grey 50) and odd for pixel
    // 4,0 (grey 110). Both greys stay far below the 215 that nearlyWhite() asks for, so the
    // background cannot pass for guidance.
    QImage frame(320, 240, QImage::Format_RGB32);
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            frame.setPixel(x, y, ((x / 4 + y / 4) % 2) ? qRgb(110, 110, 110) : qRgb(50, 50, 50));
    return frame;
}

// The scripted session's camera, 60 cm from the object and looking at it from above.
void scriptFeed(FakeCaptureSession &session)
{
    session.feedFrame = checkerFeed();
    // The camera stands about 61 cm to the side of the target and 25 cm above it. The target is
    // the centre of objectBox, so the box lands in the middle of the frame.
    const PhonePose pose = PhonePose::lookingAt(QVector3D(0.6f, 0.1f, 0.35f), QVector3D(0, 0, 0.1f));
    // These numbers belong to the 320 by 240 picture of checkerFeed(), with 160,120 as its middle.
    // Change the frame size and they have to change too, or guidance is projected to the wrong
    // place.
    CameraIntrinsics k{320, 240, 280, 280, 160, 120};
    session.feedGeometry = ObjectCapture::FeedGeometry{k, pose.worldFromCamera().inverted()};
    // A step of 0.157 radians gives about 40 points a turn, on a radius of 7 cm that stays inside
    // the 8 cm box. Height climbs 0.5 mm a point and starts again at i = 200, so the 400 points
    // form two nearly coinciding spirals just under 10 cm high.
    for (int i = 0; i < 400; ++i) {
        const float a = float(i) * 0.157f;
        session.points << ObjectCapture::CloudPoint{QVector3D(0.07f * std::cos(a), 0.07f * std::sin(a), 0.0005f * float(i % 200)),
                                                    qRgb(200, 150, 90)};
    }
}

// Something white drawn at `at` (within a pixel: lines and dots are antialiased).
bool nearlyWhite(const QImage &shot, QPointF at)
{
    // Scene positions are in logical pixels while the image is in device pixels, so a point at
    // 100,50 is looked up at 200,100 when the ratio is 2.
    const QPoint centre = (at * shot.devicePixelRatio()).toPoint();
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const QPoint p = centre + QPoint(dx, dy);
            // Neighbours beyond the picture are skipped, so a position well outside it gives false
            // rather than an invalid pixel read.
            if (!shot.rect().contains(p))
                continue;
            const QColor c = shot.pixelColor(p);
            if (c.red() > 215 && c.green() > 215 && c.blue() > 215)
                return true;
        }
    return false;
}

// Sum of differences between horizontal neighbours: high for sharp checkers, low when blurred.
double sharpness(const QImage &shot, const QRect &area)
{
    // The area is in image pixels and must lie inside the picture. The inner loop stops before the
    // last column because it reads x + 1. Dividing by width and height makes the result an average
    // per pixel, so only values for equal areas are compared in the tests.
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x < area.right(); ++x)
            sum += std::abs(qGray(shot.pixel(x + 1, y)) - qGray(shot.pixel(x, y)));
    return sum / area.width() / area.height();
}

// The capture screen on the fixture's session, rendered in a phone-sized window.
bool showCaptureScreen(ScreenFixture &f, std::unique_ptr<CapturePrimaryView> &view, ScreenHarness &harness,
                       bool appear = true, QSize size = QSize(390, 844))
{
    // The caller keeps ownership through `view`, as the form receives only a raw pointer. With
    // `appear` false the screen is loaded without telling the view it is visible, which lets a
    // test photograph the moment before the camera shows.
    view = std::make_unique<CapturePrimaryView>(f.environment, f.session());
    if (appear)
        view->appear();
    harness.engine().addImportPath(QStringLiteral("qrc:/"));
    return harness.loadInline("import QtQuick\nimport Elomir.Guidance\nCapturePrimaryViewForm { }\n",
                              {{QStringLiteral("view"), QVariant::fromValue(view.get())}}, size);
}

// Found by its QML objectName; the result is null if the form has no such item, so check it where
// that could happen.
ObjectCaptureView *feedOf(const ScreenHarness &harness)
{
    return harness.rootObject()->findChild<ObjectCaptureView *>(QStringLiteral("cameraFeed"));
}

// Where pixels near `color` lie inside `area`: their count and mean position.
struct Blot {
    // Zero means no pixel matched; `centre` then stays at 0,0 and says nothing about a position.
    int count = 0;
    QPointF centre;
};
Blot blotOf(const QImage &shot, QColor color, const QRect &area, int tolerance = 40)
{
    // A pixel matches when its three channel differences add up to less than the tolerance.
    // Against 220,30,30 a pixel of 210,40,40 differs by 30 and counts, while 200,50,30 differs by
    // 40 and does not.
    Blot blot;
    QPointF sum;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) + std::abs(c.blue() - color.blue())
                < tolerance) {
                ++blot.count;
                sum += QPointF(x, y);
            }
        }
    if (blot.count)
        blot.centre = sum / blot.count;
    return blot;
}

// The box around everything drawn on the sheet's white inside `area`.
QRect drawnBox(const QImage &shot, const QRect &area)
{
    // The box starts null, and uniting a null rectangle with a pixel gives just that pixel, so no
    // first-hit case is needed. If nothing is darker than grey 235 the result stays null. Yellow
    // 240,200,20 has a grey value of 185 and therefore counts as drawn.
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(shot.pixel(x, y)) < 235)
                box |= QRect(x, y, 1, 1);
    return box;
}

// An upright object away from the frame's origin: a column 20 cm tall, red at its base,
// green at its top, grey between, with a blue mark on its +x side at mid height.
QList<ObjectCapture::CloudPoint> uprightColumn()
{
    QList<ObjectCapture::CloudPoint> points;
    // Standing off the origin makes the framing test meaningful: a view that centred on the origin
    // instead of on the cloud would draw this column out of the middle.
    const QVector3D base(0.4f, -0.3f, 0.0f);
    // Forty-one rings 5 mm apart, each with 36 points 10 degrees apart. Ring 20 is at 0.2 * 20 /
    // 40 = 0.1 m and grey; ring 0 is red and ring 40 green.
    for (int level = 0; level <= 40; ++level) {
        const float z = 0.2f * float(level) / 40;
        const QRgb colour = z < 0.03f ? qRgb(220, 30, 30) : z > 0.17f ? qRgb(30, 180, 30) : qRgb(120, 120, 120);
        for (int k = 0; k < 36; ++k) {
            const float a = float(k) * float(M_PI) / 18;
            points << ObjectCapture::CloudPoint{base + QVector3D(0.05f * std::cos(a), 0.05f * std::sin(a), z), colour};
        }
    }
    // The blue mark is a patch 1 cm outside the column's 5 cm radius. k % 6 spreads it over 1 mm
    // in x, and the integer division k / 6 gives ten rows from -10 mm to 8 mm in y. Being on one
    // side only, it tells which way the cloud faces.
    for (int k = 0; k < 60; ++k)
        points << ObjectCapture::CloudPoint{base + QVector3D(0.06f + 0.0002f * float(k % 6), 0.002f * float(k / 6 - 5), 0.1f),
                                            qRgb(30, 60, 230)};
    return points;
}

QStringList names(const QList<ShownItem> &items)
{
    QStringList out;
    for (const ShownItem &item : items)
        out << item.name;
    return out;
}
} // namespace

// The tests share no state: each builds its own fixture, view or sheet, and harness as locals, so
// one can be run alone or moved without affecting the others.
class CaptureDrawingTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test. The tests find controls by their English
    // texts, so the localization has to be installed before a view is built.
    void initTestCase()
    {
        installTestLocalization();
        ScreenHarness::failOnQmlWarnings();
        ScreenHarness::useAnimationClock();
    }

    // Qt Test pairs a slot ending in _data with the test of the same name and runs the test once
    // per row. Renaming one of the two breaks the pairing.
    void captureScreenByState_data();
    void captureScreenByState();
    void draggingAHandleResizesTheBox();
    void feedFadesInAndBlursBehindTheReviewSheet();
    void counterAndFeedbackTurnWithTheDevice_data();
    void counterAndFeedbackTurnWithTheDevice();
    void reviewSheetLayout_data();
    void reviewSheetLayout();
    void reviewPointCloudUprightFramedLiveAndTurning();
    void reviewSheetInShortWindows_data();
    void reviewSheetInShortWindows();
};

// What each state of the session draws. `guidance` is the feed's own drawing.
void CaptureDrawingTest::captureScreenByState_data()
{
    // The enums travel as int, and captureScreenByState() compares them as int or casts them back.
    // Values in a row follow the order of these columns, and the names and types must match the
    // QFETCH lines.
    QTest::addColumn<int>("sessionState");
    QTest::addColumn<bool>("tutorialDue");
    QTest::addColumn<ObjectCapture::FeedbackSet>("feedback");
    QTest::addColumn<int>("guidance");
    QTest::addColumn<QStringList>("shown"); // "role:name"
    QTest::addColumn<QStringList>("absent");
    using G = ObjectCaptureView::Guidance;
    // The part before the colon is the key of a QAccessible::Role value, since the test builds its
    // list of found items the same way. A role spelled differently here would never match.
    const QString reset = "Button:Reset", next = "Button:Next", help = "Button:Help", shot = "Button:Take Photo";
    const QString title = "Heading:Elomir Object Capture";
    const QString dotText = "StaticText:Move close and center the dot on your object, then tap Continue.";
    const QString boxText = "StaticText:Move around to ensure that the whole object is inside the box. Drag handles to manually resize.";
    QTest::newRow("ready") << int(Kind::ready) << false << ObjectCapture::FeedbackSet{} << int(G::CentreDot)
                           << QStringList{reset, title, dotText, "Button:Continue", help}
                           << QStringList{next, shot, "Button:Start Capture", boxText};
    QTest::newRow("detecting") << int(Kind::detecting) << false << ObjectCapture::FeedbackSet{} << int(G::BoundingBox)
                               << QStringList{reset, title, boxText, "Button:Start Capture", help}
                               << QStringList{next, shot, dotText};
    // Too-far feedback is pushed although "Move Closer" is listed as absent: while the tutorial is
    // up, neither feedback nor the usual buttons may show.
    QTest::newRow("first pass tutorial")
        << int(Kind::capturing) << true << ObjectCapture::FeedbackSet{Feedback::objectTooFar} << int(G::PointCloud)
        << QStringList{"StaticText:Move slowly around your object."}
        << QStringList{reset, next, shot, help, "StaticText:Move Closer", title};
    QTest::newRow("capturing") << int(Kind::capturing) << false << ObjectCapture::FeedbackSet{} << int(G::PointCloud)
                               << QStringList{reset, next, shot, "StaticText:Images taken: 12/250"}
                               << QStringList{help, title, "Button:Start Capture", "Button:Continue"};
    // Entries are compared whole, so the plain counter can be listed as absent while a longer text
    // beginning with the same words is expected.
    QTest::newRow("capturing too far, over-capturing")
        << int(Kind::capturing) << false << ObjectCapture::FeedbackSet{Feedback::objectTooFar, Feedback::overCapturing}
        << int(G::PointCloud)
        << QStringList{reset, next, shot, "StaticText:Move Closer",
                       "StaticText:Images taken: 12/250, More images than needed"}
        << QStringList{help, "StaticText:Images taken: 12/250"};
}

void CaptureDrawingTest::captureScreenByState()
{
    QFETCH(int, sessionState);
    QFETCH(bool, tutorialDue);
    QFETCH(ObjectCapture::FeedbackSet, feedback);
    QFETCH(int, guidance);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, absent);
    ScreenFixture f;
    // The resource is in place before the view is built, so a tutorial that looks for it finds it.
    // Its bytes are just the word "video", not a playable clip.
    f.addVideo(firstPassVideo);
    FakeCaptureSession *session = f.session();
    scriptFeed(*session);
    session->box = objectBox;
    // The 12 in the expected counter texts comes from here.
    session->shots = 12;
    // The session is walked through its states in order, ready, detecting, capturing, and stops at
    // the one the row names.
    session->pushState({Kind::ready, {}});
    if (sessionState != int(Kind::ready))
        session->startDetecting();
    if (sessionState == int(Kind::capturing)) {
        session->startCapturing();
        // Moving the orbit state on by hand takes the screen past the tutorial; the row that wants
        // the tutorial leaves the model as it is.
        if (!tutorialDue)
            f.model->setOrbitState(OrbitState::capturing);
    }
    session->pushFeedback(feedback);
    pump();

    std::unique_ptr<CapturePrimaryView> view;
    ScreenHarness harness;
    QVERIFY2(showCaptureScreen(f, view, harness), qPrintable(harness.error()));
    f.services.scheduler.advanceSeconds(0.5); // the tutorial's caption fades in; it hands over only at 4 s
    // Runs of spaces and commas in the row's name become one hyphen, so "capturing too far,
    // over-capturing" is saved as capture-screen-capturing-too-far-over-capturing.
    const QImage shot = harness.capture(QStringLiteral("capture-screen-%1")
                                            .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[ ,]+"), "-")));

    QStringList found;
    for (const ShownItem &item : ScreenHarness::shownItems(harness.window()))
        found << QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(item.role)) + ":" + item.name;
    for (const QString &expected : shown)
        QVERIFY2(found.contains(expected), qPrintable(expected + " not in " + found.join(" | ")));
    for (const QString &unexpected : absent)
        QVERIFY2(!found.contains(unexpected), qPrintable(unexpected + " shown"));

    // The session's guidance is drawn where the feed says it is.
    ObjectCaptureView *feed = feedOf(harness);
    QVERIFY(feed);
    QCOMPARE(int(feed->guidance()), guidance);
    switch (ObjectCaptureView::Guidance(guidance)) {
    case ObjectCaptureView::Guidance::CentreDot:
        QVERIFY(nearlyWhite(shot, feed->mapToScene(feed->centreDotPosition())));
        break;
    case ObjectCaptureView::Guidance::BoundingBox: {
        // QCOMPARE leaves the test when there are not exactly four handles, which keeps the
        // indexing below in range. There (i + 1) % 4 wraps round, so the last edge joins handle 3
        // to handle 0.
        const QList<QPointF> handles = feed->handlePositions();
        QCOMPARE(handles.size(), 4);
        for (const QPointF &handle : handles)
            QVERIFY2(nearlyWhite(shot, feed->mapToScene(handle)), qPrintable(QString("handle at %1,%2").arg(handle.x()).arg(handle.y())));
        // The box's edges: the middle of each top edge.
        for (int i = 0; i < 4; ++i)
            QVERIFY(nearlyWhite(shot, feed->mapToScene((handles[i] + handles[(i + 1) % 4]) / 2)));
        break;
    }
    case ObjectCaptureView::Guidance::PointCloud: {
        const QList<QPointF> points = feed->pointPositions();
        QCOMPARE(points.size(), session->points.size());
        // Of the 400 scripted points more than 400 * 8 / 10 = 320 must be found white. The
        // remainder leaves room for points that are covered by controls or fall outside the
        // picture.
        int white = 0;
        for (const QPointF &p : points)
            white += nearlyWhite(shot, feed->mapToScene(p)) ? 1 : 0;
        // Under the tutorial's dimming the points are greyed; otherwise they show white.
        QVERIFY2(tutorialDue || white > points.size() * 8 / 10, qPrintable(QString::number(white)));
        break;
    }
    case ObjectCaptureView::Guidance::None:
        break;
    }

    // The bottom row sits on one line along its bottom edge.
    const auto capture = ScreenHarness::shown(harness.window(), view->overlay() && view->overlay()->showsCaptureButton()
                                                                   ? view->overlay()->captureButton()->label()
                                                                   : QString(),
                                              Role::Button);
    // Only the ready and detecting rows show Help together with a capture button, so the alignment
    // is checked there and skipped elsewhere. The capture label must end 50 above the Help
    // button's bottom edge, give or take 2: a label ending at 740 goes with a button ending at
    // about 790.
    const auto helpButton = ScreenHarness::shown(harness.window(), "Help", Role::Button);
    if (capture && helpButton)
        QVERIFY(std::abs(capture->rect.bottom() + 50 - helpButton->rect.bottom()) < 2);
}

void CaptureDrawingTest::draggingAHandleResizesTheBox()
{
    ScreenFixture f;
    FakeCaptureSession *session = f.session();
    scriptFeed(*session);
    session->pushState({Kind::ready, {}});
    session->startDetecting();
    // Set after detection has started and before the view exists, so the drags below begin from
    // known extents.
    session->box = objectBox;
    pump();
    std::unique_ptr<CapturePrimaryView> view;
    ScreenHarness harness;
    QVERIFY2(showCaptureScreen(f, view, harness), qPrintable(harness.error()));
    ObjectCaptureView *feed = feedOf(harness);
    harness.capture(QStringLiteral("capture-screen-box-before-drag"));

    // Pressing next to the box moves nothing.
    const QPointF away = feed->mapToScene(QPointF(30, 420));
    QTest::mousePress(harness.window(), Qt::LeftButton, {}, away.toPoint());
    QTest::mouseMove(harness.window(), (away + QPointF(40, 0)).toPoint());
    QTest::mouseRelease(harness.window(), Qt::LeftButton, {}, (away + QPointF(40, 0)).toPoint());
    QCOMPARE(session->box, objectBox);

    // A handle dragged away from the box's centre widens it; back towards it narrows it.
    const QPointF handle = feed->mapToScene(feed->handlePositions().at(0));
    // Handles 0 and 2 are opposite corners of the box's top, so their midpoint serves as its
    // centre on screen. Going a quarter further out moves a handle 100 pixels from the centre to
    // 125.
    const QPointF centre = (feed->mapToScene(feed->handlePositions().at(0)) + feed->mapToScene(feed->handlePositions().at(2))) / 2;
    const QPointF outward = handle + (handle - centre) * 0.25;
    QTest::mousePress(harness.window(), Qt::LeftButton, {}, handle.toPoint());
    QTest::mouseMove(harness.window(), ((handle + outward) / 2).toPoint());
    QTest::mouseMove(harness.window(), outward.toPoint());
    QTest::mouseRelease(harness.window(), Qt::LeftButton, {}, outward.toPoint());
    // Both half extents must grow past 0.08 * 1.2 = 0.096 from dragging the one corner, while
    // centre and height stay as they were.
    QVERIFY(session->box.halfExtent.x() > objectBox.halfExtent.x() * 1.2f);
    QVERIFY(session->box.halfExtent.y() > objectBox.halfExtent.y() * 1.2f);
    QCOMPARE(session->box.centre, objectBox.centre);
    QCOMPARE(session->box.halfExtent.z(), objectBox.halfExtent.z());
    const QImage widened = harness.capture(QStringLiteral("capture-screen-box-widened"));
    // Widening can push a handle beyond the feed's edge. Such a handle is not in the picture, so
    // looking for white there would fail.
    for (const QPointF &p : feed->handlePositions()) {
        if (feed->boundingRect().contains(p))
            QVERIFY(nearlyWhite(widened, feed->mapToScene(p)));
    }

    // The handle has moved with the first drag, so its position is read again; a press at the old
    // place could miss it. Ending at 0.3 of the distance takes a handle 125 pixels out to about
    // 38, well inside where it began, so the box must end up narrower than at the start.
    const QPointF grown = feed->mapToScene(feed->handlePositions().at(0));
    const QPointF inward = centre + (grown - centre) * 0.3;
    QTest::mousePress(harness.window(), Qt::LeftButton, {}, grown.toPoint());
    QTest::mouseMove(harness.window(), inward.toPoint());
    QTest::mouseRelease(harness.window(), Qt::LeftButton, {}, inward.toPoint());
    QVERIFY(session->box.halfExtent.x() < objectBox.halfExtent.x());

    // Once capturing the box is the session's; the handles are gone.
    session->startCapturing();
    pump();
    QVERIFY(feed->guidance() != ObjectCaptureView::Guidance::BoundingBox);
}

void CaptureDrawingTest::feedFadesInAndBlursBehindTheReviewSheet()
{
    ScreenFixture f;
    FakeCaptureSession *session = f.session();
    scriptFeed(*session);
    f.captureUntilCapturing();
    f.model->setOrbitState(OrbitState::capturing);
    session->shots = 12;
    std::unique_ptr<CapturePrimaryView> view;
    ScreenHarness harness;
    // The last argument holds back appear(), so the first picture shows the screen without its
    // camera item.
    QVERIFY2(showCaptureScreen(f, view, harness, false), qPrintable(harness.error()));
    harness.capture(QStringLiteral("capture-screen-before-camera"));
    QVERIFY(!ScreenHarness::shown(harness.window(), "Camera", Role::Graphic));

    view->appear();
    const QImage sharp = harness.capture(QStringLiteral("capture-screen-camera"));
    const auto camera = ScreenHarness::shown(harness.window(), "Camera", Role::Graphic);
    QVERIFY(camera);
    QCOMPARE(camera->opacity, 1.0);
    const QRect strip(20, 10, 350, 24); // above where the review sheet will lie
    // The sharp picture sets the scale for the later checks: a blurred strip must score under a
    // quarter of it, and a sharp one over 0.8 of it.
    const double before = sharpness(sharp, strip);

    ObjectCaptureView *feed = feedOf(harness);
    QCOMPARE(feed->blurCount(), 0);
    view->overlay()->nextButton()->tap();
    const QImage blurred = harness.capture(QStringLiteral("capture-screen-review-sheet"));
    QCOMPARE(feed->blurRadius(), 45.0);
    QVERIFY2(sharpness(blurred, strip) < before / 4, qPrintable(QString("%1 -> %2").arg(before).arg(sharpness(blurred, strip))));
    QCOMPARE(feed->blurCount(), 1);
    // The overlay is gone and the sheet is up.
    QVERIFY(!ScreenHarness::shown(harness.window(), "Next", Role::Button));
    QVERIFY(ScreenHarness::shown(harness.window(), "Cancel", Role::Button));

    // The feed goes on (here: a white picture) while the sheet is up; the blur is not
    // redone per frame and shows the frame it was made from.
    session->feedFrame.fill(Qt::white);
    // The frame is a plain field, so the test emits the change signal itself. Five new frames must
    // leave the count at 1, and the strip may differ from the first blurred picture by less than 8
    // grey levels even though the feed is now white.
    for (int frame = 0; frame < 5; ++frame) {
        emit session->cameraFeedFrameChanged();
        harness.capture(QStringLiteral("capture-screen-review-sheet-later"));
    }
    QCOMPARE(feed->blurCount(), 1);
    const QImage later = harness.capture(QStringLiteral("capture-screen-review-sheet-later"));
    QVERIFY(std::abs(qGray(later.pixel(strip.center())) - qGray(blurred.pixel(strip.center()))) < 8);

    // Closing the sheet must bring back the live feed, not the picture the blur was made from,
    // hence the check for a clearly brighter strip.
    view->dismissOnboardingView();
    const QImage again = harness.capture(QStringLiteral("capture-screen-after-review-sheet"));
    QCOMPARE(feed->blurRadius(), 0.0);
    QVERIFY(qGray(again.pixel(strip.center())) > qGray(blurred.pixel(strip.center())) + 40); // the live white feed
    QVERIFY(ScreenHarness::shown(harness.window(), "Next", Role::Button));
    // Opened again, the frame then at hand is blurred, once.
    session->feedFrame = checkerFeed();
    emit session->cameraFeedFrameChanged();
    QVERIFY(sharpness(harness.capture(QStringLiteral("capture-screen-sharp-again")), strip) > before * 0.8);
    view->overlay()->nextButton()->tap();
    QVERIFY(sharpness(harness.capture(QStringLiteral("capture-screen-review-sheet-again")), strip) < before / 4);
    // One blur for each time the sheet was opened.
    QCOMPARE(feed->blurCount(), 2);
}

void CaptureDrawingTest::counterAndFeedbackTurnWithTheDevice_data()
{
    QTest::addColumn<Device::Orientation>("orientation");
    QTest::addColumn<double>("degrees");
    QTest::newRow("landscape left") << Device::Orientation::LandscapeLeft << 90.0;
    QTest::newRow("landscape right") << Device::Orientation::LandscapeRight << -90.0;
    QTest::newRow("upside down") << Device::Orientation::PortraitUpsideDown << 180.0;
    // The test turns the device to landscape left before each row's orientation, so this row
    // checks that the quarter turn is undone.
    QTest::newRow("face up") << Device::Orientation::FaceUp << 0.0;
}

void CaptureDrawingTest::counterAndFeedbackTurnWithTheDevice()
{
    QFETCH(Device::Orientation, orientation);
    QFETCH(double, degrees);
    ScreenFixture f;
    scriptFeed(*f.session());
    f.captureUntilCapturing();
    f.model->setOrbitState(OrbitState::capturing);
    f.session()->shots = 12;
    f.session()->pushFeedback({Feedback::movingTooFast});
    pump();
    std::unique_ptr<CapturePrimaryView> view;
    ScreenHarness harness;
    QVERIFY2(showCaptureScreen(f, view, harness), qPrintable(harness.error()));
    // Starting from a turned device makes the row's orientation a change from a known position
    // rather than from upright.
    f.services.device->setOrientation(Device::Orientation::LandscapeLeft);
    harness.capture(QStringLiteral("capture-screen-turning"));
    f.services.device->setOrientation(orientation);
    harness.capture(QStringLiteral("capture-screen-turned-%1").arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-')));
    const auto counter = ScreenHarness::shown(harness.window(), "Images taken: 12/250", Role::StaticText);
    const auto feedback = ScreenHarness::shown(harness.window(), "Move slower", Role::StaticText);
    QVERIFY(counter && feedback);
    // Adding 360 and taking the remainder makes equal turns compare equal: -90 and 270 both become
    // 270.
    QCOMPARE(std::fmod(counter->rotation + 360, 360.0), std::fmod(degrees + 360, 360.0));
    QCOMPARE(std::fmod(feedback->rotation + 360, 360.0), std::fmod(degrees + 360, 360.0));
    // Nothing else turns.
    QCOMPARE(ScreenHarness::shown(harness.window(), "Next", Role::Button)->rotation, 0.0);
}

void CaptureDrawingTest::reviewSheetLayout_data()
{
    QTest::addColumn<QStringList>("taps"); // from the end of the first pass
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("shrinks");
    QTest::addColumn<int>("width");
    QTest::newRow("short title") << QStringList{} << "First segment complete." << false << 390;
    QTest::newRow("three lines") << QStringList{"Continue", "Try to flip object anyway"}
                                 << "Beta Feature: Flip object on its side and capture again." << false << 390;
    // The same title as in the row above, in a window 300 wide instead of 390: there it fits at
    // full size, here it must shrink.
    QTest::newRow("long title") << QStringList{"Continue", "Try to flip object anyway"}
                                << "Beta Feature: Flip object on its side and capture again." << true << 300;
}

void CaptureDrawingTest::reviewSheetLayout()
{
    QFETCH(QStringList, taps);
    QFETCH(QString, title);
    QFETCH(bool, shrinks);
    QFETCH(int, width);
    ScreenFixture f;
    scriptFeed(*f.session());
    f.captureUntilCapturing();
    f.session()->setShots(30, true);
    OnboardingView sheet(f.environment, OnboardingState::firstSegmentComplete);
    // The taps drive the sheet's own state machine from the first segment onwards. Each button is
    // looked up after the previous tap, and a label that the current state does not offer ends the
    // test with that label as the message.
    for (const QString &label : taps) {
        QVERIFY2(sheet.buttonView()->button(label), qPrintable(label));
        sheet.buttonView()->button(label)->tap();
    }
    // Read after the taps, because the explanation expected further down depends on the state they
    // lead to.
    const OnboardingState state = sheet.stateMachine()->currentState();
    ScreenHarness harness;
    harness.engine().addImportPath(QStringLiteral("qrc:/"));
    QVERIFY2(harness.loadInline("import QtQuick\nimport Elomir.Guidance\nOnboardingViewForm { }\n",
                                {{QStringLiteral("view"), QVariant::fromValue(&sheet)}}, QSize(width, 804)),
             qPrintable(harness.error()));
    harness.capture(QStringLiteral("review-sheet-%1").arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-')));

    const auto heading = ScreenHarness::shown(harness.window(), title, Role::Heading);
    QVERIFY2(heading, qPrintable(names(ScreenHarness::shownItems(harness.window())).join(" | ")));
    // Never cut: at most three lines, shrinking (down to half size) when it needs more.
    QCOMPARE(heading->item->property("truncated").toBool(), false);
    QVERIFY(heading->item->property("lineCount").toInt() <= 3);
    const int pixelSize = heading->item->property("font").value<QFont>().pixelSize();
    QCOMPARE(pixelSize < OnboardingTutorialView::titlePixelSize, shrinks);
    QVERIFY(pixelSize >= OnboardingTutorialView::titlePixelSize / 2);

    // Top to bottom: title, explanation, Cancel at the leading side, then the column in order.
    const auto explanation = ScreenHarness::shown(harness.window(), OnboardingTutorialView::detailTextFor(state),
                                                  Role::StaticText);
    const auto cancel = ScreenHarness::shown(harness.window(), "Cancel", Role::Button);
    QVERIFY(explanation && cancel);
    QVERIFY(heading->rect.bottom() <= explanation->rect.top());
    QVERIFY(explanation->rect.bottom() <= cancel->rect.top());
    QVERIFY(cancel->rect.left() < 5);
    // Carries the lowest edge so far, starting at Cancel. If Cancel ends at 500, the first button
    // must start at 500 or lower, and its own bottom edge becomes the limit for the next.
    qreal previous = cancel->rect.bottom();
    QStringList order;
    for (CreateButton *button : sheet.buttonView()->buttons()) {
        // Buttons without a label are passed over, since there is no text to look them up by.
        if (button->buttonLabel().isEmpty())
            continue;
        const auto drawn = ScreenHarness::shown(harness.window(), button->buttonLabel(), Role::Button);
        QVERIFY2(drawn, qPrintable(button->buttonLabel()));
        QVERIFY(drawn->rect.top() >= previous);
        previous = drawn->rect.bottom();
        order << button->buttonLabel();
    }
    // Without this the loop could pass by having found no labelled button at all.
    QVERIFY(!order.isEmpty());
    // The buttons sit at the foot of the sheet.
    QVERIFY(previous > 804 - 120);
}

void CaptureDrawingTest::reviewPointCloudUprightFramedLiveAndTurning()
{
    ScreenFixture f;
    f.captureUntilCapturing();
    // Points are assigned before setShots() here and again when the cloud grows, so whatever
    // setShots() sets off already sees the new points.
    f.session()->points = uprightColumn();
    f.session()->setShots(30, true);
    OnboardingView sheet(f.environment, OnboardingState::firstSegmentComplete);
    QVERIFY(!sheet.tutorialView()->showsVideo());
    ScreenHarness harness;
    harness.engine().addImportPath(QStringLiteral("qrc:/"));
    QVERIFY2(harness.loadInline("import QtQuick\nimport Elomir.Guidance\nOnboardingViewForm { }\n",
                                {{QStringLiteral("view"), QVariant::fromValue(&sheet)}}, QSize(390, 804)),
             qPrintable(harness.error()));
    QQuickItem *cloud = ScreenHarness::findItemNamed(harness.window(), "reviewPointCloud");
    QVERIFY(cloud);
    // The same rectangle is used for all the later pictures, as scene coordinates and as image
    // pixels alike, so the item has to keep its place on the sheet.
    const QRect area = cloud->mapRectToScene(cloud->boundingRect()).toAlignedRect();
    QVERIFY(area.height() > 200);
    const QImage shot = harness.capture(QStringLiteral("review-sheet-point-cloud"));

    // Upright: the top above the base.
    const Blot base = blotOf(shot, QColor(220, 30, 30), area), top = blotOf(shot, QColor(30, 180, 30), area);
    // The counts are checked before the centres are compared, because an empty blot reports 0,0.
    // Image y grows downwards, so the green top needs the smaller y, by at least 30 percent of the
    // area: 90 pixels in an area 300 high.
    QVERIFY(base.count > 50 && top.count > 50);
    QVERIFY2(top.centre.y() < base.centre.y() - area.height() * 0.3,
             qPrintable(QString("top at %1, base at %2").arg(top.centre.y()).arg(base.centre.y())));
    // Framed: the cloud fills its area (one side nearly whole) around the area's middle.
    const QRect drawn = drawnBox(shot, area);
    // One side is enough: a tall, narrow cloud is limited by the height and leaves width unused.
    QVERIFY2(drawn.height() > area.height() * 0.85 || drawn.width() > area.width() * 0.85,
             qPrintable(QString("%1x%2 in %3x%4").arg(drawn.width()).arg(drawn.height()).arg(area.width()).arg(area.height())));
    QVERIFY(std::abs(drawn.center().x() - area.center().x()) < area.width() * 0.05);
    QVERIFY(std::abs(drawn.center().y() - area.center().y()) < area.height() * 0.05);
    // Seen from the front, the mark on the +x side shows right of the middle.
    const Blot mark = blotOf(shot, QColor(30, 60, 230), area);
    QVERIFY(mark.count > 10);
    QVERIFY(mark.centre.x() > area.center().x() + drawn.width() * 0.3);

    // Half a turn later the mark is on the other side; the object stays upright and framed.
    f.services.scheduler.advanceSeconds(180 / OnboardingTutorialView::pointCloudDegreesPerSecond);
    const QImage turned = harness.capture(QStringLiteral("review-sheet-point-cloud-turned"));
    const Blot markTurned = blotOf(turned, QColor(30, 60, 230), area);
    QVERIFY(markTurned.count > 10);
    QVERIFY2(markTurned.centre.x() < area.center().x() - drawn.width() * 0.3, qPrintable(QString::number(markTurned.centre.x())));
    QVERIFY(blotOf(turned, QColor(30, 180, 30), area).centre.y() < blotOf(turned, QColor(220, 30, 30), area).centre.y());
    const QRect drawnTurned = drawnBox(turned, area);
    // Turning about the upright axis should hardly change the height, so 4 pixels are allowed.
    QVERIFY(std::abs(drawnTurned.height() - drawn.height()) <= 4);

    // Points that arrive are drawn, and the frame takes them in: a yellow cap above.
    QList<ObjectCapture::CloudPoint> more = f.session()->points;
    // A flat cap of 20 by 10 points, 2 mm apart and centred over the column, at z = 0.3. That is
    // 10 cm above the column's top, so the old framing would not fit it.
    for (int k = 0; k < 200; ++k)
        more << ObjectCapture::CloudPoint{QVector3D(0.4f + 0.002f * float(k % 20 - 10), -0.3f + 0.002f * float(k / 20 - 5), 0.3f),
                                          qRgb(240, 200, 20)};
    f.session()->points = more;
    f.session()->setShots(31, true);
    const QImage grown = harness.capture(QStringLiteral("review-sheet-point-cloud-grown"));
    const Blot cap = blotOf(grown, QColor(240, 200, 20), area);
    QVERIFY(cap.count > 20);
    QVERIFY(cap.centre.y() < blotOf(grown, QColor(30, 180, 30), area).centre.y());
    const QRect drawnGrown = drawnBox(grown, area);
    // The topmost pixel must lie below the area's upper edge, so the cap is not cut off, yet
    // within the first tenth, so the frame is not too loose. In an area 300 high that is less than
    // 30 pixels down.
    QVERIFY(drawnGrown.top() > area.top() && drawnGrown.top() < area.top() + area.height() * 0.1);
}

void CaptureDrawingTest::reviewSheetInShortWindows_data()
{
    QTest::addColumn<QSize>("size");
    // Both windows are far shorter than the 804 used for the sheet elsewhere: one is narrow and
    // short, the other wide and short.
    QTest::newRow("small window") << QSize(390, 320);
    QTest::newRow("phone landscape") << QSize(844, 390);
}

// A short window scrolls the sheet: the media keeps a useful size and every button can be
// brought into the window, none drawn over another.
void CaptureDrawingTest::reviewSheetInShortWindows()
{
    QFETCH(QSize, size);
    ScreenFixture f;
    scriptFeed(*f.session());
    f.captureUntilCapturing();
    f.model->setOrbitState(OrbitState::capturing);
    std::unique_ptr<CapturePrimaryView> view;
    ScreenHarness harness;
    QVERIFY2(showCaptureScreen(f, view, harness, true, size), qPrintable(harness.error()));
    // The sheet opens here without a tap on Next: the view is already on screen when the shots are
    // reported, and pump() delivers what that queued. The check after it also guards the later
    // uses of onboardingView().
    f.session()->setShots(30, true);
    pump();
    QVERIFY(view->showOnboardingView() && view->onboardingView());
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    harness.capture(QStringLiteral("review-sheet-short-%1-top").arg(tag));

    QQuickItem *media = ScreenHarness::findItemNamed(harness.window(), "reviewMedia");
    QVERIFY(media);
    QVERIFY2(media->height() >= 120, qPrintable(QString::number(media->height())));
    const auto cancel = ScreenHarness::shown(harness.window(), "Cancel", Role::Button);
    const auto title = ScreenHarness::shown(harness.window(), view->onboardingView()->tutorialView()->title(), Role::Heading);
    QVERIFY(cancel && title);
    QVERIFY(title->rect.top() >= 40 && title->rect.bottom() <= cancel->rect.top());

    QQuickItem *scroller = ScreenHarness::findItemNamed(harness.window(), "reviewScroller");
    QVERIFY(scroller);
    // Scrolls to the very end: content 700 high in a 280 high scroller gives a contentY of 420.
    // Button positions are read after the next capture, which shows the scrolled sheet.
    scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - scroller->height());
    harness.capture(QStringLiteral("review-sheet-short-%1-end").arg(tag));
    // The top 40 are left out, matching the limit for the title above. For the 390 by 320 window
    // the buttons must fit into a rectangle starting at y = 40 and 280 high.
    const QRectF window(QPointF(0, 40), QSizeF(size.width(), size.height() - 40));
    QRectF previous;
    int shownButtons = 0;
    for (CreateButton *button : view->onboardingView()->buttonView()->buttons()) {
        if (button->buttonLabel().isEmpty())
            continue;
        const auto drawn = ScreenHarness::shown(harness.window(), button->buttonLabel(), Role::Button);
        QVERIFY2(drawn, qPrintable(button->buttonLabel()));
        QVERIFY2(window.contains(drawn->rect), qPrintable(button->buttonLabel()));
        // The first button has no predecessor, which the null rectangle stands for.
        QVERIFY(previous.isNull() || drawn->rect.top() >= previous.bottom());
        previous = drawn->rect;
        ++shownButtons;
    }
    // At least two buttons are needed for the overlap check to have compared a pair.
    QVERIFY(shownButtons >= 2);
}

// Supplies main(), which creates the application object and runs the slots. The class is defined
// in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(CaptureDrawingTest)
#include "tst_capture_drawing.moc"
