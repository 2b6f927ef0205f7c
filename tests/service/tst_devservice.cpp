// The local web service over real loopback HTTP: chunk reassembly, idempotent repeats,
// slots, fault injection, strict multipart parsing and body limits.
#include "Console.h"
#include "DevService.h"
#include "ElomirService.h"
#include "Multipart.h"
#include "ServiceRequests.h"
#include "Scheduler.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

using namespace ServiceRequests;

// Runs the service's upload, page and image routes over loopback sockets and judges them by their
// replies and by what lands in the data folder. Each test starts a service of its own, so takes,
// slots and fault counters never carry over from one test to the next; the HTTP client is the one
// thing they share. Most drive a DevService and pass it command-line options, while the delay test
// builds an ElomirService in this process to hold its clock by hand. Functions ending in _data
// fill the table for the test of the same name, which runs once for each row.
class TestDevService : public QObject {
    Q_OBJECT

    Client client;

private slots:
    void chunksReassembleByteExactInAnyOrder()
    {
        // Without modeling the code stands for the video itself.
        DevService service;
        QVERIFY2(service.start({"--modeling", "off"}), qPrintable(service.errorString()));
        // The length is no multiple of the chunk size on purpose: 3 * 65536 + 17 bytes make three
        // full chunks and a fourth of 17 bytes, so a service that padded or cut the last one would
        // fail the byte comparison.
        const QByteArray video = randomBytes(3 * 65536 + 17, 7);
        // The highest index, 3, arrives third and index 1 arrives last, so the take may complete
        // only once every index is there, not when the final one is seen.
        const QList<int> order{2, 0, 3, 1};
        QByteArray last;
        for (int i = 0; i < order.size(); ++i) {
            const int index = order[i];
            QList<Field> fields = chunkFields("1700000000", index, 4, video.mid(index * 65536, 65536));
            // Starting at begin() + 1 leaves the chunk itself first. The sends with i = 1 and i =
            // 3, which carry chunks 0 and 1, go out with their other fields reversed.
            if (i % 2) // the fields after the chunk come in any order
                std::reverse(fields.begin() + 1, fields.end());
            const Reply reply = client.sendChunk(service, fields);
            QCOMPARE(reply.status, 200);
            QVERIFY2(!reply.body.contains("Error"), reply.body.constData());
            // The first three replies must not look like an address, since an address tells the
            // client that the take is complete.
            if (i + 1 < order.size())
                QVERIFY(!reply.body.startsWith("http"));
            last = reply.body;
        }
        const QString base = service.baseUrl().toString();
        QVERIFY2(last.startsWith(base.toUtf8()) && last.endsWith("/ar?default=1&size=1000"), last.constData());
        // The base ends in a slash, so cutting it off leaves ID/ar?default=1&size=1000, and the
        // first section before a slash is the code's id.
        const QString id = QString::fromUtf8(last).mid(base.size()).section('/', 0, 0);
        QFile stored(QDir(service.dataPath()).filePath("codes/" + id + "/model.mov"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), video);
        // The code's page names the video and links it; the link serves the same bytes.
        const Reply page = client.send(QUrl(base + id), {}, {}, "GET");
        QVERIFY(page.body.contains("take.mov"));
        QCOMPARE(client.send(QUrl(base + id + "/model"), {}, {}, "GET").body, video);
        // With modeling off there is no progress to report, so the status address of this code
        // does not exist.
        QCOMPARE(client.send(QUrl(base + id + "/status"), {}, {}, "GET").status, 404);
    }

