/*
 * Drives the create button, the tutorial video view, the player with its frame filter and the help
 * pages, and compares what they report with fixed values. A slot ending in _data fills a table,
 * and Qt Test runs the slot of the same name once per row, where QFETCH reads the row by column
 * name and type. The timed tests move a scheduler by hand and look just before and exactly at each
 * deadline, so they wait for no real time. Views and environments hold plain addresses, so the
 * fixture, model or device is declared before the objects that use it and outlives them.
 */
#include "CancelButton.h"
#include "CreateButton.h"
#include "HelpPageView.h"
#include "PlayerFrameFilter.h"
#include "PlayerView.h"
#include "TutorialVideoView.h"
#include "../guidance/screens/ScreenFixture.h"

#include <QSignalSpy>
#include <QTest>

// The shared controls, the help pages and the pass tutorial.
class ControlsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds this slot by its name and runs it once before the first test; under another
    // name it would be an ordinary test.
    void initTestCase() { installTestLocalization(); }

    void createButtonSpinnerTint_data();
    void createButtonSpinnerTint();
    void createButtonWidthByIdiom();
    void createButtonTapLogsThenActs();
    void tutorialFadesInThenHandsOver();
    void tutorialInTheReviewSheetLeavesTheModel();
    void tutorialGoneBeforeItsTimeStillHandsOver();
    void tutorialCaption_data();
    void tutorialCaption();
    void tutorialInversion_data();
    void tutorialInversion();
    void playerKeepsItsItemForTheSameAddress();
    void playerComposition();
    void playerFrameFilter_data();
    void playerFrameFilter();
    void helpPages();
    void helpPageCloseAndLink();
};

// With a background the tint is white in both schemes; without one it follows the scheme. Only
// "plain, light" expects black, so a button that ignored either input would fail that row.
void ControlsTest::createButtonSpinnerTint_data()
{
    QTest::addColumn<bool>("background");
    // The type given here must be the one QFETCH names later: a mismatch compiles and fails only
    // at run time.
    QTest::addColumn<ColorScheme>("scheme");
    QTest::addColumn<QColor>("tint");
    QTest::newRow("background, light") << true << ColorScheme::light << QColor(Qt::white);
    QTest::newRow("background, dark") << true << ColorScheme::dark << QColor(Qt::white);
    QTest::newRow("plain, light") << false << ColorScheme::light << QColor(Qt::black);
    QTest::newRow("plain, dark") << false << ColorScheme::dark << QColor(Qt::white);
}

void ControlsTest::createButtonSpinnerTint()
{
    QFETCH(bool, background);
    QFETCH(ColorScheme, scheme);
    QFETCH(QColor, tint);
    ScreenEnvironment environment;
    environment.colorScheme = scheme;
    // The two colours passed are the same in every row, yet the plain light row expects black, so
    // the tint cannot simply be copied from them.
    CreateButton button({"Finish", Qt::white, Qt::blue, background, true, {}}, environment);
    QCOMPARE(button.spinnerColor(), tint);
}

void ControlsTest::createButtonWidthByIdiom()
{
    TestServices services;
    ScreenEnvironment environment;
    environment.device = services.device.get();
    // The button is a temporary that is gone at the end of the statement, so no button sees the
    // device change further down.
    QCOMPARE(CreateButton({"Continue"}, environment).maximumWidth(), 0.0);
    DesktopDevice::Profile tablet;
    tablet.idiom = Device::Idiom::Tablet;
    tablet.opensUrlsExternally = false;
    DesktopDevice pad(tablet);
    // The environment keeps only the address, so the tablet has to live as long as any button that
    // reads it.
    environment.device = &pad;
    QCOMPARE(CreateButton({"Continue"}, environment).maximumWidth(), 380.0);
}

