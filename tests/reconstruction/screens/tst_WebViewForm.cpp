/*
 * Opens the customisation pages in a live web engine view and checks what the user ends up with:
 * the right page, fully loaded, or a file on disk. Each test starts its own DevService first,
 * because the fixture is built on that service's address, and then gets a code whose identifier
 * completes the page address. Page loads, uploads and downloads finish through the event loop, so
 * the tests poll with qWaitFor and a time limit. The web view is found in the QML tree by its
 * object name and read through its properties.
 */
#include "DevService.h"
#include "ReconstructionPrimaryView.h"
#include "ScreenFixture.h"
#include "ScreenHarness.h"
#include "WebViewModel.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlExtensionPlugin>
#include <QTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

// A statically linked QML module is dropped by the linker unless its plugin is referenced, and its
// types could then not be loaded at run time.
Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)

// The web page sheet on the real web engine, against the local service.
class WebViewFormTest : public QObject {
    Q_OBJECT

private slots:
    // Each page opened from the code's menu on the result screen: the screen sets the
    // address, then the sheet's loader makes the form and hands it the view model.
    void pagesOpenFromTheResultScreen_data()
    {
        QTest::addColumn<QByteArray>("action");
        // Each path ends in "id=", so the expected address is the service's base, the path and the
        // code's identifier put end to end.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("screenshot");
        QTest::newRow("Scale 3D model") << QByteArray("openScaleModel") << "apis/scale3dmodel.php?id="
                                        << "Scale your model" << "web-scale-3d-model";
        QTest::newRow("Banner Customisation") << QByteArray("openBannerCustomisation") << "apis/bannercustomization.php?id="
                                              << "Customise the banner" << "web-banner-customisation";
        QTest::newRow("Design Customisation") << QByteArray("openDesignCustomisation") << "qrcustom/?lang=en&id="
                                              << "Design your Elomir" << "web-design-customisation";
    }

    void pagesOpenFromTheResultScreen()
    {
        QFETCH(QByteArray, action);
        QFETCH(QString, path);
        QFETCH(QString, title);
        DevService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        ScreenFixture fixture(service.baseUrl());
        ScreenHarness harness;
        QVERIFY2(harness.load(ScreenFixture::resultSheet, fixture.resultSheetProperties(fixture.standInModel())),
                 qPrintable(harness.error()));
        auto *screen = harness.rootObject()->property("screen").value<ReconstructionPrimaryView *>();
        QVERIFY(screen);
        screen->setCompleted(true); // the reconstruction screen's report
        screen->generate();
        // Generation is asynchronous. The image address dereferenced below belongs to the
        // displayed code, so this wait has to come first.
        QVERIFY(QTest::qWaitFor([&] { return screen->codeArea() == ReconstructionPrimaryView::CodeArea::Code; }, 20000));
        const QString id = fixture.publisher->codeIdentifier(*screen->displayedImageUrlString());

        // The slot is looked up by name at run time. A name the screen does not have makes
        // invokeMethod return false, which fails the test here.
        QVERIFY(QMetaObject::invokeMethod(screen, action.constData())); // the menu item's action
        QVERIFY(screen->isWebViewPresented());
        QObject *web = nullptr;
        // The form is created some time after the screen asks for it. The lambda stores the found
        // view in `web` and uses the same pointer as the condition, so `web` is set once the wait
        // succeeds.
        QVERIFY(QTest::qWaitFor([&] { return (web = harness.rootObject()->findChild<QObject *>("webEngineView")); }, 5000));
        const QUrl expected(service.baseUrl().toString() + path + id);
        // The address alone is not enough, as it can change before the page has arrived. Loading
        // must also have ended at full progress before the title and the capture mean anything.
        QVERIFY2(QTest::qWaitFor([&] { return web->property("url").toUrl() == expected && !web->property("loading").toBool()
                                              && web->property("loadProgress").toInt() == 100; }, 30000),
                 qPrintable(web->property("url").toUrl().toString()));
        QCOMPARE(web->property("title").toString(), title);
        QFETCH(QString, screenshot);
        const QImage shot = harness.capture(screenshot);
        QVERIFY(!shot.isNull());
        screen->webViewClosed();
        // Closing must destroy the view, not just hide it; destruction may need the event loop,
        // hence another wait.
        QVERIFY(QTest::qWaitFor([&] { return !harness.rootObject()->findChild<QObject *>("webEngineView"); }, 5000));
    }

    void pageDownloadLandsInTheDocumentsFolder()
    {
        DevService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        ScreenFixture fixture(service.baseUrl());

        // A code to customise: upload a model.
        QTemporaryDir folder;
        const QString modelPath = QDir(folder.path()).filePath("model.usdz");
        QFile model(modelPath);
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.write(DevService::sampleModel());
        // Closing flushes the buffered bytes, so the upload reads a complete file.
        model.close();
        std::optional<UploadResult> upload;
        // The callback writes to the local `upload`, which stays empty until the reply is in; the
        // wait below runs the event loop that delivers it.
        fixture.publisher->uploadModel(QUrl::fromLocalFile(modelPath), DevService::appKey,
                                       [&](UploadResult result) { upload = result; });
        QVERIFY(QTest::qWaitFor([&] { return upload.has_value(); }, 20000));
        QCOMPARE(upload->kind, UploadResult::Kind::codeImageAddress);
        const QString id = fixture.publisher->codeIdentifier(upload->text);

        // Declared before the harness and so destroyed after it: the loaded form holds a pointer
        // to this view model.
        WebViewModel viewModel;
        ScreenHarness harness;
        QVERIFY2(harness.load(QUrl("qrc:/Elomir/Publishing/qml/WebViewForm.qml"),
                              {{"environment", QVariant::fromValue(fixture.environment.get())},
                               {"viewModel", QVariant::fromValue(&viewModel)}}),
                 qPrintable(harness.error()));
        // The page first; its download link, followed, becomes a download.
        viewModel.setUrl(*fixture.publisher->customisationPageURL(CustomisationPage::scaleModel, id));
        QObject *web = harness.rootObject()->findChild<QObject *>("webEngineView");
        QVERIFY(web);
        // Checking for the identifier keeps an earlier blank page, which could also count as
        // loaded, from ending the wait.
        QVERIFY(QTest::qWaitFor([&] { return web->property("loadProgress").toInt() == 100 && !web->property("loading").toBool()
                                             && web->property("url").toUrl().toString().contains(id); }, 30000));
        const QImage page = harness.capture("web-page");
        QVERIFY(!page.isNull());
        viewModel.setUrl(QUrl(service.baseUrl().toString() + "apis/customisation_download.php?id=" + id + "&page=scale"));
        // This wait ends at the first message about a download, whatever its outcome. The next
        // check then asks for the finished one, so a failed download shows its console lines at
        // once instead of after the full 30 seconds.
        QVERIFY2(QTest::qWaitFor([&] { return fixture.services.console.anyContains("Download"); }, 30000),
                 qPrintable(fixture.services.console.lines().join(" | ")));
        QVERIFY2(fixture.services.console.contains("Download finished"),
                 qPrintable(fixture.services.console.lines().join(" | ")));
        QFile downloaded(fixture.services.documents.filePath("elomir-" + id + "-scale.txt"));
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        QCOMPARE(downloaded.readAll(), QByteArray("Elomir " + id.toUtf8() + ", scale settings\n"));
    }
};

int main(int argc, char *argv[])
{
    // Qt WebEngine has to be initialised before the application object exists, because it sets up
    // OpenGL context sharing.
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    WebViewFormTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_WebViewForm.moc"
