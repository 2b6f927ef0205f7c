/*
 * Drives the reconstruction screens through their states with scripted session output and captures
 * an image at each one. One test loads the progress form alone at two sizes; the other runs the
 * whole sheet against a local service, up to the published code and its menu. Both push messages
 * into the fixture's last session, wait until the view reflects them, then capture. Some captures
 * are also checked by counting pixels of a given colour, while others only produce the image.
 */
#include "DevService.h"
#include "ReconstructionPrimaryView.h"
#include "ReconstructionProgressView.h"
#include "ScreenFixture.h"
#include "ScreenHarness.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QQuickItem>
#include <QQmlExtensionPlugin>
#include <QTest>

// The QML modules are linked as static plugins, so they must be imported here for the engine to
// find their types.
Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)

using namespace Outputs;
using Photogrammetry::Output;
using Photogrammetry::ProcessingStage;

namespace {
const QUrl progressForm(QStringLiteral("qrc:/Elomir/Reconstruction/qml/ReconstructionProgressViewForm.qml"));

// Counts pixels close to `color`, to check that something of that colour was drawn.
int pixelsNear(const QImage &image, QColor color, int tolerance = 40)
{
    // The distance is the sum of the three channel differences and must stay strictly below the
    // tolerance. Against #007aff (0, 122, 255), a pixel of (10, 130, 250) gives 10 + 8 + 5 = 23
    // and counts at the default 40.
    int count = 0;
    // RGB32 stores one QRgb per pixel, which the cast of the scan line below relies on.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            const QColor c(line[x]);
            if (qAbs(c.red() - color.red()) + qAbs(c.green() - color.green()) + qAbs(c.blue() - color.blue()) < tolerance)
                ++count;
        }
    }
    return count;
}
} // namespace

class ReconstructionScreenshotsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        installTestLocalization();
        // Pins number and date formatting, so captures don't vary with the machine's locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void reconstructionScreen_data()
    {
        // Column names and types must match the QFETCH calls in reconstructionScreen(), which runs
        // once per row.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("name");
        QTest::newRow("phone") << QSize(390, 844) << "reconstruction-phone";
        QTest::newRow("tablet") << QSize(820, 1180) << "reconstruction-tablet";
    }

    void reconstructionScreen()
    {
        QFETCH(QSize, size);
        QFETCH(QString, name);
        ScreenFixture fixture;
        QVERIFY(fixture.driveToReconstructing());
        const QString images = fixture.model->scanFolderManager()->imagesFolder();
        // Opening for writing is enough to create each file, empty; the QFile destructor closes
        // it. The set mixes upper and lower case extensions with one file that isn't an image.
        for (const QString &file : {"IMG_0001.HEIC", "IMG_0002.heic", "IMG_0003.HEIC", "notes.txt"}) {
            QFile f(QDir(images).filePath(file));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        ReconstructionPrimaryView screen(fixture.environment.get(), QStringLiteral("/tmp/model.usdz"));

        // Declared after the screen, so it is destroyed first and the form never outlives the view
        // it was given.
        ScreenHarness harness;
        QVERIFY2(harness.load(progressForm, {{"view", QVariant::fromValue(screen.progressView())}}, size),
                 qPrintable(harness.error()));
        // Showing the form starts the reconstruction.
        QVERIFY(QTest::qWaitFor([&] { return fixture.reconstructionSessions.last->processCalls == 1; }, 5000));
        const QImage start = harness.capture(name + "-start");
        QVERIFY(pixelsNear(start, QColor("#007aff")) > 50); // the Cancel title

        auto script = fixture.reconstructionSessions.last;
        script->stream.push(progress(0.42));
        script->stream.push(info(307, ProcessingStage::MeshGeneration));
        // Waits for the value carried by the second message, so the capture comes after the view
        // has received it.
        QVERIFY(QTest::qWaitFor([&] { return screen.progressView()->estimatedRemainingTime() == 307.0; }, 5000));
        const QImage running = harness.capture(name + "-running");
        // The Cancel title has the same blue, so the count is compared with the first capture
        // rather than with a fixed number.
        QVERIFY(pixelsNear(running, QColor("#007aff")) > pixelsNear(start, QColor("#007aff"))); // the bar

        script->stream.push(requestError(QStringLiteral("The images folder holds too few images.")));
        QVERIFY(QTest::qWaitFor([&] { return screen.progressView()->gotError(); }, 5000));
        harness.capture(name + "-failed");

        screen.progressView()->confirmFailure();
        screen.setCancelled(true);
        // The check below covers only the top 90 pixel rows and expects exactly zero, so a single
        // bluish pixel there fails it.
        const QImage cancelled = harness.capture(name + "-cancelled");
        // No Cancel button once the run is abandoned.
        QCOMPARE(pixelsNear(cancelled.copy(0, 0, cancelled.width(), 90), QColor("#007aff")), 0);
    }

    // The whole sheet, from reconstruction to the published code, as the user sees it.
    void resultScreen()
    {
        DevService service;
        QVERIFY2(service.start({"--fault", "upload:1:delay=1500"}), qPrintable(service.errorString()));
        ScreenFixture fixture(service.baseUrl());
        // The same number is part of the model's file name below; keep the two in step, and set it
        // before the sheet loads.
        fixture.services.settings->setValue("timestamp", 1714566896);
        QVERIFY(fixture.driveToReconstructing());
        ScreenHarness harness;
        QVERIFY2(harness.load(ScreenFixture::resultSheet,
                              fixture.resultSheetProperties(fixture.standInModel("Elomir-Object-Capture-app-1714566896.usdz"))),
                 qPrintable(harness.error()));
        // Here the sheet supplies the screen, so the test borrows it from the root's property; a
        // missing or mistyped property gives null.
        auto *screen = harness.rootObject()->property("screen").value<ReconstructionPrimaryView *>();
        QVERIFY(screen);
        // While reconstruction runs, the sheet can't be dismissed and the idle timer is off; both
        // must be released once it completes.
        QVERIFY(harness.rootObject()->property("isDismissDisabled").toBool());
        QVERIFY(QTest::qWaitFor([&] { return fixture.reconstructionSessions.last->processCalls == 1; }, 5000));
        QVERIFY(fixture.services.device->isIdleTimerDisabled());
        auto script = fixture.reconstructionSessions.last;
        script->stream.push(progress(1.0));
        script->stream.push(make(Output::Kind::RequestComplete));
        script->stream.push(make(Output::Kind::ProcessingComplete));
        QVERIFY(QTest::qWaitFor([&] { return !screen->showsReconstruction(); }, 5000));
        QVERIFY(!harness.rootObject()->property("isDismissDisabled").toBool());
        QVERIFY(!fixture.services.device->isIdleTimerDisabled());
        harness.capture("result-ready");

        screen->generate();
        // No events are processed in between, so generate() has to set the loading state before it
        // returns.
        QVERIFY(screen->isLoading());
        harness.capture("result-publishing");
        // The form's loading text starts the image download by itself.
        QVERIFY(QTest::qWaitFor([&] { return screen->codeArea() == ReconstructionPrimaryView::CodeArea::Code; }, 20000));
        const QImage published = harness.capture("result-published");
        // A tolerance of 10 admits only almost pure black: (3, 3, 3) sums to 9 and counts, (4, 4,
        // 4) sums to 12 and doesn't.
        QVERIFY(pixelsNear(published, Qt::black, 10) > 2000); // the code's modules

        // The code's menu: every item carries its symbol, drawn at its trailing edge.
        QObject *menu = harness.rootObject()->findChild<QObject *>("codeMenu");
        QVERIFY(menu);
        QVERIFY(QMetaObject::invokeMethod(menu, "open"));
        QVERIFY(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 5000));
        const QImage opened = harness.capture("result-menu");
        // The lists are compared whole, so a missing, extra or reordered symbol fails the test.
        const QStringList expected{"square.and.arrow.down", "cloud", "cube", "megaphone", "gear", "square.and.arrow.up"};
        QStringList drawn;
        for (QQuickItem *symbol : menu->findChildren<QQuickItem *>("menuSymbol")) {
            const QRectF area = symbol->mapRectToScene(QRectF(0, 0, symbol->width(), symbol->height()));
            // Rounds outward to whole pixels, so edges aren't cut off: a span from 10.4 to 26.4
            // becomes 10 to 27. Scene coordinates index the image directly, which needs one image
            // pixel per scene unit.
            const QImage pixels = opened.copy(area.toAlignedRect());
            // The wide tolerance lets softened dark strokes count: grey 60 sums to 180 and passes,
            // grey 70 sums to 210 and doesn't.
            if (symbol->isVisible() && !symbol->property("path").toString().isEmpty() && pixelsNear(pixels, Qt::black, 200) > 10)
                drawn << symbol->property("name").toString();
        }
        QCOMPARE(drawn, expected);
        QVERIFY(QMetaObject::invokeMethod(menu, "close"));

        screen->toggleSaveOnElomir();
        harness.capture("result-account");
        screen->setApiKey("SHORT");
        screen->saveOnElomir();
        harness.capture("result-account-alert");
        // Clears the alert before the key entry is opened, so the next capture starts from a state
        // without it.
        screen->dismissAlert();

        screen->openAPIKeyEntry();
        harness.capture("result-apikey");
        screen->cancelAPIKeyEntry();
    }
};

QTEST_MAIN(ReconstructionScreenshotsTest)
#include "tst_ReconstructionScreenshots.moc"
