/*
 * Checks how downloads are named and placed, when the web view starts and gives up a load, and how
 * often the model viewer is presented. The naming tests call DownloadDestination directly, on
 * plain strings or a temporary folder. The others build a ScreenFixture and drive the object as
 * its screen would, while signal spies count what it asks for. Time passes only through the
 * fixture's scheduler, so limits of 60 and 300 seconds are tested without waiting.
 */
#include "ARQuickLookController.h"
#include "DownloadDestination.h"
#include "ScreenFixture.h"
#include "WebView.h"
#include "WebViewModel.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Stands in for the web engine's download request, with the properties and slots the
// web view uses (the real one needs a running web engine).
class DownloadRequest : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString suggestedFileName MEMBER suggestedFileName CONSTANT)
    Q_PROPERTY(QString downloadDirectory MEMBER downloadDirectory)
    Q_PROPERTY(QString downloadFileName MEMBER downloadFileName)
    Q_PROPERTY(int state MEMBER state)
    Q_PROPERTY(QString interruptReasonString MEMBER interruptReasonString)

public:
    QString suggestedFileName;
    QString downloadDirectory;
    QString downloadFileName;
    // A bare number, as the view receives it; the tests send 2 for a finished download and 4 for a
    // failed one.
    int state = 0;
    QString interruptReasonString;
    // Counters instead of flags, so that accepting the same request twice would be noticed.
    int accepted = 0;
    int cancelled = 0;

    void finishAs(int newState, const QString &reason = {})
    {
        // The fields are set before the signal, because a handler that runs during the emit may
        // read them.
        state = newState;
        interruptReasonString = reason;
        emit stateChanged(newState);
    }

public slots:
    void accept() { ++accepted; }
    void cancel() { ++cancelled; }

signals:
    // The web engine's signature, so the view finds it by name.
    void stateChanged(int state);
};

class ModelAndWebViewsTest : public QObject {
    Q_OBJECT

private slots:
    // Names suggested by a server, and the plain file name each becomes.
    void safeFileName_data()
    {
        QTest::addColumn<QString>("suggested");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "banner.png" << "banner.png";
        QTest::newRow("unicode kept") << "Bannière – été.pdf" << "Bannière – été.pdf";
        // Two steps give this result: the last path component is .bashrc, then its leading dot is
        // removed.
        QTest::newRow("parent folders") << "../../../.bashrc" << "bashrc";
        QTest::newRow("absolute path") << "/etc/passwd" << "passwd";
        // Backslashes separate folders on every platform here, though on Linux they are legal in a
        // file name.
        QTest::newRow("windows path") << "..\\..\\Windows\\win.ini" << "win.ini";
        QTest::newRow("drive letter") << "C:evil.exe" << "evil.exe";
        // Once dots and separators are removed nothing is left, so the fixed name "download" takes
        // over. The next three rows end the same way.
        QTest::newRow("dot dot alone") << ".." << "download";
        QTest::newRow("dot") << "." << "download";
        QTest::newRow("only separators") << "///\\\\" << "download";
        QTest::newRow("empty") << "" << "download";
        // The last component that is not empty counts; taking the text after the final slash would
        // give an empty name.
        QTest::newRow("trailing separator") << "docs/report.pdf/" << "report.pdf";
        // The three bytes are the UTF-8 form of U+FF0F, a wide character that looks like a slash
        // and is treated as one.
        QTest::newRow("fullwidth solidus") << QString::fromUtf8("..\xEF\xBC\x8F..\xEF\xBC\x8Fsecret.txt") << "secret.txt";
        // The literal is split before the b, because b is a hex digit and would otherwise become
        // part of the \x95 escape.
        QTest::newRow("division slash") << QString::fromUtf8("a\xE2\x88\x95" "b.txt") << "b.txt";
        QTest::newRow("control characters") << QString("re\nport\t.pdf") << "report.pdf";
        // Joined from pieces because a C string would end at the NUL. The NUL is dropped and the
        // rest kept, so the real ending .sh stays visible.
        QTest::newRow("NUL inside") << QString("model.usdz") + QChar(0) + ".sh" << "model.usdz.sh";
        // U+202E makes the text after it display backwards, so gpj.exe would read as exe.jpg;
        // without it the real extension shows.
        QTest::newRow("right-to-left override") << QString::fromUtf8("invoice\xE2\x80\xAEgpj.exe") << "invoicegpj.exe";
        QTest::newRow("hidden file") << ".htaccess" << "htaccess";
        QTest::newRow("trailing dots and spaces") << "report.pdf. . " << "report.pdf";
        // Percent escapes are not decoded, so the text has no separator; only the two leading dots
        // are removed.
        QTest::newRow("percent escapes stay text") << "..%2F..%2Fetc%2Fpasswd" << "%2F..%2Fetc%2Fpasswd";
    }

    void safeFileName()
    {
        QFETCH(QString, suggested);
        const QString name = DownloadDestination::safeFileName(suggested);
        QTEST(name, "expected");
        // Checked apart from the table, so a wrong expected value in a row could not let a
        // separator or a dot name through.
        QVERIFY(!name.contains('/') && !name.contains('\\') && name != "." && name != "..");
    }

