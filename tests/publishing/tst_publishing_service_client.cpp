// The publishing service client over real loopback HTTP: the exact request bytes (seen
// by a raw recording server), the reply parsing, the round trip against the local
// service with a real QR code, and the unsafe inputs it refuses.
#include "ConsoleQuote.h"
#include "DevService.h"
#include "PublishingServiceClient.h"
#include "RawHttpServer.h"
#include "TestServices.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QtTest>

namespace {
// The address is passed on as given, even when it is not a usable URL: some tests need the client
// to meet one and refuse it.
ServiceSettings settingsFor(const QString &base, const QString &appKey = DevService::appKey)
{
    ServiceSettings settings;
    settings.baseUrl = QUrl(base);
    settings.appApiKey = appKey;
    settings.siteName = QStringLiteral("Elomir");
    settings.webHost = QStringLiteral("elomir.example");
    return settings;
}

// The QFile closes when the function returns, so the content is on disk before the client opens
// the path.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = QDir(dir.path()).filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
    return path;
}

// Collects what the client's callbacks deliver. One object may serve several calls; the values
// then stand in the order in which they arrived.
template <typename T>
struct Results {
    QList<T> values;
    // Set by |= and not reset, so a single call on another thread stays visible to the end of the
    // test.
    bool offMainThread = false;
    std::function<void(T)> callback()
    {
        // The lambda keeps a pointer to this object, which must therefore stay in place until the
        // last result has come.
        return [this](T value) {
            offMainThread |= QThread::currentThread() != qApp->thread();
            values.append(value);
        };
    }
};
// A loopback peer that takes one request at the pace the test sets: Qt reads no further
// than the test has asked, so the sender sees its bytes move only as fast as that.
struct SlowReader : QObject {
    SlowReader()
    {
        // Port 0 lets the system pick a free port; base() reports the one it chose.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            socket = server.nextPendingConnection();
            // With a limit set, Qt stops taking bytes from the system once 64 KiB wait unread. The
            // system's buffers then fill up and the sender is held back.
            socket->setReadBufferSize(64 * 1024);
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()); }
    // Reads until `total` bytes of the request have come.
    bool readUpTo(qint64 total)
    {
        // qWaitFor keeps the event loop running, which both the sender and this socket need.
        // `total` counts from the start of the request, head included, and a call asks for no more
        // than what is still lacking, so calls with growing totals move the request on by known
        // amounts.
        return QTest::qWaitFor([&] {
            request += socket->read(total - request.size());
            return request.size() >= total;
        }, 20000);
    }
    // Takes the rest of the request at full speed, for when the pace no longer matters.
    bool readRequest()
    {
        // 0 means no limit and lifts the brake set on connection.
        socket->setReadBufferSize(0);
        return QTest::qWaitFor([&] {
            request += socket->readAll();
            // The request is complete when the blank line after the head and Content-Length
            // further bytes are in. With the blank line at 200 and a length of 50 that is 200 + 4
            // + 50 = 254 bytes.
            const qsizetype end = request.indexOf("\r\n\r\n");
            const QByteArray length = RawHttpServer::header(request, "Content-Length");
            return end >= 0 && request.size() >= end + 4 + length.toLongLong();
        }, 60000);
    }
    void answer(const QByteArray &body) { socket->write(RawHttpServer::reply(200, body)); }

    QTcpServer server;
    // Null until the client connects, so a test waits for it before reading.
    QTcpSocket *socket = nullptr;
    // The bytes read so far, head and body together; readUpTo and readRequest both append to it.
    QByteArray request;
};
} // namespace

// Makes the enum usable as a column type of the data tables and in QFETCH.
Q_DECLARE_METATYPE(SaveToAccountResult::Kind)
Q_DECLARE_METATYPE(UploadResult::Kind)

class TestPublishingServiceClient : public QObject {
    Q_OBJECT

private slots:
    // Compares the whole body byte by byte. That works because the test's source of UUIDs counts
    // up from 1, which makes the boundary predictable.
    void uploadSendsTheExactMultipartBytes()
    {
        TestServices services;
        RawHttpServer server;
        // This answer also serves the paths under /apis/ that the client posts to.
        server.on("/", 200, "http://x/");
        PublishingServiceClient client(settingsFor(server.base()), services.credentials, services.console, services.uuids, services.scheduler);
        // The length is given because the content has a zero byte in it, where a plain C string
        // would end. The line break followed by "--Boundary-" resembles a delimiter, and the bytes
        // must still pass unchanged.
        const QByteArray model("PK\x03\x04\r\n--Boundary-\0binary\r\n", 26);
        const QString path = writeFile(services.temp, "Elomir-Object-Capture-app-1714566896.usdz", model);
        Results<UploadResult> results;
        client.uploadModel(QUrl::fromLocalFile(path), "KEY-key-1234", results.callback());
        client.uploadModel(QUrl::fromLocalFile(path), "KEY-key-1234", results.callback());
        // The requests run in the event loop, so the test has to wait; the results cannot be there
        // yet when uploadModel returns.
        QTRY_COMPARE(results.values.size(), 2);
        QCOMPARE(server.requests.size(), 2);

        const QByteArray request = server.requests.first();
        QVERIFY(request.startsWith("POST /apis/objectcapture_catch.php HTTP/1.1\r\n"));
        const QByteArray boundary = "Boundary-00000000-0000-0000-0000-000000000001";
        QCOMPARE(RawHttpServer::header(request, "Content-Type"), "multipart/form-data; boundary=" + boundary);
        // The key comes before the file. Parts are separated by "--" and the boundary, and the
        // last delimiter has another "--" behind it.
        const QByteArray expected = "--" + boundary + "\r\n"
                                    "Content-Disposition: form-data; name=\"apiKey\"\r\n\r\n"
                                    "KEY-key-1234\r\n"
                                    "--" + boundary + "\r\n"
                                    "Content-Disposition: form-data; name=\"file\"; filename=\"Elomir-Object-Capture-app-1714566896.usdz\"\r\n"
                                    "Content-Type: model/vnd.usdz+zip\r\n\r\n"
                                    + model + "\r\n"
                                    "--" + boundary + "--\r\n";
        QCOMPARE(RawHttpServer::body(request), expected);
        // A new boundary for every upload, the same in header and body.
        const QByteArray second = server.requests.last();
        // The second upload takes the next UUID, so the number ends in 2.
        const QByteArray secondBoundary = "Boundary-00000000-0000-0000-0000-000000000002";
        QCOMPARE(RawHttpServer::header(second, "Content-Type"), "multipart/form-data; boundary=" + secondBoundary);
        QVERIFY(RawHttpServer::body(second).startsWith("--" + secondBoundary + "\r\n"));
        QVERIFY(RawHttpServer::body(second).endsWith("\r\n--" + secondBoundary + "--\r\n"));
        QVERIFY(!results.offMainThread);
    }