void ControlsTest::createButtonTapLogsThenActs()
{
    TestServices services;
    ScreenEnvironment environment;
    environment.logging = &services.logging;
    int runs = 0;
    bool loggedFirst = false;
    CreateButton button({"Finish", Qt::white, Qt::blue, true, true,
                         [&] {
                             ++runs;
                             // The log is read while the action runs: the flag is true only if the
                             // message was written before the action was called. A look at the log
                             // after the tap could not tell the order.
                             loggedFirst = services.logSink->contains(LogLevel::Default, "Finish clicked!");
                         }},
                        environment);
    button.tap();
    QCOMPARE(runs, 1);
    QVERIFY(loggedFirst);
    // Comparing the whole list also proves that one tap logs one message under this category.
    QCOMPARE(services.logSink->messages("OnboardingButtonView"), QStringList{"Finish clicked!"});
}

// The clock stops at 0.299, 0.3, 3.999 and 4.0 seconds: the view must show at 0.3 and the model
// must go from initial to capturing at 4.0, neither of them a millisecond early.
void ControlsTest::tutorialFadesInThenHandsOver()
{
    ScreenFixture f;
    f.captureUntilCapturing();
    QCOMPARE(f.model->orbitState(), OrbitState::initial);
    // Declared after the fixture and before the view, so it is destroyed after the view that
    // points to it and before the model and scheduler it points to.
    PassTutorialHandOver handOver(f.model.get(), &f.services.scheduler);
    TutorialVideoView tutorial(f.environment, QUrl::fromLocalFile("/videos/pass.mp4"), false,
                               TutorialVideoView::defaultTextDelay, TutorialVideoView::defaultAnimationDuration, &handOver);
    QSignalSpy shown(&tutorial, &TutorialVideoView::isShowingChanged);
    tutorial.appear();
    tutorial.appear(); // appearing again schedules nothing more
    f.services.scheduler.advanceSeconds(0.299);
    QVERIFY(!tutorial.isShowing());
    f.services.scheduler.advanceSeconds(0.001);
    QVERIFY(tutorial.isShowing());
    // One change although appear() ran twice.
    QCOMPARE(shown.count(), 1);
    f.services.scheduler.advanceSeconds(3.699);
    QCOMPARE(f.model->orbitState(), OrbitState::initial);
    f.services.scheduler.advanceSeconds(0.001);
    QCOMPARE(f.model->orbitState(), OrbitState::capturing);
    // Nothing may be left waiting: a second timer from the repeated appear() would show here.
    QCOMPARE(f.services.scheduler.pendingCount(), 0);
}

// Without a hand-over the view still fades in, but ten seconds, well past the four of the other
// tests, leave the model in its initial state.
void ControlsTest::tutorialInTheReviewSheetLeavesTheModel()
{
    ScreenFixture f;
    f.captureUntilCapturing();
    TutorialVideoView tutorial(f.environment, QUrl::fromLocalFile("/videos/pass.mp4"), true);
    QVERIFY(!tutorial.showsCaption());
    tutorial.appear();
    f.services.scheduler.advanceSeconds(10);
    QVERIFY(tutorial.isShowing());
    QCOMPARE(f.model->orbitState(), OrbitState::initial);
}

// The hand-over is the screen's: a tutorial view rebuilt or gone meanwhile neither restarts
// nor drops it; only the screen going away does.
void ControlsTest::tutorialGoneBeforeItsTimeStillHandsOver()
{
    ScreenFixture f;
    f.captureUntilCapturing();
    PassTutorialHandOver handOver(f.model.get(), &f.services.scheduler);
    const QUrl url = QUrl::fromLocalFile("/videos/pass.mp4");
    {
        // Text delay and animation duration are spelled out, so the sums below hold whatever the
        // defaults are.
        TutorialVideoView tutorial(f.environment, url, false, 0.3, 4.0, &handOver);
        tutorial.appear();
        // The view goes away after one second, with three of the four still to run.
        f.services.scheduler.advanceSeconds(1);
    }
    TutorialVideoView again(f.environment, url, false, 0.3, 4.0, &handOver);
    again.appear();
    // 1 + 2.999 gives 3.999 seconds since the first view appeared. Had the second view restarted
    // the count, the hand-over would come at 5 seconds and the check at 4 would fail.
    f.services.scheduler.advanceSeconds(2.999);
    QCOMPARE(f.model->orbitState(), OrbitState::initial);
    f.services.scheduler.advanceSeconds(0.001);
    QCOMPARE(f.model->orbitState(), OrbitState::capturing);

    // A second fixture brings a model still in its initial state and its own clock; the first
    // model is already capturing and could prove nothing.
    ScreenFixture g;
    g.captureUntilCapturing();
    {
        // The view is destroyed first, then the hand-over, before any time has passed. The
        // hand-over has to give up its pending work as it goes, or the five seconds below would
        // reach the model through a dead object.
        PassTutorialHandOver gone(g.model.get(), &g.services.scheduler);
        TutorialVideoView tutorial(g.environment, url, false, 0.3, 4.0, &gone);
        tutorial.appear();
    }
    g.services.scheduler.advanceSeconds(5);
    QCOMPARE(g.model->orbitState(), OrbitState::initial);
}