    void repeatedChunksAreIdempotent()
    {
        DevService service;
        QVERIFY(service.start());
        const QByteArray video = randomBytes(1000, 3);
        // Two sends of chunk 0 must not complete a take of 2 chunks: the service has to count
        // distinct indexes, not requests. The sizes are 600 and 400 bytes, so a chunk stored twice
        // would also show.
        QVERIFY(!client.sendChunk(service, chunkFields("42", 0, 2, video.left(600))).body.startsWith("http"));
        QVERIFY(!client.sendChunk(service, chunkFields("42", 0, 2, video.left(600))).body.startsWith("http"));
        // The last chunk twice at once (the app sent it again): the second may come while
        // the take is being put together, and waits for the same code.
        const QByteArray body = multipart("B-1234", chunkFields("42", 1, 2, video.mid(600)));
        // The request is written by hand because two identical sends have to be under way
        // together. Its boundary must match the one given to multipart(), and Content-Length must
        // be the exact body size or the service would wait for more or cut the body short.
        const QByteArray request = "POST /up/uploadobjectcaptureapp.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                   "Content-Type: multipart/form-data; boundary=B-1234\r\nContent-Length: "
                                   + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        QTcpSocket first, second;
        for (QTcpSocket *socket : {&first, &second})
            socket->connectToHost(service.baseUrl().host(), quint16(service.baseUrl().port()));
        // Both sockets are connected before either writes, so the two requests leave back to back
        // and the second can arrive while the first is still being handled.
        QVERIFY(first.waitForConnected() && second.waitForConnected());
        first.write(request);
        second.write(request);
        QByteArray replies[2];
        // The condition is evaluated again and again while events are processed, so each pass
        // appends what has come since. Until the first reply is whole the second is not read; its
        // bytes wait in the socket. Each reply is whole when it ends with the address's last
        // parameter.
        QTRY_VERIFY((replies[0] += first.readAll()).endsWith("size=1000") && (replies[1] += second.readAll()).endsWith("size=1000"));
        // The body starts 4 bytes after the blank line that ends the headers, the length of that
        // CRLF pair.
        const QByteArray address = replies[0].mid(replies[0].indexOf("\r\n\r\n") + 4);
        QVERIFY2(address.startsWith("http"), replies[0].constData());
        QCOMPARE(replies[1].mid(replies[1].indexOf("\r\n\r\n") + 4), address);
        // A repeat after completion answers the same code, and makes no second one.
        QCOMPARE(client.sendChunk(service, chunkFields("42", 0, 2, video.left(600))).body, address);
        // One folder under codes stands for one code, so a count of 1 shows that none of the
        // repeats made another.
        QCOMPARE(QDir(service.dataPath() + "/codes").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    }

    void chunksAcknowledgedBeforeARestartStillCount()
    {
        DevService service;
        QVERIFY(service.start({"--modeling", "off"}));
        const QByteArray video = randomBytes(1500, 5);
        // The 1500 bytes split into three chunks of 500. Chunks 0 and 2 go in before the stop and
        // leave a gap in the middle, so the restarted service has to know which indexes it holds,
        // not just how many.
        QVERIFY(client.sendChunk(service, chunkFields("77", 0, 3, video.left(500))).body.contains("received"));
        QVERIFY(client.sendChunk(service, chunkFields("77", 2, 3, video.mid(1000))).body.contains("received"));
        service.stop();
        QVERIFY(service.start({"--modeling", "off"}));
        // Only the chunk the app never had acknowledged comes again.
        const QByteArray address = client.sendChunk(service, chunkFields("77", 1, 3, video.mid(500, 500))).body;
        QVERIFY2(address.startsWith("http"), address.constData());
        // The base is asked for again after the restart, because the id is cut out by length and
        // the address was made by the service now running.
        const QString id = QString::fromUtf8(address).mid(service.baseUrl().toString().size()).section('/', 0, 0);
        QFile stored(QDir(service.dataPath()).filePath("codes/" + id + "/model.mov"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), video);
    }

    void slotsLimitVideosInProgress()
    {
        DevService service;
        QVERIFY(service.start({"--slots", "2"}));
        QVERIFY(!client.sendChunk(service, chunkFields("1", 0, 2, "a")).body.contains("No slot"));
        QVERIFY(!client.sendChunk(service, chunkFields("2", 0, 2, "a")).body.contains("No slot"));
        // Videos 1 and 2 each hold a slot with one of their two chunks, so a third video finds
        // none. The refusal is compared whole, as the client has to recognise this text.
        QCOMPARE(client.sendChunk(service, chunkFields("3", 0, 2, "a")).body, QByteArray("No slot available"));
        // Chunks of videos already in progress still go in; a finished video frees its slot.
        QVERIFY(client.sendChunk(service, chunkFields("1", 1, 2, "b")).body.startsWith("http"));
        // The same send that was refused before now goes in, because video 1 completed just above
        // and gave its slot back.
        QVERIFY(!client.sendChunk(service, chunkFields("3", 0, 2, "a")).body.contains("No slot"));
    }

    void chunkRefusals_data()
    {
        QTest::addColumn<QList<Field>>("fields");
        QTest::addColumn<QByteArray>("reason");
        // A complete take in a single chunk, which the service would accept as it stands. Each row
        // spoils one thing in a copy. The edits go by position: 0 is the chunk, 2 its index and 5
        // the videoid, so a change of order in chunkFields() has to be followed here.
        const QList<Field> good = chunkFields("9", 0, 1, "data");
        QList<Field> missing = good;
        missing.removeAt(5);
        QList<Field> repeated = good;
        // The repeated field carries the same value as the first, so the refusal is for the
        // repetition itself and not for two values that disagree.
        repeated.append(good[2]);
        QList<Field> mismatch = good;
        mismatch[5].value = "10";
        QList<Field> beyond = good;
        // Indexes count from 0, so with a total of 1 the index 0 is the only valid one and 1 is
        // the first beyond the end.
        beyond[2].value = "1";
        QList<Field> plainChunk = good;
        plainChunk[0].isFile = false;
        QTest::newRow("missing videoid") << missing << QByteArray("missing");
        QTest::newRow("repeated field") << repeated << QByteArray("repeated");
        QTest::newRow("two video ids") << mismatch << QByteArray("video identifier");
        QTest::newRow("index beyond total") << beyond << QByteArray("chunk 1 of 1");
        QTest::newRow("chunk without file name") << plainChunk << QByteArray("file name");
        QTest::newRow("unknown key") << chunkFields("9", 0, 1, "data", "NOTAKEY00000") << QByteArray("unknown account key");
    }

    void chunkRefusals()
    {
        QFETCH(QList<Field>, fields);
        QFETCH(QByteArray, reason);
        DevService service;
        QVERIFY(service.start());
        const Reply reply = client.sendChunk(service, fields);
        QVERIFY2(reply.body.startsWith("Error") && reply.body.contains(reason), reply.body.constData());
        // A refused chunk must leave no code behind. The take has a single chunk, so had the
        // service accepted it, a code would have been made at once.
        QVERIFY(QDir(service.dataPath() + "/codes").isEmpty());
    }

    void malformedMultipartIsRefused_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        // The rows below edit this body as text, so they depend on the exact bytes multipart()
        // writes. If an edit found nothing to replace, the body would stay well formed, the
        // service would accept it and the row would fail rather than pass unnoticed.
        const QByteArray good = multipart("BB", {{"apiKey", DevService::appKey.toUtf8()}, {"file", "x", "m.usdz", "model/vnd.usdz+zip", true}});
        QByteArray noClosingCrlf = good;
        // Takes off the CRLF that follows the closing boundary and leaves the boundary itself
        // whole.
        noClosingCrlf.chop(2);
        QByteArray bareLf = good;
        bareLf.replace("\"apiKey\"\r\n\r\n", "\"apiKey\"\n\n");
        QByteArray trailing = good + "junk";
        QByteArray wrongBoundary = good;
        // The replacement has the same length, so the body differs only in that its closing
        // boundary is no longer one for BB.
        wrongBoundary.replace("--BB--", "--BC--");
        QTest::newRow("no boundary parameter") << QByteArray("multipart/form-data") << good;
        QTest::newRow("other boundary") << QByteArray("multipart/form-data; boundary=XX") << good;
        QTest::newRow("closing boundary without CRLF") << QByteArray("multipart/form-data; boundary=BB") << noClosingCrlf;
        QTest::newRow("bare LF in headers") << QByteArray("multipart/form-data; boundary=BB") << bareLf;
        QTest::newRow("bytes after the closing boundary") << QByteArray("multipart/form-data; boundary=BB") << trailing;
        QTest::newRow("not closed") << QByteArray("multipart/form-data; boundary=BB") << wrongBoundary;
        // Both fields are present and well formed here, yet the body is refused: the key has to
        // come before the file.
        QTest::newRow("fields swapped") << QByteArray("multipart/form-data; boundary=BB")
                                        << multipart("BB", {{"file", "x", "m.usdz", "model/vnd.usdz+zip", true}, {"apiKey", DevService::appKey.toUtf8()}});
        QTest::newRow("file without content type") << QByteArray("multipart/form-data; boundary=BB")
                                                   << multipart("BB", {{"apiKey", DevService::appKey.toUtf8()}, {"file", "x", "m.usdz", {}, true}});
        QTest::newRow("not multipart") << QByteArray("application/x-www-form-urlencoded") << QByteArray("apiKey=x&file=y");
    }

