// The code's page in a real browser: headless Chromium, driven by Playwright, opens the
// pages of an uploaded model and of a video take while the service models it, looks at
// what the viewer draws, and saves the banner and scale forms as the owner would
// (code-page.mjs beside this file). Its screenshots are left in the screenshot folder.
#include "BoxModel.h"
#include "DevService.h"
#include "GltfValidator.h"
#include "ServiceRequests.h"
#include "SimulatedTake.h"
#include "SimulatedWorld.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace ServiceRequests;

class TestCodePageBrowser : public QObject {
    Q_OBJECT
    Client client;

private slots:
    void pagesShowTheModelInABrowser()
    {
        QTemporaryDir dir;
        // A short walk once around the object, filmed at 6 frames a second.
        const QString takePath = dir.filePath("take.mov");
        const auto recorded = SimulatedTake{24, 15, {640, 480}, 6}.record(takePath, std::make_shared<SimulatedWorld>());
        QVERIFY2(!recorded, qPrintable(recorded.value_or(QString())));
        QFile take(takePath);
        QVERIFY(take.open(QIODevice::ReadOnly));

        DevService service;
        QVERIFY2(service.start({"--modeling-frames", "30"}), qPrintable(service.errorString()));
        const QString base = service.baseUrl().toString();
        auto idOf = [&](const QByteArray &address) { return QString::fromUtf8(address).mid(base.size()).section('/', 0, 0); };
        const Reply photo = client.uploadModel(service, DevService::appKey.toUtf8(), boxPackage());
        QCOMPARE(photo.status, 200);
        const QString photoId = idOf(photo.body);
        QCOMPARE(client.postForm(QUrl(base + "apis/objectcapture_savetoaccount.php"), {{"key", DevService::userKey}, {"code", photoId}}).body,
                 QByteArray("OK"));
        const Reply video = client.uploadVideo(service, "1700000042", take.readAll());
        QVERIFY2(video.body.startsWith(base.toUtf8()), video.body.constData());

        const QString shots = QDir(QStringLiteral(ELOMIR_SCREENSHOT_DIR)).filePath("code-page");
        const QJsonObject config{
            {"base", base},
            {"shots", shots},
            {"codes", QJsonArray{QJsonObject{{"id", photoId}, {"name", "photo"}},
                                 QJsonObject{{"id", idOf(video.body)}, {"name", "video"}, {"modeling", true}}}},
            {"customise", QJsonObject{{"id", photoId}, {"key", DevService::userKey}}},
        };
        QProcess browser;
        browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        browser.start("node", {QStringLiteral(ELOMIR_CODE_PAGE_SCRIPT), QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact))});
        QVERIFY(browser.waitForStarted());
        QVERIFY(browser.waitForFinished(15 * 60 * 1000));
        const QByteArray report = browser.readAllStandardOutput();
        qInfo().noquote() << report;
        QVERIFY2(browser.exitCode() == 0, report.constData());
        // The glb the service made from the model it built passes the Khronos validator.
        const GltfValidation glb = validateGltf(service.dataPath() + "/codes/" + idOf(video.body) + "/served/model.glb");
        QVERIFY2(glb.valid, glb.report.constData());
        for (const char *name : {"photo-phone.png", "photo-desktop.png", "video-phone.png", "video-desktop.png", "customised-phone.png"})
            QVERIFY2(QFileInfo(QDir(shots).filePath(name)).size() > 10000, name);
    }
};

QTEST_GUILESS_MAIN(TestCodePageBrowser)
#include "tst_code_page_browser.moc"