// The first pass has one caption whatever the flag says. The second and third share the flip
// caption when the flag is set and have their own when it is not.
void ControlsTest::tutorialCaption_data()
{
    QTest::addColumn<Orbit>("orbit");
    QTest::addColumn<bool>("flippedAnyway");
    QTest::addColumn<QString>("caption");
    QTest::newRow("first pass") << Orbit::orbit1 << false << "Move slowly around your object.";
    QTest::newRow("first pass, flipped anyway") << Orbit::orbit1 << true << "Move slowly around your object.";
    QTest::newRow("second pass, flipped") << Orbit::orbit2 << true << "Flip object on its side and move around.";
    QTest::newRow("third pass, flipped") << Orbit::orbit3 << true << "Flip object on its side and move around.";
    QTest::newRow("second pass") << Orbit::orbit2 << false << "Move low and capture again.";
    QTest::newRow("third pass") << Orbit::orbit3 << false << "Move above your object and capture again.";
}

void ControlsTest::tutorialCaption()
{
    QFETCH(Orbit, orbit);
    QFETCH(bool, flippedAnyway);
    QFETCH(QString, caption);
    ScreenFixture f;
    // The view is built before the model is changed, so the caption has to follow the model and
    // the spy can see the signals.
    TutorialVideoView tutorial(f.environment, QUrl(), false);
    QSignalSpy changes(&tutorial, &TutorialVideoView::captionChanged);
    f.model->setHasIndicatedFlipObjectAnyway(flippedAnyway);
    f.model->setOrbit(orbit);
    QCOMPARE(tutorial.caption(), caption);
    // The condition reads as (first pass and no flag) ? no signal : some signal. That one row sets
    // the values the model already has. "First pass, flipped anyway" expects a signal although its
    // text stays the same.
    QVERIFY(orbit == Orbit::orbit1 && !flippedAnyway ? changes.isEmpty() : !changes.isEmpty());
}

// Inversion needs both the sheet and the light scheme; each of the other three combinations leaves
// the video as it is.
void ControlsTest::tutorialInversion_data()
{
    QTest::addColumn<bool>("inReviewSheet");
    QTest::addColumn<ColorScheme>("scheme");
    QTest::addColumn<bool>("inverted");
    QTest::newRow("review sheet, light") << true << ColorScheme::light << true;
    QTest::newRow("review sheet, dark") << true << ColorScheme::dark << false;
    QTest::newRow("camera, light") << false << ColorScheme::light << false;
    QTest::newRow("camera, dark") << false << ColorScheme::dark << false;
}

void ControlsTest::tutorialInversion()
{
    QFETCH(bool, inReviewSheet);
    QFETCH(ColorScheme, scheme);
    QFETCH(bool, inverted);
    ScreenEnvironment environment;
    environment.colorScheme = scheme;
    TutorialVideoView tutorial(environment, QUrl::fromLocalFile("/videos/pass.mp4"), inReviewSheet);
    PlayerView *player = tutorial.playerView();
    QCOMPARE(player->isInverted(), inverted);
    // The player and its item report inversion separately, and the two must agree.
    QCOMPARE(player->currentItem()->isInverted(), inverted);
    QVERIFY(player->isTransparent());
    QVERIFY(!player->isStacked());
    QVERIFY(!player->shouldLoop());
    QVERIFY(!player->hasLooper());
}

