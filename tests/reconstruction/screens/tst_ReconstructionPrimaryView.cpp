/*
 * Drives ReconstructionPrimaryView through generating a code, loading its image, saving it to an
 * account or to photos, and leaving the screen. ResultScreen builds the surroundings and talks
 * either to a DevService process, which can inject faults, or to a RawHttpServer whose answers the
 * test scripts. A code takes two steps: generate() uploads the model and obtains an address, then
 * loadingAppeared() fetches the image, and publish() does both. The tests call the view's methods
 * as the interface would, wait for its state to change, and then check alerts, console lines,
 * stored keys and the idle timer.
 */
#include "CapturePrimaryView.h"
#include "DevService.h"
#include "RawHttpServer.h"
#include "ReconstructionPrimaryView.h"
#include "ScreenFixture.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

namespace {
const QString unknownKeyMessage =
    QStringLiteral("API key unknown. To save the Elomir to your account, you need a valid API key.");

// The result screen on a running service (or on a scripted peer at `peerBase`), after a
// finished reconstruction.
struct ResultScreen {
    // A null timestamp differs from an empty one: null removes the setting and names the model
    // file "default", while an empty string would be stored and leave nothing after the last
    // hyphen.
    explicit ResultScreen(const QStringList &serviceArguments = {}, const QString &timestamp = QStringLiteral("1714566896"),
                          const QString &peerBase = {})
    {
        // With a peer the service process is not launched and `started` is simply true, so tests
        // on a peer have no start error to check.
        started = peerBase.isEmpty() ? service.start(serviceArguments) : true;
        fixture = std::make_unique<ScreenFixture>(peerBase.isEmpty() ? service.baseUrl() : QUrl(peerBase));
        if (!timestamp.isNull())
            fixture->services.settings->setValue(QStringLiteral("timestamp"), timestamp);
        else
            fixture->services.settings->remove(QStringLiteral("timestamp"));
        const QString folder = fixture->services.documents.ensureCreated();
        outputFile = QDir(folder).filePath(QStringLiteral("Elomir-Object-Capture-app-%1.usdz")
                                               .arg(timestamp.isNull() ? QStringLiteral("default") : timestamp));
        // The model has to be on disk and closed before a test calls generate(), because the view
        // is given only the path of the file.
        QFile model(outputFile);
        if (model.open(QIODevice::WriteOnly))
            model.write(DevService::sampleModel());
        model.close();
        // The outcome is kept for the test to check. A QVERIFY in here would leave only the
        // constructor, and the test would run on with a half-built screen.
        reconstructing = fixture->driveToReconstructing();
        view = std::make_unique<ReconstructionPrimaryView>(fixture->environment.get(), outputFile);
        view->setCompleted(true); // the reconstruction screen's report
    }

    // True means only that loading ended within 20 seconds, not that the upload worked. A refused
    // upload returns true as well, so callers look at the alert or at codeArea() afterwards.
    bool generateAndWait()
    {
        view->generate();
        return QTest::qWaitFor([this] { return !view->isLoading(); }, 20000);
    }
    // Generates the code and loads its image, as the screen does when the text appears.
    bool publish()
    {
        // After a good upload the area is Loading. After a failed one it is back at
        // GenerateButton, and there would be no image to wait for.
        if (!generateAndWait() || view->codeArea() != ReconstructionPrimaryView::CodeArea::Loading)
            return false;
        view->loadingAppeared();
        return QTest::qWaitFor([this] { return view->codeArea() == ReconstructionPrimaryView::CodeArea::Code; }, 20000);
    }
    CapturingConsole &console() { return fixture->services.console; }
    MemoryCredentialStore &credentials() { return fixture->services.credentials; }
    // Gives a null string when no key is stored. It reads the store directly, so it shows what was
    // really kept and not what the view has in its fields.
    QString storedKey() const { return fixture->services.credentials.values.value(QStringLiteral("APIKey")); }

    // Members are destroyed in reverse order: the view goes first, then the fixture whose
    // environment pointer it was given, and the service last. Moving `view` above `fixture` would
    // leave the view with a dangling pointer during teardown.
    DevService service;
    bool started = false;
    bool reconstructing = false;
    std::unique_ptr<ScreenFixture> fixture;
    QString outputFile;
    std::unique_ptr<ReconstructionPrimaryView> view;
};
} // namespace

class ReconstructionPrimaryViewTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test. The tests compare whole sentences, and those come through
    // the localisation set up here.
    void initTestCase() { installTestLocalization(); }

    void generateShowsTheCodeAndKeepsAPngCopy_data()
    {
        QTest::addColumn<QString>("storedKey");
        QTest::addColumn<QString>("timestamp");
        QTest::addColumn<QString>("pngName");
        QTest::addColumn<QString>("message");
        QTest::newRow("no stored key") << QString() << "1714566896" << "Elomir-Object-Capture-app-1714566896.png"
                                       << "Your Elomir has been successfully generated. Tap it to access customization options.";
        QTest::newRow("stored key") << DevService::userKey << "1714566896" << "Elomir-Object-Capture-app-1714566896.png"
                                    << "Your Elomir has been successfully generated and added to your Elomir dashboard. "
                                       "Tap it to access customization options.";
        // The null timestamp makes ResultScreen remove the setting, so this row covers the
        // fallback name "default" for the PNG copy.
        QTest::newRow("no timestamp") << QString() << QString() << "Elomir-Object-Capture-app-default.png"
                                      << "Your Elomir has been successfully generated. Tap it to access customization options.";
    }

    void generateShowsTheCodeAndKeepsAPngCopy()
    {
        QFETCH(QString, storedKey);
        QFETCH(QString, timestamp);
        QFETCH(QString, pngName);
        ResultScreen screen({}, timestamp);
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        QVERIFY(screen.reconstructing);
        if (!storedKey.isEmpty())
            screen.credentials().values.insert(QStringLiteral("APIKey"), storedKey);
        // An older copy of the same name is replaced.
        const QString png = QDir(screen.fixture->services.documents.path()).filePath(pngName);
        // The old file holds text that is no PNG. If the view left it in place, loading the copy
        // further down would fail, so that load also proves the replacement.
        QFile old(png);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("not an image");
        old.close();

        QCOMPARE(screen.view->codeArea(), ReconstructionPrimaryView::CodeArea::GenerateButton);
        screen.view->generate();
        // No event loop has run since generate(), so loading, the idle timer and the console line
        // must all be set within the call itself.
        QVERIFY(screen.view->isLoading());
        QVERIFY(screen.fixture->services.device->isIdleTimerDisabled());
        QVERIFY(screen.console().contains(QStringLiteral("Elomir button tapped")));
        QVERIFY(QTest::qWaitFor([&] { return !screen.view->isLoading(); }, 20000));
        QVERIFY(!screen.fixture->services.device->isIdleTimerDisabled());
        QVERIFY(!screen.view->isShowingAlert());
        const QString address = screen.view->displayedImageUrlString().value_or(QString());
        // The code's id lies between the service's base address and this fixed ending. It differs
        // from run to run, so only the two ends are compared.
        QVERIFY2(address.startsWith(screen.service.baseUrl().toString()) && address.endsWith("/ar?default=1&size=1000"),
                 qPrintable(address));
        QCOMPARE(screen.view->imageUrlString(), screen.view->displayedImageUrlString());
        // A finished upload leaves the area at Loading. The image arrives only after
        // loadingAppeared(), which the screen calls when its loading text shows up.
        QCOMPARE(screen.view->codeArea(), ReconstructionPrimaryView::CodeArea::Loading);

        screen.view->loadingAppeared();
        QVERIFY(QTest::qWaitFor([&] { return screen.view->codeArea() == ReconstructionPrimaryView::CodeArea::Code; }, 20000));
        QVERIFY(!screen.view->loadedImage()->isNull());
        QImage copy;
        QVERIFY(copy.load(png, "PNG"));
        // Equal sizes tie the file to the image on screen; the load above has already shown that
        // it is a readable PNG.
        QCOMPARE(copy.size(), screen.view->loadedImage()->size());
        QVERIFY(screen.console().contains(QStringLiteral("Image saved successfully to ") + QUrl::fromLocalFile(png).toString()));
        QTEST(screen.view->codeMessage(), "message");
    }

    void uploadFailureShowsTheGenerationAlert_data()
    {
        QTest::addColumn<QStringList>("serviceArguments");
        QTest::addColumn<bool>("stopService");
        QTest::addColumn<QString>("message");
        // The injected error hits the first upload only, so this row can go on to a second try
        // that succeeds. With the service stopped there is nothing to try again.
        QTest::newRow("service says Error") << QStringList{"--fault", "upload:1:error"} << false << "Error: injected fault";
        QTest::newRow("no service") << QStringList{} << true << "Error, please try again later.";
    }

    void uploadFailureShowsTheGenerationAlert()
    {
        QFETCH(QStringList, serviceArguments);
        QFETCH(bool, stopService);
        ResultScreen screen(serviceArguments);
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        if (stopService)
            screen.service.stop();
        QVERIFY(screen.generateAndWait());
        QVERIFY(screen.view->isShowingAlert());
        QTEST(screen.view->alertMessage(), "message");
        QCOMPARE(screen.view->alertTitle(),
                 QStringLiteral("An error occurred during generation. Please check your internet connection and try again."));
        // A failed upload must bring the button back and release the idle timer, or the user would
        // be stuck on the loading text with a display that never sleeps.
        QCOMPARE(screen.view->codeArea(), ReconstructionPrimaryView::CodeArea::GenerateButton);
        QVERIFY(!screen.fixture->services.device->isIdleTimerDisabled());

        // "OK" closes it, and the button works again.
        screen.view->dismissAlert();
        QVERIFY(!screen.view->isShowingAlert());
        if (!stopService) {
            QVERIFY(screen.generateAndWait());
            QVERIFY(!screen.view->isShowingAlert());
            QCOMPARE(screen.view->codeArea(), ReconstructionPrimaryView::CodeArea::Loading);
        }
    }

    void saveToAccount_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("alert");
        QTest::addColumn<QString>("consoleLine");
        // Lengths 11 and 13 sit on either side of the accepted 12. `stored` says whether the
        // entered key replaces the earlier one, and an empty consoleLine means that the console is
        // not checked for a reply.
        QTest::newRow("11 characters") << "USERKEY0000" << false << unknownKeyMessage << QString();
        QTest::newRow("13 characters") << "USERKEY000011" << false << unknownKeyMessage << QString();
        QTest::newRow("12 characters, unknown to the service")
            << "ABCDEFGHIJKL" << true << "Failed please retry." << "Response: Refused: unknown API key";
        QTest::newRow("12 characters, the user's key")
            << DevService::userKey << true << "Elomir successfully saved on your account." << "Response: OK";
    }

    void saveToAccount()
    {
        QFETCH(QString, key);
        QFETCH(bool, stored);
        ResultScreen screen;
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        QVERIFY(screen.publish());
        // Put in after publish(), so the code was generated without a key. The field picks it up
        // in accountFieldAppeared(), which shows that the store is read at that moment and not
        // only when the view is built.
        screen.credentials().values.insert(QStringLiteral("APIKey"), QStringLiteral("EARLIERKEY01"));

        screen.view->toggleSaveOnElomir();
        QVERIFY(screen.view->isTextFieldVisible());
        QCOMPARE(screen.view->codeMessage(),
                 QStringLiteral("Please enter your API key to save the Elomir to your Elomir account."));
        screen.view->accountFieldAppeared();
        QCOMPARE(screen.view->apiKey(), QStringLiteral("EARLIERKEY01"));

        screen.view->setApiKey(key);
        // The store is compared directly after this call, before any reply can be handled. A key
        // of 12 characters is therefore kept even if the service later refuses it, as the
        // "ABCDEFGHIJKL" row shows.
        screen.view->saveOnElomir();
        // A key of the right length is stored before the request goes out.
        QCOMPARE(screen.storedKey(), stored ? key : QStringLiteral("EARLIERKEY01"));
        QVERIFY(QTest::qWaitFor([&] { return screen.view->isShowingAlert(); }, 20000));
        QTEST(screen.view->alertMessage(), "alert");
        QFETCH(QString, consoleLine);
        if (!consoleLine.isEmpty())
            QVERIFY2(screen.console().contains(consoleLine), qPrintable(screen.console().lines().join(" | ")));
        QVERIFY(screen.view->isTextFieldVisible()); // the field stays
        // The key never reaches the console or the log.
        for (const QString &line : screen.console().lines())
            QVERIFY2(!line.contains(key), qPrintable(line));
        for (const QString &line : screen.fixture->services.logSink->messages())
            QVERIFY2(!line.contains(key), qPrintable(line));
    }

    void saveToAccountFailuresAreTold_data()
    {
        QTest::addColumn<QStringList>("serviceArguments");
        QTest::addColumn<QString>("consoleLine");
        QTest::addColumn<QString>("alert");
        QTest::addColumn<bool>("faultOnce"); // a second try reaches the service
        // The two texts separate a request that did not get through from one the service answered
        // with a failure, so that only the first sends the user to their connection.
        const QString notSent = "The Elomir could not be saved on your account. Please check your internet connection and try again.";
        const QString failed = "The service could not save the Elomir on your account. Please try again later.";
        QTest::newRow("status 500") << QStringList{"--fault", "save:1:status=500"} << "Server error" << failed << true;
        QTest::newRow("connection dropped") << QStringList{"--fault", "save:*:drop"} << "Error encountered: " << notSent << false;
    }

    void saveToAccountFailuresAreTold()
    {
        QFETCH(QStringList, serviceArguments);
        QFETCH(QString, consoleLine);
        ResultScreen screen(serviceArguments);
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        QVERIFY(screen.publish());
        screen.view->toggleSaveOnElomir();
        screen.view->setApiKey(DevService::userKey);
        screen.view->saveOnElomir();
        QVERIFY(QTest::qWaitFor([&] { return screen.view->isShowingAlert(); }, 20000));
        // The row for the dropped connection gives just the start of the line, so a match inside a
        // line has to be enough here.
        QVERIFY(screen.console().anyContains(consoleLine));
        QTEST(screen.view->alertMessage(), "alert");
        // The field and its button stay: the user can try again.
        screen.view->dismissAlert();
        QVERIFY(screen.view->isTextFieldVisible());
        QFETCH(bool, faultOnce);
        // The "save:*" fault applies to every try, so a second one could not succeed. Only the
        // fault on the first request leaves something to repeat.
        if (!faultOnce)
            return;
        screen.view->saveOnElomir();
        QVERIFY(QTest::qWaitFor([&] { return screen.view->isShowingAlert(); }, 20000));
        QCOMPARE(screen.view->alertMessage(), QStringLiteral("Elomir successfully saved on your account."));
    }

    // A 2xx answer without a readable text may have saved the code: nothing is shown,
    // and the console says what came.
    void saveWithoutAReadableAnswerShowsNothing_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        // The byte 0xff cannot occur anywhere in UTF-8, so this body can't be decoded, whereas the
        // empty one decodes to nothing.
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\xfd");
    }

    void saveWithoutAReadableAnswerShowsNothing()
    {
        QFETCH(QByteArray, body);
        RawHttpServer peer;
        ResultScreen screen({}, QStringLiteral("1714566896"), peer.base());
        // The upload's answer points back at the peer, so the image request arrives there too and
        // is served by the "/abc/" entry. Both answers must be in place before publish(). The base
        // already ends in a slash, which is why "abc" follows it directly.
        peer.on("/apis/objectcapture_catch.php", 200, (peer.base() + "abc/ar?default=1&size=1000").toUtf8());
        peer.on("/abc/", 200, RawHttpServer::png(QSize(40, 40)), "Content-Type: image/png\r\n");
        peer.on("/apis/objectcapture_savetoaccount.php", 200, body);
        QVERIFY(screen.publish());
        screen.view->toggleSaveOnElomir();
        screen.view->setApiKey(DevService::userKey);
        screen.view->saveOnElomir();
        // No alert is expected, so there is none to wait for. The console line marks the point
        // where the reply has been handled, and processEvents() then gives an alert that was still
        // queued the chance to appear and fail the test.
        QVERIFY(QTest::qWaitFor([&] { return screen.console().contains(QStringLiteral("Invalid response data")); }, 20000));
        QCoreApplication::processEvents();
        QVERIFY(!screen.view->isShowingAlert());
        QCOMPARE(screen.view->alertMessage(), QString());
        QCOMPARE(screen.storedKey(), DevService::userKey);
        QVERIFY(screen.view->isTextFieldVisible());
    }

    // A service that echoes the form back: the key is not printed, and the reply is cut.
    void saveReplyIsQuotedWithoutTheKey()
    {
        RawHttpServer peer;
        ResultScreen screen({}, QStringLiteral("1714566896"), peer.base());
        peer.on("/apis/objectcapture_catch.php", 200, (peer.base() + "abc/ar?default=1&size=1000").toUtf8());
        peer.on("/abc/", 200, RawHttpServer::png(QSize(40, 40)), "Content-Type: image/png\r\n");
        QVERIFY(screen.publish());
        // Twelve characters, so the length check lets it through. The plus and the ampersand
        // become %2B and %26 when encoded, so the echo holds the key in two different spellings
        // and both must be removed.
        const QString key = QStringLiteral("USER+KEY&001");
        const QByteArray echo = "Refused: key=" + QUrl::toPercentEncoding(key) + " (" + key.toUtf8() + ") " + QByteArray(5000, '.');
        peer.on("/apis/objectcapture_savetoaccount.php", 200, echo);
        screen.view->toggleSaveOnElomir();
        screen.view->setApiKey(key);
        screen.view->saveOnElomir();
        QVERIFY(QTest::qWaitFor([&] { return screen.view->isShowingAlert(); }, 20000));
        // A status of 200 is not enough for success: a readable text other than the confirmation
        // is reported as a failure.
        QCOMPARE(screen.view->alertMessage(), QStringLiteral("Failed please retry."));
        const QStringList responses = screen.console().lines().filter("Response: Refused");
        QCOMPARE(responses.size(), 1);
        QVERIFY2(!responses[0].contains(key) && !responses[0].contains(QUrl::toPercentEncoding(key)), qPrintable(responses[0]));
        // The body has more than 5000 characters, so a line under 1000 shows that the console gets
        // a shortened reply.
        QVERIFY(responses[0].size() < 1000);
    }

    // What the upload answered cannot be fetched: the user is told and can generate again.
    void unusableCodeAddressesAreTold_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("local file") << QByteArray("file:///etc/passwd");
        QTest::newRow("javascript") << QByteArray("javascript:alert(1)");
        QTest::newRow("relative") << QByteArray("abc/ar?default=1&size=1000");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("huge") << "http://127.0.0.1/" + QByteArray(3000, 'a');
        QTest::newRow("longer than any reply") << "http://127.0.0.1/" + QByteArray(9000, 'a');
        QTest::newRow("look-alike host") << QByteArray("http://127.0.0.1:80@other.example/abc/ar?default=1&size=1000");
    }

    void unusableCodeAddressesAreTold()
    {
        QFETCH(QByteArray, reply);
        RawHttpServer peer;
        // The entry for "/" also answers the upload path, so every request to this peer gets the
        // row's reply.
        peer.on("/", 200, reply);
        ResultScreen screen({}, QStringLiteral("1714566896"), peer.base());
        QVERIFY(screen.generateAndWait());
        QVERIFY(screen.view->isShowingAlert());
        // The service did answer: the title does not send the user to their connection.
        QCOMPARE(screen.view->alertTitle(), QStringLiteral("The service's answer is not a code address."));
        QCOMPARE(screen.view->alertMessage(),
                 QStringLiteral("The service's answer is not the address of an Elomir. Please try again."));
        QCOMPARE(screen.view->codeArea(), ReconstructionPrimaryView::CodeArea::GenerateButton);
        screen.view->dismissAlert();
        QVERIFY(screen.generateAndWait());
        // One request for each generate() and none for an image, so an address that was turned
        // down is not fetched from the peer.
        QCOMPARE(peer.requests.size(), 2);

        // A failure to reach the service later has the generation title again.
        QSignalSpy titles(screen.view.get(), &ReconstructionPrimaryView::alertTitleChanged);
        screen.view->dismissAlert();
        // Replaces the earlier answer for "/": the peer now takes the request and closes without a
        // reply, which counts as not reaching the service.
        peer.on("/", RawHttpServer::Answer{RawHttpServer::Behaviour::closeAfterRequest, {}});
        QVERIFY(screen.generateAndWait());
        QVERIFY(screen.view->isShowingAlert());
        QCOMPARE(screen.view->alertTitle(), ReconstructionPrimaryView::generationAlertTitle);
        QCOMPARE(titles.size(), 1);
    }

    // The code image does not come: the screen says so and offers to try again, which
    // loads it once the service delivers.
    void codeImageFailureIsToldWithARetry_data()
    {
        QTest::addColumn<QStringList>("serviceArguments");
        // Both faults hit the first image request only, so the retry at the end gets a proper
        // image. The second row delivers something that can't be read as an image.
        QTest::newRow("status 500") << QStringList{"--fault", "image:1:status=500"};
        QTest::newRow("not an image") << QStringList{"--fault", "image:1:error"};
    }

    void codeImageFailureIsToldWithARetry()
    {
        QFETCH(QStringList, serviceArguments);
        ResultScreen screen(serviceArguments);
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        QVERIFY(screen.generateAndWait());
        QCOMPARE(screen.view->codeArea(), ReconstructionPrimaryView::CodeArea::Loading);
        screen.view->loadingAppeared();
        QVERIFY(QTest::qWaitFor([&] { return !screen.view->codeImageError().isEmpty(); }, 20000));
        QCOMPARE(screen.view->codeImageError(), QStringLiteral("Your Elomir could not be loaded."));
        QVERIFY(screen.console().anyContains("Error loading image: "));
        // A failed image does not send the screen back to the generate button: the upload was
        // good, so its address is kept for the retry.
        QCOMPARE(screen.view->codeArea(), ReconstructionPrimaryView::CodeArea::Loading);
        // The text made again does not start another request by itself.
        screen.view->loadingAppeared();
        QCOMPARE(screen.console().lines().filter("Error loading image: ").size(), 1);

        screen.view->retryCodeImage();
        // The error is cleared within the call, before the new request has finished, so the old
        // message does not stay up during the second load.
        QVERIFY(screen.view->codeImageError().isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return screen.view->codeArea() == ReconstructionPrimaryView::CodeArea::Code; }, 20000));
        QVERIFY(QFileInfo::exists(screen.view->codeImageFile()));
    }

    void apiKeySheet()
    {
        ResultScreen screen;
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        screen.credentials().values.insert(QStringLiteral("APIKey"), QStringLiteral("EARLIERKEY01"));
        // A second view on the same environment: the one inside `screen` was built before the key
        // was stored, and this test checks that a new view starts with the stored key in its
        // field.
        ReconstructionPrimaryView view(screen.fixture->environment.get(), screen.outputFile);
        QCOMPARE(view.enteredAPIKey(), QStringLiteral("EARLIERKEY01"));

        view.openAPIKeyEntry();
        QVERIFY(view.showAPIKeyEntry());
        // A key of the wrong length removes the stored one and clears the field.
        view.setEnteredAPIKey(QStringLiteral("SHORTKEY"));
        // Stricter than saveOnElomir(), which leaves the stored key alone when the entered one has
        // the wrong length. Here the eight characters of "SHORTKEY" delete it, and the sheet stays
        // open for another try.
        view.saveAPIKey();
        QVERIFY(!screen.credentials().values.contains(QStringLiteral("APIKey")));
        QCOMPARE(view.enteredAPIKey(), QString());
        QVERIFY(view.showAPIKeyEntry());

        view.setEnteredAPIKey(QStringLiteral("NEWUSERKEY01"));
        view.saveAPIKey();
        QCOMPARE(screen.storedKey(), QStringLiteral("NEWUSERKEY01"));
        QVERIFY(!view.showAPIKeyEntry());

        view.openAPIKeyEntry();
        // Closing the sheet this way must not write anything, so the key saved just before is
        // still there.
        view.cancelAPIKeyEntry();
        QVERIFY(!view.showAPIKeyEntry());
        QCOMPARE(screen.storedKey(), QStringLiteral("NEWUSERKEY01"));
    }

    // The service's message is shown whole, only without the key it may echo.
    void generationAlertShowsTheWholeReplyWithoutTheKey()
    {
        RawHttpServer peer;
        ResultScreen screen({}, QStringLiteral("1714566896"), peer.base());
        const QByteArray tail(600, '.');
        // The status is 200, yet a text that starts with "Error: " counts as a failed generation
        // and goes into the alert. The 600 dots show that the alert does not shorten it, and the
        // key in the middle becomes "<private>".
        peer.on("/apis/objectcapture_catch.php", 200, "Error: quota reached for APPKEY000001 " + tail);
        QVERIFY(screen.generateAndWait());
        QVERIFY(screen.view->isShowingAlert());
        QCOMPARE(screen.view->alertMessage(), QStringLiteral("Error: quota reached for <private> ") + QString::fromLatin1(tail));
    }

    // The outcome's note that the key was not kept comes from the catalogue.
    void keyNotKeptIsLocalised()
    {
        RawHttpServer peer;
        ResultScreen screen({}, QStringLiteral("1714566896"), peer.base());
        peer.on("/apis/objectcapture_catch.php", 200, (peer.base() + "abc/ar?default=1&size=1000").toUtf8());
        peer.on("/abc/", 200, RawHttpServer::png(QSize(40, 40)), "Content-Type: image/png\r\n");
        peer.on("/apis/objectcapture_savetoaccount.php", 200, "OK");
        QVERIFY(screen.publish());
        // The placeholder %1 takes the reason, which can vary, so the checks below compare only
        // the French text in front of it.
        TestTranslation french({{"The API key could not be kept on this device: %1 (Result screen)",
                                 QStringLiteral("La clé n'a pas pu être gardée : %1")}});
        // Only storing the key fails; the save request still goes out and is answered with "OK".
        // The alert therefore tells the outcome first and adds the note about the key after a
        // blank line.
        screen.credentials().failWrites = true;
        screen.view->toggleSaveOnElomir();
        screen.view->setApiKey(DevService::userKey);
        screen.view->saveOnElomir();
        QVERIFY(QTest::qWaitFor([&] { return screen.view->isShowingAlert(); }, 20000));
        QVERIFY2(screen.view->alertMessage().contains(QStringLiteral("\n\nLa clé n'a pas pu être gardée : ")),
                 qPrintable(screen.view->alertMessage()));
        screen.view->dismissAlert();
        // The sheet has no request of its own whose outcome could carry the note, so it shows the
        // same text in apiKeyEntryError().
        screen.view->openAPIKeyEntry();
        screen.view->setEnteredAPIKey(QStringLiteral("NEWUSERKEY01"));
        screen.view->saveAPIKey();
        QVERIFY2(screen.view->apiKeyEntryError().startsWith(QStringLiteral("La clé n'a pas pu être gardée : ")),
                 qPrintable(screen.view->apiKeyEntryError()));
    }

    void apiKeySheetWithoutASecureStoreSaysSo()
    {
        ResultScreen screen;
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        screen.credentials().failWrites = true;
        screen.view->openAPIKeyEntry();
        screen.view->setEnteredAPIKey(QStringLiteral("NEWUSERKEY01"));
        screen.view->saveAPIKey();
        // The sheet must not close as it does after a successful save, or the user would take the
        // key for stored.
        QVERIFY(screen.view->showAPIKeyEntry());
        QVERIFY(!screen.view->apiKeyEntryError().isEmpty());
        QVERIFY(!screen.credentials().values.contains(QStringLiteral("APIKey")));
    }

    void codeMenu()
    {
        ResultScreen screen;
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        QVERIFY(screen.publish());
        const QString base = screen.service.baseUrl().toString();
        const QString address = *screen.view->displayedImageUrlString();
        // Cuts the id out of the address: mid() drops the base and chopped() the fixed ending, so
        // base + "abc/ar?default=1&size=1000" gives "abc". chopped() requires the text to be at
        // least as long as what it removes.
        const QString id = address.mid(base.size()).chopped(QStringLiteral("/ar?default=1&size=1000").size());
        QVERIFY(!id.isEmpty());

        // Pairs a menu action with the address it should open. The member pointer lets the loop
        // put all three actions through the same opening and closing checks.
        struct Page {
            void (ReconstructionPrimaryView::*action)();
            QString url;
        };
        const QList<Page> pages{{&ReconstructionPrimaryView::openScaleModel, base + "apis/scale3dmodel.php?id=" + id},
                                {&ReconstructionPrimaryView::openBannerCustomisation,
                                 base + "apis/bannercustomization.php?id=" + id},
                                {&ReconstructionPrimaryView::openDesignCustomisation, base + "qrcustom/?lang=en&id=" + id}};
        for (const Page &page : pages) {
            (screen.view.get()->*page.action)();
            QVERIFY(screen.view->isWebViewPresented());
            QCOMPARE(screen.view->webViewModel()->url().toString(), page.url);
            screen.view->webViewClosed();
            QVERIFY(!screen.view->isWebViewPresented());
        }

        // No share sheet on this desktop: the image goes to the clipboard, and the sheet's
        // stand-in says so.
        QGuiApplication::clipboard()->clear();
        screen.view->shareIt();
        QVERIFY(screen.view->isSharing());
        QCOMPARE(screen.view->shareMessage(), QStringLiteral("Your Elomir has been copied to the clipboard."));
        // QImage comparison also depends on the pixel format, and the clipboard may hand back
        // another one than it was given. Converting both sides leaves only the colours to compare.
        QCOMPARE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32),
                 screen.view->loadedImage()->convertToFormat(QImage::Format_RGB32));
        screen.view->shareSheetClosed();
        QVERIFY(!screen.view->isSharing());

        screen.view->toggleSaveOnElomir();
        QVERIFY(screen.view->isTextFieldVisible());
        // The second call hides the field again, and the message must return from the API key
        // prompt to the one about the finished code.
        screen.view->toggleSaveOnElomir();
        QVERIFY(!screen.view->isTextFieldVisible());
        QCOMPARE(screen.view->codeMessage(),
                 QStringLiteral("Your Elomir has been successfully generated. Tap it to access customization options."));
    }

    void saveInPhotos_data()
    {
        QTest::addColumn<bool>("libraryAvailable");
        QTest::addColumn<QString>("message");
        QTest::newRow("saved") << true << "Your Elomir has been saved successfully in your Photos library.";
        QTest::newRow("library refuses") << false << "The photo library is not available.";
    }

    void saveInPhotos()
    {
        QFETCH(bool, libraryAvailable);
        ResultScreen screen;
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        QVERIFY(screen.publish());
        const QString library = screen.fixture->services.device->photoLibraryPath();
        if (!libraryAvailable) {
            // A file where the library's folder should be.
            QDir().mkpath(QFileInfo(library).absolutePath());
            // Opening creates a plain file at the library's path, so no folder can be made there.
            // It stays on disk when `blocker` goes out of scope, and saveInPhotos() then meets it.
            QFile blocker(library);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        screen.view->saveInPhotos();
        QVERIFY(QTest::qWaitFor([&] { return screen.view->isShowingAlert(); }, 5000));
        QTEST(screen.view->alertMessage(), "message");
        if (libraryAvailable)
            QCOMPARE(QDir(library).entryList(QStringList{"*.png"}, QDir::Files).size(), 1);
    }

    void viewInARAndLeaving()
    {
        ResultScreen screen;
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        QVERIFY(screen.reconstructing);
        // Not while an upload runs.
        screen.view->generate();
        screen.view->viewInAR();
        QVERIFY(!screen.view->showModelView());
        QCOMPARE(screen.fixture->model->state(), ModelState::reconstructing);
        QVERIFY(QTest::qWaitFor([&] { return !screen.view->isLoading(); }, 20000));

        screen.view->viewInAR();
        QVERIFY(screen.console().contains(QStringLiteral("USDZ button tapped")));
        QCOMPARE(screen.fixture->model->state(), ModelState::viewing);
        // Moving on to the viewer also lets go of the photogrammetry session, which the finished
        // model no longer needs.
        QVERIFY(!screen.fixture->model->photogrammetrySession());
        QVERIFY(screen.view->showModelView());

        screen.view->disappear();
        QVERIFY(screen.console().contains(QStringLiteral("View disappeared")));
        QVERIFY(!screen.view->showModelView());
    }

    void resetStartsANewCapture()
    {
        ResultScreen screen;
        QVERIFY2(screen.started, qPrintable(screen.service.errorString()));
        QVERIFY(screen.reconstructing);
        const int sessionsBefore = screen.fixture->captureSessions.sessions.size();
        screen.view->reset();
        QVERIFY(screen.console().contains(QStringLiteral("Cancel button tapped")));
        // The model passes through ready on its way to capturing. The final state alone would not
        // show that, so the fixture's list of states is searched.
        QVERIFY(screen.fixture->states.contains(ModelState::ready));
        QCOMPARE(screen.fixture->model->state(), ModelState::capturing);
        QCOMPARE(screen.fixture->captureSessions.sessions.size(), sessionsBefore + 1);
    }

    // "Reset" is open while the upload runs; its late reply must not turn the lock back
    // on under the capture screen that came next.
    void lateUploadReplyLeavesTheNextCaptureScreenAwake()
    {
        RawHttpServer peer;
        ResultScreen screen({}, QStringLiteral("1714566896"), peer.base());
        QVERIFY(screen.reconstructing);
        // A held answer keeps the upload open until releaseHeld(), which lets the test put the
        // reply exactly after the change of screens.
        peer.on("/apis/objectcapture_catch.php",
                {RawHttpServer::Behaviour::held,
                 RawHttpServer::reply(200, (peer.base() + "abc/ar?default=1&size=1000").toUtf8())});
        Device &device = *screen.fixture->services.device;
        screen.view->generate();
        QVERIFY(device.isIdleTimerDisabled());
        // Waiting until the peer holds the request makes sure that it has really been sent.
        // Otherwise reset() could come first and there would be no late reply to test.
        QVERIFY(QTest::qWaitFor([&] { return peer.heldCount() == 1; }, 20000));

        screen.view->reset();
        QCOMPARE(screen.fixture->model->state(), ModelState::capturing);
        // This is the smart pointer's reset(), which destroys the view; the call with the arrow a
        // few lines above is the view's own method. The upload now outlives the screen that
        // started it.
        screen.view.reset(); // the root screen drops the result sheet
        ScreenEnvironment captureEnvironment;
        captureEnvironment.appModel = screen.fixture->model.get();
        captureEnvironment.logging = &screen.fixture->services.logging;
        captureEnvironment.scheduler = &screen.fixture->services.scheduler;
        // The capture screen gets the same device as the result screen, so both act on one idle
        // timer flag. With separate devices the late reply could not disturb anything.
        captureEnvironment.device = &device;
        CapturePrimaryView capture(captureEnvironment, screen.fixture->captureSessions.last());
        capture.appear();
        QVERIFY(device.isIdleTimerDisabled());

        peer.releaseHeld();
        // The console line shows that the reply was handled although its view is gone. The events
        // processed after it let any queued follow-up touch the flag before it is checked.
        QVERIFY(QTest::qWaitFor([&] { return screen.console().anyContains(QStringLiteral("Data: ")); }, 20000));
        QCoreApplication::processEvents();
        QVERIFY(device.isIdleTimerDisabled());
        capture.disappear();
        // Once the capture screen has gone the flag must clear, which shows that the result screen
        // left no hold on it behind.
        QVERIFY(!device.isIdleTimerDisabled());
    }

    void screenLockIsOffWhileReconstructing()
    {
        ScreenFixture fixture;
        // The path is only handed over: this test writes no model there and calls nothing that
        // uploads one.
        ReconstructionPrimaryView view(fixture.environment.get(), QStringLiteral("/tmp/model.usdz"));
        QVERIFY(view.showsReconstruction());
        view.reconstructionAppeared();
        QVERIFY(fixture.services.device->isIdleTimerDisabled());
        view.setCompleted(true);
        QVERIFY(!view.showsReconstruction());
        view.reconstructionDisappeared();
        QVERIFY(!fixture.services.device->isIdleTimerDisabled());
        // A cancelled run keeps the reconstruction screen up.
        view.setCancelled(true);
        QVERIFY(view.showsReconstruction());
    }
};

QTEST_MAIN(ReconstructionPrimaryViewTest)
#include "tst_ReconstructionPrimaryView.moc"