    void uploadReplies_data()
    {
        // The body is what the server sends; kind and text are what the caller must get, and
        // consoleLine is the second line in the console.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<UploadResult::Kind>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("consoleLine");
        const auto address = UploadResult::Kind::codeImageAddress;
        const auto failure = UploadResult::Kind::failure;
        QTest::newRow("address") << 200 << QByteArray("http://s/abc/ar?default=1&size=1000") << address
                                 << "http://s/abc/ar?default=1&size=1000" << "Data: http://s/abc/ar?default=1&size=1000";
        // The word "Error" with a capital makes the reply a failure wherever it stands; the row
        // below shows that "error" does not.
        QTest::newRow("Error anywhere") << 200 << QByteArray("Upload Error: too big") << failure << "Upload Error: too big"
                                        << "Data: Upload Error: too big";
        QTest::newRow("lower-case error") << 200 << QByteArray("no error here") << address << "no error here" << "Data: no error here";
        // An empty reply is still valid text and counts as an address, an empty one.
        QTest::newRow("empty") << 200 << QByteArray() << address << "" << "Data: ";
        // These bytes are not valid UTF-8, so there is no text to show and a fixed message takes
        // its place.
        QTest::newRow("not UTF-8") << 200 << QByteArray("\xff\xfe\xfd") << failure
                                   << "Error, no data received. Please try again later." << "No Data";
        // The status does not decide the outcome of an upload, and the spaces around the text are
        // kept.
        QTest::newRow("status not looked at") << 500 << QByteArray(" http://s/x ") << address << " http://s/x " << "Data:  http://s/x ";
    }