// An update with the same address, or with none, keeps the item but still asks to play: two
// updates, two requests, no replacement. Another address replaces the item once and makes the
// third request.
void ControlsTest::playerKeepsItsItemForTheSameAddress()
{
    const QUrl first = QUrl::fromLocalFile("/videos/a.mp4");
    PlayerView player(first, true, false, false, false);
    PlayerItem *item = player.currentItem();
    QCOMPARE(player.playRequests(), 0); // nothing plays before the first update
    QSignalSpy replaced(&player, &PlayerView::currentItemChanged);
    player.update();
    player.update(first);
    QCOMPARE(player.currentItem(), item);
    QCOMPARE(replaced.count(), 0);
    QCOMPARE(player.playRequests(), 2);

    const QUrl second = QUrl::fromLocalFile("/videos/b.mp4");
    player.update(second);
    // The old pointer is only compared, not read, as the replaced item may no longer exist.
    QVERIFY(player.currentItem() != item);
    QCOMPARE(player.currentItem()->url(), second);
    QCOMPARE(replaced.count(), 1);
    QCOMPARE(player.playRequests(), 3);
}

void ControlsTest::playerComposition()
{
    PlayerView flat(QUrl::fromLocalFile("/v.mp4"), true, false, false, true);
    QCOMPARE(flat.currentItem()->renderSize(), QSize(1280, 1080));
    QCOMPARE(flat.currentItem()->filter(), PlayerItem::Filter::maskToAlpha);
    QVERIFY(flat.hasLooper());
    PlayerView stacked(QUrl::fromLocalFile("/v.mp4"), true, true, true, false);
    // Half of the 1080 above: the lower half of a stacked frame is the mask, which is used for
    // blending and not drawn.
    QCOMPARE(stacked.currentItem()->renderSize(), QSize(1280, 540));
    QCOMPARE(stacked.currentItem()->filter(), PlayerItem::Filter::blendWithMask);
    QVERIFY(stacked.currentItem()->isInverted());
}

// One pixel through the filter: for a stacked frame, the picture above its mask.
void ControlsTest::playerFrameFilter_data()
{
    QTest::addColumn<PlayerItem::Filter>("filter");
    QTest::addColumn<bool>("inverted");
    QTest::addColumn<QRgb>("picture");
    QTest::addColumn<QRgb>("mask");
    QTest::addColumn<QRgb>("drawn"); // premultiplied
    using F = PlayerItem::Filter;
    const QRgb white = qRgb(255, 255, 255), black = qRgb(0, 0, 0), grey = qRgb(128, 128, 128);
    const QRgb red = qRgb(255, 0, 0), blue = qRgb(0, 0, 255);
    QTest::newRow("brightness: white stroke") << F::maskToAlpha << false << white << white << qRgba(255, 255, 255, 255);
    QTest::newRow("brightness: black is clear") << F::maskToAlpha << false << black << black << qRgba(0, 0, 0, 0);
    // Grey 128 becomes the alpha, and white premultiplied by it is 255 * 128 / 255 = 128 in each
    // channel.
    QTest::newRow("brightness: grey half clear") << F::maskToAlpha << false << grey << grey << qRgba(128, 128, 128, 128);
    // Inverting turns the stroke from white to black but leaves its alpha at 255.
    QTest::newRow("brightness inverted: dark stroke") << F::maskToAlpha << true << white << white << qRgba(0, 0, 0, 255);
    QTest::newRow("stacked: picture where mask white") << F::blendWithMask << false << red << white << qRgba(255, 0, 0, 255);
    QTest::newRow("stacked: clear where mask black") << F::blendWithMask << false << red << black << qRgba(0, 0, 0, 0);
    QTest::newRow("stacked: grey mask half clear") << F::blendWithMask << false << blue << grey << qRgba(0, 0, 128, 128);
    // The picture is inverted, red (255, 0, 0) to (0, 255, 255), but the mask is not, or the pixel
    // would be clear.
    QTest::newRow("stacked inverted") << F::blendWithMask << true << red << white << qRgba(0, 255, 255, 255);
}

