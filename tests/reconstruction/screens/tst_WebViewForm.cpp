#include "DevService.h"
#include "ScreenFixture.h"
#include "ScreenHarness.h"
#include "WebViewModel.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlExtensionPlugin>
#include <QTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)

// The web page sheet on the real web engine, against the local service.
class WebViewFormTest : public QObject {
    Q_OBJECT

private slots:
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
        model.close();
        std::optional<UploadResult> upload;
        fixture.publisher->uploadModel(QUrl::fromLocalFile(modelPath), DevService::appKey,
                                       [&](UploadResult result) { upload = result; });
        QVERIFY(QTest::qWaitFor([&] { return upload.has_value(); }, 20000));
        QCOMPARE(upload->kind, UploadResult::Kind::codeImageAddress);
        const QString id = fixture.publisher->codeIdentifier(upload->text);

        WebViewModel viewModel;
        ScreenHarness harness;
        QVERIFY2(harness.load(QUrl("qrc:/Elomir/Reconstruction/qml/WebViewForm.qml"),
                              {{"environment", QVariant::fromValue(fixture.environment.get())},
                               {"viewModel", QVariant::fromValue(&viewModel)}}),
                 qPrintable(harness.error()));
        // The page first; its download link, followed, becomes a download.
        viewModel.setUrl(*fixture.publisher->customisationPageURL(CustomisationPage::scaleModel, id));
        QObject *web = harness.rootObject()->findChild<QObject *>("webEngineView");
        QVERIFY(web);
        QVERIFY(QTest::qWaitFor([&] { return web->property("loadProgress").toInt() == 100 && !web->property("loading").toBool()
                                             && web->property("url").toUrl().toString().contains(id); }, 30000));
        const QImage page = harness.capture("web-page");
        QVERIFY(!page.isNull());
        viewModel.setUrl(QUrl(service.baseUrl().toString() + "apis/customisation_download.php?id=" + id + "&page=scale"));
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
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    WebViewFormTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_WebViewForm.moc"