    void longNamesAreCutKeepingTheExtension()
    {
        // The letter takes two bytes in UTF-8, so the name starts at 800 + 4 bytes. The limit of
        // 255 counts bytes, not characters, and a cut by characters could still be too long.
        const QString name = DownloadDestination::safeFileName(QString(400, QChar(0x00E9)) + ".png");
        QVERIFY(name.toUtf8().size() <= 255);
        QVERIFY(name.endsWith(".png"));
    }

    void existingFilesAreNeverOverwritten()
    {
        QTemporaryDir folder;
        // Creates an empty file; it is closed when the lambda returns.
        auto touch = [&](const QString &name) {
            QFile file(QDir(folder.path()).filePath(name));
            return file.open(QIODevice::WriteOnly);
        };
        const QDir dir(folder.path());
        // A free name comes back unchanged; a number is added only when something is in the way.
        QCOMPARE(DownloadDestination::freePath(folder.path(), "code.png"), dir.filePath("code.png"));
        QVERIFY(touch("code.png"));
        QCOMPARE(DownloadDestination::freePath(folder.path(), "code.png"), dir.filePath("code-1.png"));
        QVERIFY(touch("code-1.png"));
        // The folder part is dropped first, leaving code.png. That and code-1.png exist, so the
        // next free number is 2. freePath creates no file, which is why the following call has to
        // pass this path as taken.
        QCOMPARE(DownloadDestination::freePath(folder.path(), "../code.png"), dir.filePath("code-2.png"));
        // Names already handed out count as taken.
        QCOMPARE(DownloadDestination::freePath(folder.path(), "code.png", {dir.filePath("code-2.png")}),
                 dir.filePath("code-3.png"));
        QVERIFY(touch("scene.tar.gz"));
        // The number goes before the whole of .tar.gz; placed before .gz alone it would give
        // scene.tar-1.gz.
        QCOMPARE(DownloadDestination::freePath(folder.path(), "scene.tar.gz"), dir.filePath("scene-1.tar.gz"));
        // A folder of the same name is taken too.
        QVERIFY(dir.mkdir("notes"));
        QCOMPARE(DownloadDestination::freePath(folder.path(), "notes"), dir.filePath("notes-1"));
        // A long name still gets distinct candidates.
        const QString longName = QString(251, 'a') + ".png";
        // The name is already 251 + 4 = 255 bytes long. Adding -1 would make 257, so the stem has
        // to lose at least two letters to make room.
        QVERIFY(touch(longName));
        const QString next = DownloadDestination::freePath(folder.path(), longName);
        QVERIFY(next != dir.filePath(longName));
        QVERIFY(QFileInfo(next).fileName().toUtf8().size() <= 255);
        QVERIFY(next.endsWith("-1.png"));
    }