void ControlsTest::playerFrameFilter()
{
    QFETCH(PlayerItem::Filter, filter);
    QFETCH(bool, inverted);
    QFETCH(QRgb, picture);
    QFETCH(QRgb, mask);
    QFETCH(QRgb, drawn);
    const bool stacked = filter == PlayerItem::Filter::blendWithMask;
    // Three columns so a wrong row or column shows; the lower half only when stacked.
    QImage frame(3, stacked ? 4 : 2, QImage::Format_RGB32);
    // A stacked frame is filled with the picture and its lower two rows are then overwritten with
    // the mask. The brightness filter has a single image, so the picture column is not used for
    // it.
    frame.fill(stacked ? picture : mask);
    if (stacked) {
        for (int y = 2; y < 4; ++y)
            for (int x = 0; x < 3; ++x)
                frame.setPixel(x, y, mask);
    }
    const QImage out = filterPlayerFrame(frame, filter, inverted);
    // Four rows go in when stacked and two come out, so both kinds of frame give the same size.
    QCOMPARE(out.size(), QSize(3, 2));
    // The expected colours are premultiplied, so comparing them with raw pixels is right only in
    // this format.
    QCOMPARE(out.format(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            QCOMPARE(QColor::fromRgba(out.pixel(x, y)), QColor::fromRgba(drawn));
}

void ControlsTest::helpPages()
{
    const QList<TutorialPage> pages = HelpPageView::pages("elomir.example");
    QCOMPARE(pages.size(), 4);
    QStringList names;
    for (const TutorialPage &page : pages) {
        names << page.pageName;
        // The list of each page opens with an empty entry, and its caption with a line break; code
        // that reads the first entry as text would get nothing.
        QVERIFY2(page.pros.first().isEmpty(), qPrintable(page.pageName));
        QVERIFY2(page.imageCaption.startsWith('\n'), qPrintable(page.pageName));
    }
    QCOMPARE(names, (QStringList{"What is an Elomir?", "Object Tips", "Environment Tips", "Quality Tips"}));
    QCOMPARE(pages[0].prosTitle, QStringLiteral("How to set an Elomir on your elomir.example dashboard:"));
    QCOMPARE(pages[0].pros, (QStringList{"", "- Get your API key at elomir.example",
                                         "- In the app click on the 'API key' button", "  or",
                                         "- Press an Elomir, then click 'Save on Elomir'"}));
    QCOMPARE(pages[3].imageName, QStringLiteral("QualityTips"));
    QCOMPARE(pages[3].pros.last(), QStringLiteral("- Surface with a different color"));

    // A picture that is not shipped shows no picture.
    ScreenFixture f;
    // The file is created with no bytes in it, and that is enough for the second page to give its
    // address: presence counts here, not content. The first page has no file and must give an
    // empty address.
    QFile picture(QDir(f.resourceFolder.path()).filePath("ObjectTips.png"));
    QVERIFY(picture.open(QIODevice::WriteOnly));
    picture.close();
    HelpPageView view(f.environment, {});
    const QVariantList data = view.pageData();
    QVERIFY(data[0].toMap().value("imageSource").toUrl().isEmpty());
    QVERIFY(data[1].toMap().value("imageSource").toUrl().toLocalFile().endsWith("ObjectTips.png"));
}

void ControlsTest::helpPageCloseAndLink()
{
    ScreenFixture f;
    bool showInfo = true;
    // Both lambdas refer to showInfo, which is declared before the view and so outlives it.
    // Closing is visible only through the setter, which writes false.
    HelpPageView view(f.environment, BoolBinding{[&] { return showInfo; }, [&](bool v) { showInfo = v; }});
    QCOMPARE(view.webSiteLabel(), QStringLiteral("https://elomir.example/"));
    view.openWebSite();
    // The list must hold exactly one address, the same as the label shows.
    QCOMPARE(f.services.device->openedUrls(), QList<QUrl>{QUrl("https://elomir.example/")});
    view.close();
    QVERIFY(!showInfo);
}

// The test slots are found through the class's meta-object, which is why the generated moc file is
// included in this source.
QTEST_MAIN(ControlsTest)
#include "tst_controls.moc"
