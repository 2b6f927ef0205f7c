/*
 * Drives the loaded capture screen from a recorded take to a finished result, then checks the web
 * pages reachable from the result's code menu. A single code, derived from the result's image
 * address, ties the test together: it goes into each expected page address, the download request
 * and the downloaded file's name and content. The menu pages are opened and dismissed one after
 * another, and the download runs last in a freshly opened page. Most steps wait on a condition
 * with a time limit, since the camera, the QML scene and the web engine all settle asynchronously.
 */
#include "ScreenHarness.h"
#include "VideoRig.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

// QML modules linked statically are not found by the engine unless their plugins are imported into
// the executable like this.
Q_IMPORT_QML_PLUGIN(Elomir_VideoPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ControlsPlugin)

// The video result sheet's customisation pages on the real web engine, opened from the
// code image's menu as a user does, against the local service.
class TestVideoWebSheet : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installTestLocalization(); }
    void pagesOpenFromTheMenuAndKeepDownloads();
};

namespace {
// Items of the screen, popups included.
QObject *findShown(ScreenHarness &harness, const QString &name)
{
    // The search starts at the window's content item because popups are not children of the
    // screen's own root item. It needs a screen already loaded into a window, and gives null while
    // no object has that name, which the callers poll for.
    auto *root = qobject_cast<QQuickItem *>(harness.rootObject());
    return root->window()->contentItem()->findChild<QObject *>(name);
}
} // namespace

void TestVideoWebSheet::pagesOpenFromTheMenuAndKeepDownloads()
{
    Rig rig;
    QVERIFY(rig.start());
    VideoCaptureView &view = *rig.view;
    ScreenHarness harness;
    harness.engine().addImportPath(QStringLiteral("qrc:/"));
    QVERIFY2(harness.load(QUrl(QStringLiteral("qrc:/Elomir/Video/qml/VideoCaptureViewForm.qml")),
                          {{QStringLiteral("view"), QVariant::fromValue(&view)}}),
             qPrintable(harness.error()));
    // Recording has to wait for this, because toggling it does nothing while the camera has no
    // video output.
    QVERIFY(QTest::qWaitFor([&] { return view.cameraManager()->hasVideoOutput(); }, 5000));
    rig.recordAcceptedTake();
    rig.generateToResult();
    // A failed check inside the rig's helpers only returns from that helper, so the failure has to
    // be looked up here to stop the test.
    if (QTest::currentTestFailed())
        return;
    UploadingVideoView *sheet = view.uploadingView();
    QCOMPARE(sheet->body(), UploadingVideoView::Body::result);
    const QString code = rig.client->codeIdentifier(view.cameraManager()->imageURL().toString());

    struct Page {
        int menuItem;
        CustomisationPage page;
        QString screenshot;
    };
    // The numbers are zero-based positions in the code menu, so reordering its items means
    // changing them here too.
    const QList<Page> pages{{2, CustomisationPage::scaleModel, QStringLiteral("video-result-web-scale")},
                            {3, CustomisationPage::bannerCustomisation, QStringLiteral("video-result-web-banner")}};
    for (const Page &page : pages) {
        QObject *menu = findShown(harness, QStringLiteral("codeMenu"));
        QVERIFY(QTest::qWaitFor([&] { return (menu = findShown(harness, QStringLiteral("codeMenu"))) != nullptr; }, 10000));
        QVERIFY(QMetaObject::invokeMethod(menu, "open"));
        QQuickItem *item = nullptr;
        QVERIFY(QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, page.menuItem)));
        // Emitting the item's signal stands in for a click, and the sheet must already report the
        // web view as presented once the menu is closed.
        QVERIFY(QMetaObject::invokeMethod(item, "triggered"));
        QVERIFY(QMetaObject::invokeMethod(menu, "close"));
        QVERIFY(sheet->isWebViewPresented());

        const QUrl expected = *rig.client->customisationPageURL(page.page, code);
        QObject *web = nullptr;
        QVERIFY(QTest::qWaitFor([&] { return (web = findShown(harness, QStringLiteral("webEngineView"))) != nullptr; }, 10000));
        // The address alone can match before the content has arrived, so full progress and an
        // ended load are required as well before the screenshot is taken.
        QVERIFY2(QTest::qWaitFor([&] { return web->property("url").toUrl() == expected && web->property("loadProgress").toInt() == 100
                                              && !web->property("loading").toBool(); }, 30000),
                 qPrintable(web->property("url").toUrl().toString()));
        harness.capture(page.screenshot);
        sheet->setIsWebViewPresented(false);
        // Without this wait the next round could find the web view that is still being torn down
        // and check the wrong one.
        QVERIFY(QTest::qWaitFor([&] { return findShown(harness, QStringLiteral("webEngineView")) == nullptr; }, 10000));
    }

    // A download from the sheet lands in the documents folder.
    sheet->openPage(int(CustomisationPage::scaleModel));
    QObject *web = nullptr;
    QVERIFY(QTest::qWaitFor([&] { return (web = findShown(harness, QStringLiteral("webEngineView"))) != nullptr; }, 10000));
    sheet->webViewModel()->setUrl(QUrl(rig.service.baseUrl().toString() + QStringLiteral("apis/customisation_download.php?id=") + code
                                       + QStringLiteral("&page=scale")));
    // Any line containing "Download " ends the wait, so another outcome is reported at once
    // instead of after 30 seconds; the next check then insists on the finished one.
    QVERIFY2(QTest::qWaitFor([&] { return rig.services.console.anyContains(QStringLiteral("Download ")); }, 30000),
             qPrintable(rig.services.console.lines().join(QStringLiteral(" | "))));
    QVERIFY(rig.services.console.contains(QStringLiteral("Download finished")));
    // For a code of abc the file is elomir-abc-scale.txt and its text starts with "Elomir abc".
    QFile downloaded(rig.services.documents.filePath(QStringLiteral("elomir-") + code + QStringLiteral("-scale.txt")));
    QVERIFY(downloaded.open(QIODevice::ReadOnly));
    QVERIFY(downloaded.readAll().startsWith("Elomir " + code.toUtf8()));
}

int main(int argc, char *argv[])
{
    // Qt WebEngine has to be initialised before the application object is constructed.
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    TestVideoWebSheet test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_video_web_sheet.moc"