    void downloadsGoToTheDocumentsFolder()
    {
        ScreenFixture fixture;
        WebViewModel model;
        WebView web(fixture.environment.get(), &model);
        const QString documents = fixture.services.documents.path();
        QFile existing(QDir(documents).filePath("banner.png"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("the user's earlier banner");
        existing.close();

        DownloadRequest download;
        download.suggestedFileName = "../../banner.png";
        // No bytes are transferred: the view only fills in the request's folder and name and
        // accepts it, and these are then read back.
        web.handleDownload(&download);
        QCOMPARE(download.accepted, 1);
        QCOMPARE(download.downloadDirectory, documents);
        // ../../banner.png becomes banner.png, which the earlier file occupies, so the download
        // gets number 1.
        QCOMPARE(download.downloadFileName, QStringLiteral("banner-1.png"));
        download.finishAs(2);
        QVERIFY(fixture.services.console.contains("Download finished"));
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("the user's earlier banner"));

        DownloadRequest failing;
        failing.suggestedFileName = "model.usdz";
        web.handleDownload(&failing);
        failing.finishAs(4, "Network error");
        QVERIFY(fixture.services.console.contains("Download failed: Network error"));
    }

    void webViewLoadsOnlyWithAnAddress()
    {
        ScreenFixture fixture;
        WebViewModel model;
        WebView web(fixture.environment.get(), &model);
        QSignalSpy loads(&web, &WebView::loadRequested);
        QSignalSpy stops(&web, &WebView::stopRequested);

        // With no address set, a refresh must not ask for a load.
        web.update();
        QCOMPARE(loads.size(), 0);

        const QUrl first("http://127.0.0.1:9/apis/scale3dmodel.php?id=abc");
        model.setUrl(first);
        // Setting the address is enough to start the load; nobody calls update() here.
        QCOMPARE(loads.size(), 1);
        QCOMPARE(loads.last().at(0).toUrl(), first);
        // A refresh loads the same address again.
        web.update();
        QCOMPARE(loads.size(), 2);
        // Ends the first address's load, so the limit measured below belongs to the second one
        // alone.
        web.loadEnded();

        const QUrl second("http://127.0.0.1:9/qrcustom/?lang=en&id=abc");
        model.setUrl(second);
        QCOMPARE(loads.size(), 3);
        QCOMPARE(loads.last().at(0).toUrl(), second);

        // A load without progress for 60 seconds is stopped.
        fixture.services.scheduler.advanceSeconds(59.9);
        QCOMPARE(stops.size(), 0);
        // 59.9 s have passed without a stop; 0.2 s more makes 60.1. Testing on both sides of the
        // limit avoids relying on what happens at exactly 60.
        fixture.services.scheduler.advanceSeconds(0.2);
        QCOMPARE(stops.size(), 1);
        // One that ended in time is not.
        web.update();
        fixture.services.scheduler.advanceSeconds(10);
        // Ending the load must also end its limit: the next step reaches 70 s after the start and
        // would otherwise add a stop.
        web.loadEnded();
        fixture.services.scheduler.advanceSeconds(60);
        QCOMPARE(stops.size(), 1);
    }

    // A page over a slow link: progress keeps the load going past 60 s; silence after
    // the last progress stops it, and so does the total cap however steady the progress.
    void webViewLoadLimits_data()
    {
        QTest::addColumn<int>("progressEverySeconds"); // 0: none after the given steps
        QTest::addColumn<int>("progressSteps");
        QTest::addColumn<double>("stoppedAfter");
        // Five steps of 30 s reach 150 s, and 60 s of silence after the last one make 210.
        QTest::newRow("steady, then silent") << 30 << 5 << 150.0 + 60.0;
        // Progress every 30 s never lets the 60 s limit expire, so the total cap of 300 s stops
        // the load at the tenth step. The 1000 steps are only an upper bound.
        QTest::newRow("steady throughout") << 30 << 1000 << 300.0;
    }

    void webViewLoadLimits()
    {
        QFETCH(int, progressEverySeconds);
        QFETCH(int, progressSteps);
        QFETCH(double, stoppedAfter);
        ScreenFixture fixture;
        WebViewModel model;
        WebView web(fixture.environment.get(), &model);
        QSignalSpy stops(&web, &WebView::stopRequested);
        model.setUrl(QUrl("http://127.0.0.1:9/apis/scale3dmodel.php?id=abc"));
        double at = 0;
        for (int step = 0; step < progressSteps && stops.isEmpty(); ++step) {
            fixture.services.scheduler.advanceSeconds(progressEverySeconds);
            at += progressEverySeconds;
            // In the steady row the tenth call comes just after the stop; it must not bring the
            // load back, which the isLoading() check at the end confirms.
            web.loadProgressed();
        }
        // The steady row has stopped by now, at 300 s. The other row is at 150 of 210 s and must
        // still be loading.
        QCOMPARE(stops.size(), at >= stoppedAfter ? 1 : 0);
        if (at < stoppedAfter) {
            // For the silent row this is 210 - 150 - 0.1 = 59.9 s, just short of the limit; the
            // 0.2 s that follow cross it.
            fixture.services.scheduler.advanceSeconds(stoppedAfter - at - 0.1);
            QCOMPARE(stops.size(), 0);
            fixture.services.scheduler.advanceSeconds(0.2);
        }
        QCOMPARE(stops.size(), 1);
        QVERIFY(!web.isLoading());
        // Nothing fires once it has stopped.
        fixture.services.scheduler.advanceSeconds(1000);
        QCOMPARE(stops.size(), 1);
    }

    void modelViewerIsPresentedOnce()
    {
        ScreenFixture fixture;
        ARQuickLookController controller(fixture.environment.get(), "/docs/Elomir-Object-Capture-app-1.usdz");
        QCOMPARE(controller.numberOfPreviewItems(), 1);
        QCOMPARE(controller.previewItemAt(0), QStringLiteral("/docs/Elomir-Object-Capture-app-1.usdz"));
        QSignalSpy presented(&controller, &ARQuickLookController::isViewerPresentedChanged);

        controller.viewDidAppear();
        QVERIFY(controller.isViewerPresented());
        QVERIFY(controller.wrapper().qlPresented);
        // Appearing again while the viewer is open is ignored, so the spy sees a single change.
        controller.viewDidAppear();
        QCOMPARE(presented.size(), 1);

        controller.previewControllerWillDismiss();
        QVERIFY(!controller.isViewerPresented());
        QVERIFY(fixture.services.logSink->contains(LogLevel::Default, "Exiting ARQL ..."));
        // Compares the whole list, so a second line from the controller would fail the test.
        QCOMPARE(fixture.services.logSink->messages("ARQuickLookController"), QStringList{"Exiting ARQL ..."});
        // Appearing again after the close presents nothing; the model is untouched.
        controller.viewDidAppear();
        QVERIFY(!controller.isViewerPresented());
        QCOMPARE(fixture.model->state(), ModelState::capturing);
    }
};

// The Q_OBJECT classes are defined in a .cpp, so the generated .moc has to be included after them;
// without it the program does not link.
QTEST_MAIN(ModelAndWebViewsTest)
#include "tst_ModelAndWebViews.moc"