    // Sends each body through a real request and checks both outlets: the result for the caller
    // and the lines for the console.
    void uploadReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(UploadResult::Kind, kind);
        QFETCH(QString, text);
        QFETCH(QString, consoleLine);
        TestServices services;
        RawHttpServer server;
        server.on("/", status, body);
        PublishingServiceClient client(settingsFor(server.base()), services.credentials, services.console, services.uuids, services.scheduler);
        Results<UploadResult> results;
        client.uploadModel(QUrl::fromLocalFile(writeFile(services.temp, "m.usdz", "x")), "KEYKEYKEYKEY", results.callback());
        QTRY_COMPARE(results.values.size(), 1);
        QCOMPARE(results.values[0].kind, kind);
        QCOMPARE(results.values[0].text, text);
        // The line about the response comes first and the one about the data second. value() gives
        // an empty string when a line is absent, so the test fails without reading outside the
        // list.
        QVERIFY(services.console.lines().value(0).startsWith("Response: "));
        QCOMPARE(services.console.lines().value(1), consoleLine);
    }

    void uploadFailuresGiveExactlyOneResult_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("message");
        // Port 1 on the loopback is expected to have no listener, so the connection is refused at
        // once.
        QTest::newRow("nobody listening") << "http://127.0.0.1:1/" << "m.usdz" << "Error, please try again later.";
        // The address is as dead as in the row above, but the message is about the file: an
        // unreadable model is found out before the network matters.
        QTest::newRow("file missing") << "http://127.0.0.1:1/" << "missing.usdz" << "Error, the model file could not be read.";
        QTest::newRow("base not an address") << "not a base/" << "m.usdz" << "Error, the service address is not valid.";
        // A well-formed URL is not enough; one with the scheme file is refused with the same
        // message as text that is no address.
        QTest::newRow("base of another scheme") << "file:///tmp/" << "m.usdz" << "Error, the service address is not valid.";
    }

    void uploadFailuresGiveExactlyOneResult()
    {
        QFETCH(QString, base);
        QFETCH(QString, file);
        QFETCH(QString, message);
        TestServices services;
        // Writes m.usdz alone, so the row that names missing.usdz finds nothing there.
        writeFile(services.temp, "m.usdz", "x");
        PublishingServiceClient client(settingsFor(base), services.credentials, services.console, services.uuids, services.scheduler);
        Results<UploadResult> results;
        client.uploadModel(QUrl::fromLocalFile(QDir(services.temp.path()).filePath(file)), "KEYKEYKEYKEY", results.callback());
        // The callback must come later from the event loop, even for a failure known at once, so a
        // caller can finish its own setup first.
        QVERIFY(results.values.isEmpty()); // never inside the call
        QTRY_COMPARE(results.values.size(), 1);
        // Time for a second result to turn up: the wait above ends with the first one and would
        // miss it.
        QTest::qWait(50);
        QCOMPARE(results.values.size(), 1);
        QCOMPARE(results.values[0].kind, UploadResult::Kind::failure);
        QCOMPARE(results.values[0].text, message);
        QVERIFY(services.console.lines().value(0).startsWith("Error: "));
    }

    // The model and the keys go to the service only: a redirect is its answer, not
    // somewhere to send them again.
    void redirectsAreNotFollowed()
    {
        TestServices services;
        RawHttpServer server, elsewhere;
        // 307 asks the client to repeat the same method with the same body, so following it would
        // send the model and the key to the other server.
        server.on("/", 307, "", "Location: " + elsewhere.base().toUtf8() + "x\r\n");
        PublishingServiceClient client(settingsFor(server.base()), services.credentials, services.console, services.uuids, services.scheduler);
        Results<UploadResult> uploads;
        client.uploadModel(QUrl::fromLocalFile(writeFile(services.temp, "m.usdz", "x")), "KEYKEYKEYKEY", uploads.callback());
        Results<SaveToAccountResult> saves;
        client.saveToAccount("USERKEY00001", "abc", saves.callback());
        QTRY_COMPARE(uploads.values.size(), 1);
        QTRY_COMPARE(saves.values.size(), 1);
        // An upload does not look at the status, so the empty body of the redirect becomes an
        // empty address.
        QCOMPARE(uploads.values[0].kind, UploadResult::Kind::codeImageAddress);
        QCOMPARE(uploads.values[0].text, QString());
        // Saving does look at the status, and a 307 is not a success.
        QCOMPARE(saves.values[0].kind, SaveToAccountResult::Kind::serverFailure);
        // One request for the upload and one for the save, and below none at the redirect's
        // target.
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(elsewhere.requests.size(), 0);
    }

    // The server sends the key back in both the body and a header, the two parts of a reply that
    // could end up in the console or the log.
    void theKeyNeverReachesTheConsole()
    {
        TestServices services;
        RawHttpServer server;
        const QString key = "SECRETKEY123";
        server.on("/", 200, "Error: unknown key SECRETKEY123", "X-Echo: SECRETKEY123\r\n");
        PublishingServiceClient client(settingsFor(server.base()), services.credentials, services.console, services.uuids, services.scheduler);
        Results<UploadResult> results;
        client.uploadModel(QUrl::fromLocalFile(writeFile(services.temp, "m.usdz", "x")), key, results.callback());
        QTRY_COMPARE(results.values.size(), 1);
        // Without a line in the console the checks below would prove nothing.
        QVERIFY(!services.console.lines().isEmpty());
        QVERIFY(!services.console.anyContains(key));
        // The log is a second outlet beside the console and is searched in the same way.
        QVERIFY(!services.logSink->messages().join('\n').contains(key));
    }

    // Checks the fields, their order and their encoding in the body as sent.
    void saveToAccountSendsAFormBody()
    {
        TestServices services;
        RawHttpServer server;
        server.on("/", 200, "OK");
        PublishingServiceClient client(settingsFor(server.base()), services.credentials, services.console, services.uuids, services.scheduler);
        Results<SaveToAccountResult> results;
        client.saveToAccount("USERKEY00001", "abc123", results.callback());
        // Both values contain separators of the form encoding. Encoded, & becomes %26, = becomes
        // %3D, the space %20, + becomes %2B and é its two UTF-8 bytes %C3%A9; sent as they are,
        // "x&code=y" would add a second code field.
        client.saveToAccount("a&b=c d+é", "x&code=y", results.callback());
        QTRY_COMPARE(results.values.size(), 2);
        const QByteArray request = server.requests.first();
        QVERIFY(request.startsWith("POST /apis/objectcapture_savetoaccount.php HTTP/1.1\r\n"));
        QCOMPARE(RawHttpServer::header(request, "Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(RawHttpServer::body(request), QByteArray("key=USERKEY00001&code=abc123"));
        // Outside text stays inside its field.
        QCOMPARE(RawHttpServer::body(server.requests.last()), QByteArray("key=a%26b%3Dc%20d%2B%C3%A9&code=x%26code%3Dy"));
        // Covers both saves, as the flag keeps its value once set.
        QVERIFY(!results.offMainThread);
    }

    // Status and body both count here: the status is judged first, then whether the body is text,
    // then whether that text is OK.
    void saveToAccountReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<SaveToAccountResult::Kind>("kind");
        using K = SaveToAccountResult::Kind;
        QTest::newRow("OK") << 200 << QByteArray("OK") << K::saved;
        // White space around the word is ignored for the decision.
        QTest::newRow("OK and a line break") << 200 << QByteArray(" OK\r\n") << K::saved;
        // The comparison is case-sensitive.
        QTest::newRow("lower case") << 200 << QByteArray("ok") << K::rejected;
        // 201 shows that the statuses beside 200 can count as success, so the body decides.
        QTest::newRow("refusal") << 201 << QByteArray("Refused: unknown API key") << K::rejected;
        // A body of OK does not make up for a status that reports an error.
        QTest::newRow("500 with OK") << 500 << QByteArray("OK") << K::serverFailure;
        QTest::newRow("302") << 302 << QByteArray("OK") << K::serverFailure;
        // A success status without a body tells neither yes nor no, so it has a kind of its own;
        // the same goes for a body that is not UTF-8.
        QTest::newRow("no body") << 200 << QByteArray() << K::noResult;
        QTest::newRow("not UTF-8") << 200 << QByteArray("O\xffK") << K::noResult;
    }

    void saveToAccountReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(SaveToAccountResult::Kind, kind);
        TestServices services;
        RawHttpServer server;
        server.on("/", status, body);
        PublishingServiceClient client(settingsFor(server.base()), services.credentials, services.console, services.uuids, services.scheduler);
        Results<SaveToAccountResult> results;
        client.saveToAccount("USERKEY00001", "abc", results.callback());
        QTRY_COMPARE(results.values.size(), 1);
        QCOMPARE(results.values[0].kind, kind);
        // The text is compared for the two kinds that carry the service's own answer. " OK\r\n"
        // must come back with its space and line break, although the decision ignored them.
        if (kind == SaveToAccountResult::Kind::saved || kind == SaveToAccountResult::Kind::rejected)
            QCOMPARE(results.values[0].body, QString::fromUtf8(body)); // untrimmed
    }

    // Tells apart two ways of not reaching a service: a valid address that refuses the connection
    // gives a result, an invalid one gives none.
    void saveToAccountWithoutService()
    {
        TestServices services;
        PublishingServiceClient client(settingsFor("http://127.0.0.1:1/"), services.credentials, services.console, services.uuids, services.scheduler);
        Results<SaveToAccountResult> results;
        client.saveToAccount("USERKEY00001", "abc", results.callback());
        QTRY_COMPARE(results.values.size(), 1);
        QCOMPARE(results.values[0].kind, SaveToAccountResult::Kind::transportFailure);
        // Qt's own error code is handed on, so a caller can tell a refused connection from other
        // network errors.
        QCOMPARE(results.values[0].error, QNetworkReply::ConnectionRefusedError);

        // Shares `results` with the first client, whose one value is already in.
        PublishingServiceClient invalid(settingsFor("no address/"), services.credentials, services.console, services.uuids, services.scheduler);
        invalid.saveToAccount("USERKEY00001", "abc", results.callback());
        QCOMPARE(services.console.lines().last(), QString("Invalid URL")); // and no request, so no result
    }

    // Takes one model the whole way: upload, code image, the text inside the code, the
    // customisation pages and saving to an account. Each step uses what the one before returned,
    // so the order cannot change.
    void roundTripWithTheService()
    {
        DevService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        TestServices services;
        PublishingServiceClient client(settingsFor(service.baseUrl().toString()), services.credentials, services.console, services.uuids, services.scheduler);
        const QString base = client.serviceBaseURL();
        Results<UploadResult> uploads;
        client.uploadModel(QUrl::fromLocalFile(writeFile(services.temp, "Elomir-Object-Capture-app-1.usdz", DevService::sampleModel())),
                           client.uploadAPIKey(), uploads.callback());
        // Longer than the default wait, as the local service has real work to do for this upload.
        QTRY_COMPARE_WITH_TIMEOUT(uploads.values.size(), 1, 20000);
        QCOMPARE(uploads.values[0].kind, UploadResult::Kind::codeImageAddress);
        const QString address = uploads.values[0].text;
        QVERIFY2(address.startsWith(base) && address.endsWith("/ar?default=1&size=1000"), qPrintable(address));

        // The identifier is what is left of the address without the base in front and the "/ar"
        // part behind; the next line puts them together again.
        const QString id = client.codeIdentifier(address);
        QCOMPARE(base + id + "/ar?default=1&size=1000", address);
        QCOMPARE(client.customisationPageURL(CustomisationPage::scaleModel, id), QUrl(base + "apis/scale3dmodel.php?id=" + id));
        QCOMPARE(client.customisationPageURL(CustomisationPage::bannerCustomisation, id), QUrl(base + "apis/bannercustomization.php?id=" + id));
        QCOMPARE(client.customisationPageURL(CustomisationPage::designCustomisation, id), QUrl(base + "qrcustom/?lang=en&id=" + id));
        // The call for the design page wrote this line.
        QCOMPARE(services.console.lines().last(), "Modified URL String: " + id);

        Results<QImage> images;
        client.fetchCodeImage(address, images.callback());
        QTRY_COMPARE_WITH_TIMEOUT(images.values.size(), 1, 20000);
        // The address asks for size=1000, and the picture must have that many pixels on both
        // sides.
        QCOMPARE(images.values[0].size(), QSize(1000, 1000));
        const QString png = QDir(services.temp.path()).filePath("code.png");
        QVERIFY(images.values[0].save(png));
        // An outside program decodes the code, so the result does not rest on the client's own
        // reading. zbarimg must be installed: waitForFinished also returns false when it cannot
        // start.
        QProcess zbar;
        zbar.start("zbarimg", {"--quiet", "--raw", png});
        QVERIFY(zbar.waitForFinished(20000));
        // --raw prints the content without its type, and trimmed() takes off the line break at the
        // end. The code holds the short address, without the part that asks for the picture.
        QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), base + id);

        Results<SaveToAccountResult> saves;
        // A key the service knows and one it does not. The checks below expect the replies in the
        // order of the calls.
        client.saveToAccount(DevService::userKey, id, saves.callback());
        client.saveToAccount("UNKNOWNKEY00", id, saves.callback());
        QTRY_COMPARE(saves.values.size(), 2);
        QCOMPARE(saves.values[0].kind, SaveToAccountResult::Kind::saved);
        QCOMPARE(saves.values[0].body, QString("OK"));
        QCOMPARE(saves.values[1].kind, SaveToAccountResult::Kind::rejected);
        // Both keys were in use during this run, and neither may show in a console line.
        QVERIFY(!services.console.anyContains(DevService::userKey));
        QVERIFY(!services.console.anyContains(DevService::appKey));
    }

    // Sends one key by both routes, as a multipart field and as a form field, where different
    // characters are special.
    void keysWithSeparatorsReachTheServiceIntact()
    {
        // In a form & and = end a field or a name, + stands for a space and % starts an escape, so
        // a key that is not encoded would arrive changed.
        const QString key = "a&b=c+d e%1!";
        DevService service;
        // The service accepts just the key it was given, so success further down shows that it
        // arrived unaltered.
        QVERIFY(service.start({"--user-key", key}));
        TestServices services;
        PublishingServiceClient client(settingsFor(service.baseUrl().toString()), services.credentials, services.console, services.uuids, services.scheduler);
        Results<UploadResult> uploads;
        client.uploadModel(QUrl::fromLocalFile(writeFile(services.temp, "m.usdz", DevService::sampleModel())), key, uploads.callback());
        QTRY_COMPARE(uploads.values.size(), 1);
        QCOMPARE(uploads.values[0].kind, UploadResult::Kind::codeImageAddress);
        Results<SaveToAccountResult> saves;
        client.saveToAccount(key, client.codeIdentifier(uploads.values[0].text), saves.callback());
        QTRY_COMPARE(saves.values.size(), 1);
        // Had the + been decoded as a space, the service would have seen an unknown key and
        // answered with a refusal.
        QCOMPARE(saves.values[0].kind, SaveToAccountResult::Kind::saved);
    }

    void codeImageFailuresAreReported_data()
    {
        // An empty address stands for one on the test's own server, whose port is not known until
        // it runs.
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("reply"); // the server's whole reply
        // This row and the three after it must be refused on sight of the address, without a
        // request.
        QTest::newRow("local file") << "file:///etc/hostname" << QByteArray();
        QTest::newRow("relative") << "etc/hostname" << QByteArray();
        QTest::newRow("data address") << "data:image/png;base64,iVBORw0KGgo=" << QByteArray();
        // Well formed, but more than 3000 characters long, so its length is the reason for
        // refusing it.
        QTest::newRow("huge address") << "http://127.0.0.1:1/" + QString(3000, 'a') << QByteArray();
        // The first address is in order and gets its request; the target in the reply must not be
        // opened.
        QTest::newRow("redirect to a local file") << "" << RawHttpServer::reply(302, {}, "Location: file:///etc/hostname\r\n");
        QTest::newRow("redirect to javascript") << "" << RawHttpServer::reply(302, {}, "Location: javascript:alert(1)\r\n");
        QTest::newRow("not an image") << "" << RawHttpServer::reply(200, "plain text");
        // The picture itself could be shown, so the status alone must make this a failure, unlike
        // in the reply to an upload.
        QTest::newRow("status 500") << "" << RawHttpServer::reply(500, RawHttpServer::png(QSize(10, 10)));
        // 5000 by 4 is just 20,000 pixels: the width is what goes over the limit, not the area.
        QTest::newRow("picture too large") << "" << RawHttpServer::reply(200, RawHttpServer::png(QSize(5000, 4)));
    }

    void codeImageFailuresAreReported()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, reply);
        TestServices services;
        RawHttpServer server;
        // The reply is handed over as finished bytes, so a row controls the status line and
        // headers too.
        server.on("/", RawHttpServer::Answer{RawHttpServer::Behaviour::reply, reply});
        if (address.isEmpty())
            address = server.base() + "abc/ar?default=1&size=1000";
        PublishingServiceClient client(settingsFor(server.base()), services.credentials, services.console, services.uuids, services.scheduler);
        Results<QImage> images;
        Results<CodeImageFailure> failures;
        client.fetchCodeImage(address, images.callback(), failures.callback());
        // As with uploads, a refusal known at once still has to wait for the event loop.
        QVERIFY(failures.values.isEmpty()); // never inside the call
        QTRY_COMPARE(failures.values.size(), 1);
        // A moment for a second callback, which the wait above would not notice.
        QTest::qWait(20);
        QCOMPARE(failures.values.size(), 1);
        QVERIFY(images.values.isEmpty());
        // The reason the caller gets and the one in the console are the same text.
        QVERIFY(services.console.contains("Error loading image: " + failures.values[0].reason));
        // A refused address must cause no request, and a redirect no more than its first one.
        QCOMPARE(server.requests.size(), address.startsWith(server.base()) ? 1 : 0);
    }

    // A body past its kind's size is cut off; a request silent for 60 s of the app's clock
    // ends, and one whose reply trickles in ends at the total cap (5 min for these small
    // requests), however steadily the bytes come.
    void repliesAreHeldToTheirLimits_data()
    {
        QTest::addColumn<QString>("request");
        // The behaviour travels as an int, which needs no metatype declaration, and is cast back
        // in the test.
        QTest::addColumn<int>("behaviour");
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("limitSeconds"); // 0: ended by size, at once
        QTest::addColumn<QString>("consoleText");
        using B = RawHttpServer::Behaviour;
        // The head gives no Content-Length, so the body would last until the connection closes.
        // The client cannot know its size beforehand and has to count as it reads.
        const QByteArray openHead = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n";
        const QByteArray slow = RawHttpServer::reply(200, QByteArray(2000, 'a'));
        const QString silent = "nothing was sent or received for 60 s";
        const QString capped = "the request did not end within 300 s";
        QTest::newRow("upload, endless body") << "upload" << int(B::endlessBody) << openHead << 0 << "longer than 8192 bytes";
        // One byte over the limit: 8192 + 1 = 8193. The reply is finite, so the size alone must
        // stop it.
        QTest::newRow("upload, long body announced")
            << "upload" << int(B::reply)
            << RawHttpServer::reply(200, QByteArray(PublishingServiceClient::maxUploadReplyBytes + 1, 'a')) << 0
            << "longer than 8192 bytes";
        // 8388608 bytes are 8 MiB; a picture may be far larger than the reply to an upload, which
        // is an address.
        QTest::newRow("image, endless body") << "image" << int(B::endlessBody) << openHead << 0 << "larger than 8388608 bytes";
        // An empty console text switches that check off for this row.
        QTest::newRow("save, endless body") << "save" << int(B::endlessBody) << openHead << 0 << QString();
        QTest::newRow("upload, trickled") << "upload" << int(B::trickle) << slow << 300 << capped;
        QTest::newRow("image, trickled") << "image" << int(B::trickle) << slow << 300 << capped;
        QTest::newRow("save, trickled") << "save" << int(B::trickle) << slow << 300 << QString();
        QTest::newRow("upload, silent") << "upload" << int(B::silence) << QByteArray() << 60 << silent;
        QTest::newRow("image, silent") << "image" << int(B::silence) << QByteArray() << 60 << silent;
        QTest::newRow("save, silent") << "save" << int(B::silence) << QByteArray() << 60 << QString();
    }

    void repliesAreHeldToTheirLimits()
    {
        QFETCH(QString, request);
        QFETCH(int, behaviour);
        QFETCH(QByteArray, raw);
        QFETCH(int, limitSeconds);
        QFETCH(QString, consoleText);
        TestServices services;
        RawHttpServer server;
        server.on("/", RawHttpServer::Answer{RawHttpServer::Behaviour(behaviour), raw});
        PublishingServiceClient client(settingsFor(server.base()), services.credentials, services.console, services.uuids, services.scheduler);
        // Collects the outcome of whichever request the row asks for, in one form for the three
        // kinds of result.
        QStringList outcomes;
        if (request == "upload") {
            client.uploadModel(QUrl::fromLocalFile(writeFile(services.temp, "m.usdz", "x")), "KEYKEYKEYKEY", [&](UploadResult r) {
                // A reply too long to be an address is answered as one that is none.
                outcomes << (r.kind == UploadResult::Kind::failure ? "failure" : r.text.isEmpty() ? "no address" : "address");
            });
        } else if (request == "image") {
            client.fetchCodeImage(server.base() + "abc/ar?default=1&size=1000", [&](QImage) { outcomes << "image"; },
                                  [&](const CodeImageFailure &) { outcomes << "failure"; });
        } else {
            client.saveToAccount("USERKEY00001", "abc", [&](SaveToAccountResult r) {
                outcomes << (r.kind == SaveToAccountResult::Kind::transportFailure ? "failure" : "other");
            });
        }
        // The clock must not be moved before the request has arrived, or its time could start
        // later than the steps below assume.
        QTRY_COMPARE(server.requests.size(), 1);
        const bool trickled = RawHttpServer::Behaviour(behaviour) == RawHttpServer::Behaviour::trickle;
        // Qt reports no progress for the head of a reply: the clock starts once it is in.
        if (trickled)
            QTRY_VERIFY_WITH_TIMEOUT(server.bodyBytesSent >= raw.indexOf("\r\n\r\n") + 4 + 8, 20000);
        if (limitSeconds > 0) {
            // In steps of 15 s, a trickled reply brings bytes in each step: it is never silent.
            // (Qt reports progress at most every 100 ms, so each step waits for several.)
            for (double at = 0; at < limitSeconds - 0.5;) {
                // The last step is shortened to end half a second before the limit: for 60 s the
                // steps are 15, 15, 15 and 14.5, which makes 59.5.
                const double step = std::min(15.0, limitSeconds - 0.5 - at);
                if (trickled) {
                    const qint64 sent = server.bodyBytesSent;
                    // New bytes must have gone out before the clock moves on, otherwise the
                    // silence limit of 60 s could end the request in place of the total cap.
                    QTRY_VERIFY(server.bodyBytesSent >= sent + 8);
                }
                // The limits run on the scheduler's clock, so five minutes pass here without
                // waiting for them.
                services.scheduler.advanceSeconds(step);
                at += step;
                // Gives a result that came too early the chance to be delivered, so that the check
                // below can see it.
                QCoreApplication::processEvents();
                QVERIFY2(outcomes.isEmpty(), qPrintable(QString::number(at)));
            }
            // From 0.5 s before the limit to 0.5 s after it.
            services.scheduler.advanceSeconds(1);
        }
        // An upload cut off for its size gives an empty address; the other cases, and a timeout of
        // an upload, give a failure.
        const QString expected = request == "upload" && limitSeconds == 0 ? "no address" : "failure";
        // Compares the whole list, so a second outcome would fail as well.
        QTRY_COMPARE(outcomes, QStringList{expected});
        if (!consoleText.isEmpty())
            QVERIFY2(services.console.anyContains(consoleText), qPrintable(services.console.lines().join(" | ")));
    }

    // A model upload over a slow link: bytes move in every step, the whole takes far
    // longer than 60 s, and it gets through; when the peer stops reading, the upload
    // ends 60 s after its last progress, not before.
    void slowUploadsGetThroughAndStallsEnd_data()
    {
        // Both rows share the slow first part and differ in what the peer does after a third of
        // the model.
        QTest::addColumn<bool>("stalls");
        QTest::newRow("slow but steady") << false;
        QTest::newRow("stalls half-way") << true;
    }

    void slowUploadsGetThroughAndStallsEnd()
    {
        QFETCH(bool, stalls);
        TestServices services;
        SlowReader peer;
        PublishingServiceClient client(settingsFor(peer.base()), services.credentials, services.console, services.uuids, services.scheduler);
        // Larger than what the loopback's socket buffers hold, so the reader sets the pace.
        const qint64 modelSize = 24 * 1024 * 1024;
        Results<UploadResult> results;
        client.uploadModel(QUrl::fromLocalFile(writeFile(services.temp, "m.usdz", QByteArray(modelSize, 'm'))),
                           "KEYKEYKEYKEY", results.callback());
        // The peer has no socket until the client connects, and readUpTo needs one.
        QTRY_VERIFY(peer.socket);

        // Eight steps of 20 s, each with one more MiB read: 160 s in all.
        for (int step = 1; step <= 8; ++step) {
            // The amount is a running total, so step 3 waits for 3 MiB in all and takes 1 MiB more
            // than step 2.
            QVERIFY(peer.readUpTo(step * qint64(1024 * 1024)));
            // 20 s is well below the limit of 60 s for silence, while the steps together go well
            // beyond it.
            services.scheduler.advanceSeconds(20);
            QCoreApplication::processEvents();
            QVERIFY2(results.values.isEmpty(), qPrintable(services.console.lines().join(" | ")));
        }
        if (!stalls) {
            // Drains the remaining 16 MiB or so without moving the clock; on failure the message
            // tells how far it came.
            QVERIFY2(peer.readRequest(), qPrintable(QString::number(peer.request.size())));
            peer.answer("http://127.0.0.1/abc/ar?default=1&size=1000");
            QTRY_COMPARE(results.values.size(), 1);
            QCOMPARE(results.values[0].kind, UploadResult::Kind::codeImageAddress);
            // The body must exceed the model's size, since the key and the multipart framing come
            // on top.
            QVERIFY(RawHttpServer::body(peer.request).size() > modelSize);
            return;
        }
        // Not a byte is read from here. The peer last read at 140 s: the upload cannot
        // end before 200 s; it ends for its silence, long before its total cap.
        for (int at = 170; at <= 600 && results.values.isEmpty(); at += 10) {
            // `at` is the clock after this advance: the eight steps left it at 160, so the first
            // pass reaches 170. At 170, 180 and 190 there must be no result yet. The loop ends as
            // soon as one comes, and at 600 at the latest.
            services.scheduler.advanceSeconds(10);
            QCoreApplication::processEvents();
            if (at < 200)
                QVERIFY(results.values.isEmpty());
        }
        QTRY_COMPARE(results.values.size(), 1);
        QCOMPARE(results.values[0].kind, UploadResult::Kind::failure);
        QCOMPARE(results.values[0].text, QStringLiteral("Error, please try again later."));
        // The reason matters as much as the failure: it names the silence, not the cap on the
        // whole request.
        QVERIFY(services.console.contains("Error: nothing was sent or received for 60 s"));
    }

    void consoleQuotes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("quoted");
        // The rows are quoted for the key "a&b c+KEY/12", which contains characters that look
        // different in each encoding.
        QTest::newRow("as sent") << "unknown a&b c+KEY/12 here" << "unknown <private> here";
        QTest::newRow("percent-encoded") << "key=a%26b%20c%2BKEY%2F12&code=x" << "key=<private>&code=x";
        // In a form a space may be written as +, so this spelling of the key differs from the one
        // above and must be found as well.
        QTest::newRow("form-encoded") << "key=a%26b+c%2BKEY%2F12" << "key=<private>";
        // Not just the escapes but also the letters of the key are in lower case here, so the
        // search ignores case.
        QTest::newRow("lower-case escapes") << "key=a%26b%20c%2bkey%2f12" << "key=<private>";
        // The app's own key is hidden although the key passed in is another one.
        QTest::newRow("the app's key") << "APPKEY000001 echoed" << "<private> echoed";
        // Longer text is cut to maxChars and followed by its full length.
        QTest::newRow("long text") << QString(1000, 'z')
                                   << QString(ConsoleQuote::maxChars, 'z') + QString::fromUtf8("… (1000 characters)");
        // An emoji takes two UTF-16 units. Here the limit falls between the halves of the first
        // one, so the whole emoji is left out. The full length is (maxChars - 1) + 4 = maxChars +
        // 3.
        QTest::newRow("cut inside a surrogate pair")
            << QString(ConsoleQuote::maxChars - 1, 'z') + QString::fromUtf8("😀😀")
            << QString(ConsoleQuote::maxChars - 1, 'z') + QString::fromUtf8("… (%1 characters)").arg(ConsoleQuote::maxChars + 3);
    }

    void consoleQuotes()
    {
        QFETCH(QString, text);
        TestServices services;
        PublishingServiceClient client(settingsFor("http://s/", "APPKEY000001"), services.credentials, services.console, services.uuids, services.scheduler);
        // QTEST compares with the column "quoted" of the current row. keys() supplies the texts to
        // hide, for the key given and the app's own.
        QTEST(ConsoleQuote::of(text, client.keys("a&b c+KEY/12")), "quoted");
    }

    void identifiersAndPages_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("designPage");
        const QString base = "https://elomir.example/";
        // The base in front and the fixed suffix behind are removed, and "X7k" remains.
        QTest::newRow("code image address") << base + "X7k/ar?default=1&size=1000" << "X7k" << base + "qrcustom/?lang=en&id=X7k";
        // An address of another form is kept whole as the identifier, so it has to be encoded to
        // fit into the query of the design page.
        QTest::newRow("other form") << "https://other.example/p?q=1" << "https://other.example/p?q=1"
                                    << base + "qrcustom/?lang=en&id=https%3A%2F%2Fother.example%2Fp%3Fq%3D1";
        // The suffix is removed as often as it occurs, not just once.
        QTest::newRow("suffix twice") << base + "a/ar?default=1&size=1000/ar?default=1&size=1000" << "a" << base + "qrcustom/?lang=en&id=a";
        // Encoded, the & and # stay part of the id; as they are, they would add a second lang
        // parameter and cut the address off.
        QTest::newRow("injected query") << base + "a&lang=fr#x/ar?default=1&size=1000" << "a&lang=fr#x"
                                        << base + "qrcustom/?lang=en&id=a%26lang%3Dfr%23x";
    }

    // Follows an address to the identifier and from there to the page, the way the client's
    // callers use it.
    void identifiersAndPages()
    {
        QFETCH(QString, address);
        QFETCH(QString, identifier);
        QFETCH(QString, designPage);
        TestServices services;
        PublishingServiceClient client(settingsFor("https://elomir.example/"), services.credentials, services.console, services.uuids, services.scheduler);
        QCOMPARE(client.codeIdentifier(address), identifier);
        const auto page = client.customisationPageURL(CustomisationPage::designCustomisation, identifier);
        // The page is optional, so it is checked before it is dereferenced below.
        QVERIFY(page);
        // Asks for the fully encoded form, because the default one may show some escapes decoded
        // and hide a difference.
        QCOMPARE(page->toString(QUrl::FullyEncoded), designPage);
        // Compares the whole list, so codeIdentifier must not write a line of its own.
        QCOMPARE(services.console.lines(), QStringList{"Modified URL String: " + identifier});
        PublishingServiceClient invalid(settingsFor("no address/"), services.credentials, services.console, services.uuids, services.scheduler);
        // Without a valid service address there is no page to open.
        QVERIFY(!invalid.customisationPageURL(CustomisationPage::scaleModel, identifier));
    }

    // The identifier comes from the service's reply: its console line is quoted as any
    // reply is, cut short and without the keys.
    void designPageLineIsQuoted()
    {
        TestServices services;
        // Puts the key straight into the test's credential store, so the client has to find it
        // there to hide it.
        services.credentials.values.insert(QStringLiteral("APIKey"), QStringLiteral("USERKEY00001"));
        PublishingServiceClient client(settingsFor("https://elomir.example/"), services.credentials, services.console, services.uuids, services.scheduler);
        // Starts with the stored key and is far longer than a quote may be, so one line shows both
        // the hiding and the cutting.
        const QString identifier = QStringLiteral("USERKEY00001") + QString(2000, QLatin1Char('x'));
        QVERIFY(client.customisationPageURL(CustomisationPage::designCustomisation, identifier));
        QCOMPARE(services.console.lines().size(), 1);
        const QString line = services.console.lines().first();
        QVERIFY2(line.startsWith(QStringLiteral("Modified URL String: <private>xxx")), qPrintable(line));
        // A loose bound for the words in front, the shortened text and the note of its length; the
        // 2000 characters would go far beyond it.
        QVERIFY(line.size() < 400);
    }

    // The length is counted in characters as a reader sees them, and exactly 12 are required.
    void apiKeyLength_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("valid");
        QTest::newRow("11") << "ABCDEFGHIJK" << false;
        QTest::newRow("12") << "ABCDEFGHIJKL" << true;
        QTest::newRow("13") << "ABCDEFGHIJKLM" << false;
        QTest::newRow("empty") << "" << false;
        // The letter e and its accent are two code points, so the text has 24 units but 12
        // characters.
        QTest::newRow("12 with combining accents") << QString("e\u0301").repeated(12) << true;
        // Several emoji joined into one picture count as one character, which makes 11 + 1 = 12.
        QTest::newRow("family emoji counts once") << QString("ABCDEFGHIJK") + QString::fromUtf8("👨‍👩‍👧") << true;
        // Six characters are too few, however many bytes they take in UTF-8.
        QTest::newRow("12 bytes, 6 characters") << QString::fromUtf8("ééééé€") << false;
    }

    void apiKeyLength()
    {
        QFETCH(QString, key);
        QFETCH(bool, valid);
        QCOMPARE(PublishingServiceClient::isValidAPIKey(key), valid);
    }

    // Follows the stored key through its life: absent, set, and removed again. The calls build on
    // each other.
    void storedKeyAndUploadKey()
    {
        TestServices services;
        PublishingServiceClient client(settingsFor("http://s/", "APPKEY000001"), services.credentials, services.console, services.uuids, services.scheduler);
        QCOMPARE(client.storedAPIKey(), QString());
        // With nothing stored, uploads use the app's own key.
        QCOMPARE(client.uploadAPIKey(), QString("APPKEY000001"));
        QVERIFY(client.setStoredAPIKey("USERKEY00001").ok);
        QCOMPARE(services.credentials.values.value("APIKey"), QString("USERKEY00001"));
        // A stored key takes precedence over the app's.
        QCOMPARE(client.uploadAPIKey(), QString("USERKEY00001"));
        // Setting an empty key removes the entry instead of storing an empty text, which brings
        // the app's key back.
        QVERIFY(client.setStoredAPIKey("").ok);
        QVERIFY(!services.credentials.values.contains("APIKey"));
        QCOMPARE(client.uploadAPIKey(), QString("APPKEY000001"));
    }

    void mimeTypes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::newRow("usdz") << "Elomir-Object-Capture-app-1.usdz" << "model/vnd.usdz+zip";
        // The extension is matched without regard to case.
        QTest::newRow("upper-case usdz") << "M.USDZ" << "model/vnd.usdz+zip";
        QTest::newRow("png") << "code.png" << "image/png";
        QTest::newRow("mov") << "take.mov" << "video/quicktime";
        // An unknown extension falls back to the general type for bytes, and so does a name
        // without one.
        QTest::newRow("unknown") << "thing.zzqx" << "application/octet-stream";
        QTest::newRow("none") << "README" << "application/octet-stream";
    }

    void mimeTypes()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        // The test creates no such file, so the type has to come from the name.
        QCOMPARE(PublishingServiceClient::mimeType(QUrl::fromLocalFile("/tmp/" + name)), type);
    }

    // Unencoded, the quotation mark would end the filename parameter and the line break would
    // start a new header line in the part. They have to arrive as %22 and %0A.
    void awkwardFileNamesKeepTheFraming()
    {
        TestServices services;
        // No answer is registered, as the request is what counts; the result is awaited merely to
        // know that the request has been sent.
        RawHttpServer server;
        PublishingServiceClient client(settingsFor(server.base()), services.credentials, services.console, services.uuids, services.scheduler);
        Results<UploadResult> results;
        client.uploadModel(QUrl::fromLocalFile(writeFile(services.temp, "a\"b\nc.usdz", "x")), "KEYKEYKEYKEY", results.callback());
        QTRY_COMPARE(results.values.size(), 1);
        QVERIFY(RawHttpServer::body(server.requests.value(0)).contains("filename=\"a%22b%0Ac.usdz\"\r\n"));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included below
// it.
QTEST_MAIN(TestPublishingServiceClient)
#include "tst_publishing_service_client.moc"