    void malformedMultipartIsRefused()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        DevService service;
        QVERIFY(service.start());
        const Reply reply = client.send(service.baseUrl().resolved(QUrl("apis/objectcapture_catch.php")), contentType, body);
        QCOMPARE(reply.status, 400);
        QVERIFY2(reply.body.startsWith("Error: malformed upload"), reply.body.constData());
        // The well-formed original is accepted, so the refusal is about the fault alone.
        QVERIFY(client.uploadModel(service, DevService::appKey.toUtf8(), DevService::sampleModel()).body.startsWith("http"));
    }

    // A model that is no sound package is refused with the reason, and no code is made.
    void brokenModelIsRefused_data()
    {
        QTest::addColumn<QByteArray>("model");
        QTest::addColumn<QString>("reason");
        const QByteArray sound = DevService::sampleModel();
        QByteArray flipped = sound;
        flipped[200] = char(flipped[200] ^ 0x20); // inside the layer: its CRC no longer matches
        QTest::newRow("not a package") << QByteArray("a stand-in for the model") << "not a zip package";
        // A zip archive ends with its end of central directory record, which takes at least 22
        // bytes. Cutting off 40 removes it, so the reader cannot find the list of entries and the
        // data no longer passes for a zip at all.
        QTest::newRow("cut short") << sound.left(sound.size() - 40) << "not a zip package";
        QTest::newRow("one byte changed") << flipped << "CRC mismatch";
    }

    void brokenModelIsRefused()
    {
        QFETCH(QByteArray, model);
        QFETCH(QString, reason);
        DevService service;
        QVERIFY(service.start());
        // Guards the rows of the table: byte 200 must exist to be flipped, and a model 40 bytes
        // shorter must still be a sizeable file.
        QVERIFY(DevService::sampleModel().size() > 1000);
        const Reply refused = client.uploadModel(service, DevService::appKey.toUtf8(), model);
        QCOMPARE(refused.status, 400);
        QVERIFY2(refused.body.startsWith("Error: the model is not a valid USDZ package: ") && refused.body.contains(reason.toUtf8()),
                 refused.body.constData());
        QVERIFY(QDir(service.dataPath() + "/codes").isEmpty());
    }

    void modelUploadChecksKeys()
    {
        DevService service;
        QVERIFY(service.start());
        const Reply unknown = client.uploadModel(service, "UNKNOWN00000", DevService::sampleModel());
        QVERIFY(unknown.body.contains("Error"));
        // The app's key is not the only one that may upload; a user's own key gets a code as well.
        QVERIFY(client.uploadModel(service, DevService::userKey.toUtf8(), DevService::sampleModel()).body.startsWith("http"));
        // Keys never reach the access log.
        QVERIFY(!service.output().contains(DevService::appKey));
        QVERIFY(!service.output().contains(DevService::userKey));
        // Shows that the log was written and captured. Without this, the two checks for keys would
        // also pass on empty output.
        QVERIFY(service.output().contains("POST /apis/objectcapture_catch.php"));
    }

    void faultInjection_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QList<int>>("transportErrors"); // sends of chunk 0 that are dropped
        QTest::addColumn<QByteArray>("firstReply");
        QTest::addColumn<int>("firstStatus");
        // In --drop-chunk the number after the colon is how many sends are dropped, so 0:2 loses
        // sends 0 and 1 and the third gets through. The expected first reply is left empty because
        // send 0 never gets one.
        QTest::newRow("drop two sends of chunk 0") << QStringList{"--drop-chunk", "0:2"} << QList<int>{0, 1} << QByteArray() << 0;
        // In --fault the number picks which send is hit, so 2 drops the second alone. Send 0 is
        // acknowledged, send 1 is lost and send 2 repeats a chunk the service already has.
        QTest::newRow("drop the second send") << QStringList{"--fault", "chunk=0:2:drop"} << QList<int>{1} << QByteArray("Chunk 0 of 2 received") << 200;
        QTest::newRow("server error") << QStringList{"--fault", "chunk:1:status=503"} << QList<int>{} << QByteArray("Server error (injected)") << 503;
        QTest::newRow("error reply") << QStringList{"--fault", "chunk:1:error"} << QList<int>{} << QByteArray("Error: injected fault") << 200;
        QTest::newRow("no slot") << QStringList{"--fault", "chunk=0:1:noslot"} << QList<int>{} << QByteArray("No slot available") << 200;
    }

    void faultInjection()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QList<int>, transportErrors);
        QFETCH(QByteArray, firstReply);
        QFETCH(int, firstStatus);
        DevService service;
        QVERIFY2(service.start(arguments), qPrintable(service.errorString()));
        // Three sends are enough for each row to show the fault and then a normal reply: the
        // longest fault covers the first two.
        for (int send = 0; send < 3; ++send) {
            // Every send has its own boundary, as a client's has; the client's own
            // repeats of one dropped send carry the same bytes and are dropped too.
            const Reply reply = client.sendChunk(service, chunkFields("5", 0, 2, "abc"), "B-" + QByteArray::number(send));
            if (transportErrors.contains(send)) {
                QVERIFY2(reply.transportError, reply.body.constData());
            } else if (send == 0) {
                QCOMPARE(reply.body, firstReply);
                QCOMPARE(reply.status, firstStatus);
            } else {
                // Once the fault is spent the same chunk must be taken as usual. Chunk 1 is never
                // sent, so the reply stays an acknowledgement and never becomes an address.
                QCOMPARE(reply.status, 200);
                QVERIFY2(reply.body.startsWith("Chunk 0 of 2"), reply.body.constData());
            }
        }
    }

    void delayedReplies()
    {
        // The delay goes through the scheduler: on a manual clock the reply waits for it.
        ManualScheduler scheduler;
        CapturingConsole console;
        ServiceOptions options;
        // Declared before the service, so the folder is removed after the service is destroyed and
        // not under it.
        QTemporaryDir data;
        options.dataPath = data.path();
        options.appKey = DevService::appKey;
        // The star applies the delay to every save request, not to one counted send as in the rows
        // of faultInjection.
        options.faults << *ServiceFault::parse("save:*:delay=5000");
        ElomirService service(options, scheduler, console);
        QVERIFY(service.start());
        QNetworkRequest request(service.baseUrl().resolved(QUrl("apis/objectcapture_savetoaccount.php")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        // The service runs on this same thread, so the reply can arrive only while events are
        // processed. That is why the waits below are QTRY macros and not blocking calls.
        QNetworkReply *reply = client.network.post(request, QByteArray("key=a&code=b"));
        QTRY_COMPARE(scheduler.pendingCount(), 1); // the reply waits on the clock
        QVERIFY(!reply->isFinished());
        // Moving the clock by exactly the delay has to be enough to release the reply. No real
        // time passes, so the test does not take five seconds.
        scheduler.advance(std::chrono::milliseconds(5000));
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->readAll(), QByteArray("Refused: unknown API key"));
        reply->deleteLater();
    }

    void oversizedBodiesAreRefused()
    {
        DevService service;
        QVERIFY(service.start({"--max-body", "1000"}));
        QTcpSocket socket;
        socket.connectToHost(service.baseUrl().host(), service.baseUrl().port());
        QVERIFY(socket.waitForConnected());
        // Declares 1001 bytes, one over the limit, and sends none of them. An answer can come only
        // if the service judges the declared length without waiting for the body.
        socket.write("POST /up/uploadobjectcaptureapp.php HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n");
        QByteArray answer;
        // Collects until the service closes the connection or stays silent for five seconds, as
        // the answer may come in several pieces.
        while (socket.waitForReadyRead(5000))
            answer += socket.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 413"), answer.constData());
        QVERIFY(answer.contains("Error: request body of 1001 bytes is over the limit of 1000 bytes"));
    }

    // A peer may declare a body as large as the limit and then send nothing: the service
    // sets aside only what arrives, so a few such connections cannot exhaust it.
    void declaredBodiesCostOnlyWhatArrives()
    {
        DevService service;
        QVERIFY(service.start());
        // Reads the virtual size, not the resident one: memory that is reserved but not yet
        // written to shows up in VmSize alone. The kernel gives the figure in kB, hence the factor
        // 1024, and -1 means it could not be read.
        auto virtualBytes = [&service] {
            QFile status(QStringLiteral("/proc/%1/status").arg(service.processId()));
            if (!status.open(QIODevice::ReadOnly))
                return qint64(-1);
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("VmSize:"))
                    return line.mid(7).trimmed().split(' ').first().toLongLong() * 1024;
            return qint64(-1);
        };
        const qint64 before = virtualBytes();
        QVERIFY(before > 0);
        std::vector<std::unique_ptr<QTcpSocket>> peers;
        // Eight peers declare 500,000,000 bytes each, 4 GB together, and send three bytes each.
        for (int i = 0; i < 8; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(service.baseUrl().host(), service.baseUrl().port());
            QVERIFY(socket->waitForConnected());
            socket->write("POST /up/uploadobjectcaptureapp.php HTTP/1.1\r\nHost: x\r\nContent-Length: 500000000\r\n\r\nabc");
            QVERIFY(socket->waitForBytesWritten());
            // The sockets are kept so that the connections stay open until the size is measured; a
            // closed one would let the service release what it had set aside.
            peers.push_back(std::move(socket));
        }
        // A request answered after them shows the service has read what they sent.
        QVERIFY(client.send(service.baseUrl(), {}, {}, "GET").status > 0);
        const qint64 grown = virtualBytes() - before;
        // The bound of 200 MB leaves room for ordinary growth but is less than half of one
        // declared body, so reserving even a single one in full would exceed it.
        QVERIFY2(grown < 200ll << 20, qPrintable(QStringLiteral("%1 MB set aside").arg(grown >> 20)));
    }

    void codeImageIsAQrCodeOfThePage()
    {
        DevService service;
        QVERIFY(service.start());
        const QString address = QString::fromUtf8(client.uploadModel(service, DevService::appKey.toUtf8(), DevService::sampleModel()).body);
        const Reply image = client.send(QUrl(address), {}, {}, "GET");
        QImage decoded = QImage::fromData(image.body, "PNG");
        // The side of the image is what the size=1000 in the address asks for.
        QCOMPARE(decoded.size(), QSize(1000, 1000));
        QTemporaryDir dir;
        const QString path = dir.filePath("code.png");
        QVERIFY(decoded.save(path));
        QProcess zbar;
        // Needs the zbarimg program on the path. With --raw it prints the decoded text without the
        // name of the symbology in front, so the output can be compared directly.
        zbar.start("zbarimg", {"--quiet", "--raw", path});
        QVERIFY(zbar.waitForFinished(20000));
        // The image's address is the page's address followed by /ar?default=1&size=1000, which is
        // 23 characters. Without them the page's own address remains, and that is what the QR code
        // must hold.
        QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), address.chopped(23));
    }

    void customisationPagesOfferDownloads_data()
    {
        QTest::addColumn<QString>("page");
        QTest::newRow("scale") << "apis/scale3dmodel.php?id=";
        QTest::newRow("banner") << "apis/bannercustomization.php?id=";
        QTest::newRow("design") << "qrcustom/?lang=en&id=";
    }

    void customisationPagesOfferDownloads()
    {
        QFETCH(QString, page);
        DevService service;
        QVERIFY(service.start());
        const QString base = service.baseUrl().toString();
        const QString id = QString::fromUtf8(client.uploadModel(service, DevService::appKey.toUtf8(), DevService::sampleModel()).body).mid(base.size()).section('/', 0, 0);
        const Reply html = client.send(QUrl(base + page + id), {}, {}, "GET");
        QCOMPARE(html.status, 200);
        const QRegularExpression link("href=\"([^\"]+)\"");
        // Takes the first link on the page, so the download has to come before any other. In HTML
        // an ampersand in an address is written as &amp;, which must be undone before the address
        // can be requested.
        const QString href = link.match(QString::fromUtf8(html.body)).captured(1).replace("&amp;", "&");
        QVERIFY(!href.isEmpty());
        // Resolving against the base lets the page use a relative link as well as a full one. The
        // request goes through the network manager directly because the test needs a header of the
        // reply.
        QNetworkReply *reply = client.network.get(QNetworkRequest(service.baseUrl().resolved(QUrl(href))));
        QTRY_VERIFY(reply->isFinished());
        QVERIFY(reply->rawHeader("Content-Disposition").startsWith("attachment; filename=\"elomir-" + id.toUtf8()));
        reply->deleteLater();
        QCOMPARE(client.send(QUrl(base + page + "nosuchcode"), {}, {}, "GET").status, 404);
    }
};

// The guiless main sets up a core application only, so the tests need no display; QImage can
// decode and save without one.
QTEST_GUILESS_MAIN(TestDevService)
#include "tst_devservice.moc"
