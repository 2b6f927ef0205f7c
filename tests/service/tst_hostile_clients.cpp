// The service where strangers reach it, over real loopback sockets: bodies bounded by
// their route before they are read, exact framing, HEAD replies without a body, takes
// that are their key's own and expire, timeouts and connection caps.
#include "Console.h"
#include "DevService.h"
#include "ElomirService.h"
#include "ServiceRequests.h"
#include "Scheduler.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using namespace ServiceRequests;

namespace {
// Ends after the request line's own CRLF, so the tests append their headers, the blank line and
// the body straight to it.
const QByteArray kSave = "POST /apis/objectcapture_savetoaccount.php HTTP/1.1\r\n";

// Physical memory the process holds now, from the VmRSS line of its status file, which the kernel
// gives in kB. Returns -1 when the file or the line is not there, so callers check the first
// reading before they rely on a difference.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

QByteArray codeOf(const DevService &service, const QByteArray &address)
{
    // Cuts by the length of the current base without checking that the address starts with it, so
    // callers first make sure that the reply is an address. What follows the base is ID/ar and its
    // parameters, and the part before the slash is the id.
    return address.mid(service.baseUrl().toString().size()).split('/').value(0);
}

// An in-process service on a manual clock, for what happens as time passes.
struct ClockedService {
    ManualScheduler scheduler;
    CapturingConsole console;
    QTemporaryDir data;
    // Declared last, so it is destroyed first, while the scheduler, the console and the data
    // folder it was given still exist.
    std::unique_ptr<ElomirService> service;

    // Builds the service but does not start it, so that each test can check the result of start().
    // Both the app's key and a user's key are registered, which the tests of slots per key need.
    explicit ClockedService(int slotCount = 4)
    {
        ServiceOptions options;
        options.dataPath = data.path();
        options.appKey = DevService::appKey;
        options.userKeys << DevService::userKey;
        options.slotCount = slotCount;
        options.modeling.enabled = false;
        service = std::make_unique<ElomirService>(options, scheduler, console);
    }
};

// A raw connection to an in-process service: what it received, and whether it closed.
struct Peer {
    QTcpSocket socket;
    QByteArray received;

    explicit Peer(const QUrl &base)
    {
        // Gathers data as it arrives, so received fills only while the test processes events, and
        // it keeps what came before the service closed the connection.
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
        // Returns before the connection is made; the caller waits for it.
        socket.connectToHost(base.host(), quint16(base.port()));
    }
};
} // namespace

// Sends the service what a careless or unfriendly peer might, mostly as raw requests that an
// ordinary HTTP client would not produce, and checks the status line, the memory used or the
// moment a connection closes. Tests of memory, framing, stored files and connection caps run
// DevService as a process of its own, whose memory can be read from outside. Tests of expiry use
// ClockedService, where minutes pass by advancing a manual scheduler. Limits are mostly shown from
// both sides, with a request that is refused and a near twin that is served.
class TestHostileClients : public QObject {
    Q_OBJECT

    Client client;

private slots:
    // The declared length is checked against the route's own limit before a byte of the
    // body is read: the peer sends the head alone and is answered.
    void eachRouteBoundsItsBodyBeforeReadingIt_data()
    {
        QTest::addColumn<QByteArray>("head");
        // The length is 99 MiB, the same that largeBodiesWaitOnDisk declares on the model upload
        // route. Here nothing would take it, and the answer is 413 and not 404 because the length
        // is judged first.
        QTest::newRow("no such path") << QByteArray("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 103809024\r\n\r\n");
        // A form with a key and a code takes a few dozen bytes, so 1 MiB is already far too much
        // for this route.
        QTest::newRow("save to account") << kSave + "Host: x\r\nContent-Length: 1048576\r\n\r\n";
        QTest::newRow("chunk over 5 MiB and its fields")
            << QByteArray("POST /up/uploadobjectcaptureapp.php HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n");
        // A GET has no use for a body, so even 1000 bytes are too many. No such code has to exist,
        // as the refusal comes before any lookup.
        QTest::newRow("code image with a body") << QByteArray("GET /abcdefghij/ar HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    }

    void eachRouteBoundsItsBodyBeforeReadingIt()
    {
        QFETCH(QByteArray, head);
        DevService service;
        QVERIFY(service.start());
        // Sends the head and nothing after it. A service that read the body first would wait for
        // bytes that never come and give no 413.
        const QByteArray reply = exchange(service.baseUrl(), head);
        QVERIFY2(reply.startsWith("HTTP/1.1 413"), reply.constData());
    }

    // Bodies that a route takes large wait on disk, not in memory, until they are whole.
    void largeBodiesWaitOnDisk()
    {
        DevService service;
        QVERIFY(service.start());
        QVERIFY(client.send(service.baseUrl(), {}, {}, "GET").status > 0);
        // Measured after one request has been answered, so that what the service sets up for its
        // first request is not counted as growth.
        const qint64 before = residentBytes(service.processId());
        QVERIFY(before > 0);
        const QByteArray block(1 << 20, 'x');
        std::vector<std::unique_ptr<QTcpSocket>> peers;
        // Three peers send 40 MiB each of the 99 MiB they declare, 120 MiB in all. None of the
        // bodies is ever whole, so the service has to keep every one of them waiting.
        for (int i = 0; i < 3; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(service.baseUrl().host(), quint16(service.baseUrl().port()));
            QVERIFY(socket->waitForConnected());
            socket->write("POST /apis/objectcapture_catch.php HTTP/1.1\r\nHost: x\r\n"
                          "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 103809024\r\n\r\n");
            for (int mib = 0; mib < 40; ++mib) {
                socket->write(block);
                // Waiting after each block hands the data to the kernel as it goes, so it does not
                // pile up in this process's own write buffer.
                QVERIFY(socket->waitForBytesWritten(10000));
            }
            peers.push_back(std::move(socket));
        }
        // Answered after them: the service has taken in what they sent.
        QVERIFY(client.send(service.baseUrl(), {}, {}, "GET").status > 0);
        const qint64 grown = residentBytes(service.processId()) - before;
        // The bound equals what one peer sent, so keeping even one of the three bodies in memory
        // would reach it.
        QVERIFY2(grown < 40ll << 20, qPrintable(QStringLiteral("%1 MB held for 120 MB sent").arg(grown >> 20)));
    }

    // While a reply waits on a peer that does not read it, what the peer sends meanwhile
    // stays in the kernel's buffers, not in the service's memory.
    void unreadRepliesBoundWhatIsBuffered()
    {
        DevService service;
        QVERIFY(service.start({"--modeling", "off"}));
        // The video is 12 MiB so that its download is far larger than the 64 KiB the peer takes in
        // below and is still unfinished while the peer sends.
        const QByteArray address = client.uploadVideo(service, "1700000000", randomBytes(12 << 20, 4)).body;
        QVERIFY2(address.startsWith("http"), address.constData());
        const qint64 before = residentBytes(service.processId());
        QTcpSocket peer;
        peer.connectToHost(service.baseUrl().host(), quint16(service.baseUrl().port()));
        QVERIFY(peer.waitForConnected());
        // Without a limit Qt would go on reading the reply in the background while this test waits
        // for its writes, and the service would never have an unread reply on its hands.
        peer.setReadBufferSize(64 * 1024);
        peer.write("GET /" + codeOf(service, address) + "/model HTTP/1.1\r\nHost: x\r\n\r\n");
        const QByteArray block(1 << 20, 'x');
        qint64 sent = 0;
        // Tries to send up to 100 MiB behind the request. The write stalls once the buffers
        // between the two processes are full, and two seconds without progress count as that.
        for (int mib = 0; mib < 100; ++mib) {
            peer.write(block);
            if (!peer.waitForBytesWritten(2000))
                break; // the service takes no more
            sent += block.size();
        }
        QVERIFY(client.send(service.baseUrl(), {}, {}, "GET").status > 0);
        const qint64 grown = residentBytes(service.processId()) - before;
        // The bound leaves room for the whole 12 MiB file but not for much of what the peer tried
        // to send. The amount sent appears in the message alone, as it depends on the kernel's
        // buffers.
        QVERIFY2(grown < 30ll << 20, qPrintable(QStringLiteral("%1 MB held for %2 MB sent").arg(grown >> 20).arg(sent >> 20)));
    }

    // Framing another reader could take otherwise is refused, as RFC 9112 has it.
    void ambiguousFramingIsRefused_data()
    {
        QTest::addColumn<QByteArray>("request");
        // The body is 12 bytes long, which is the length the rows give, so nothing but the framing
        // is at fault.
        const QByteArray body = "key=a&code=b";
        // A reader that takes the first length sees no body and would read the 12 bytes as the
        // start of another request; one that takes the second sees a body.
        QTest::newRow("two lengths") << kSave + "Host: x\r\nContent-Length: 0\r\nContent-Length: 12\r\n\r\n" + body;
        QTest::newRow("space before the colon") << kSave + "Host: x\r\nContent-Length : 12\r\n\r\n" + body;
        // A line that starts with a space once continued the header before it. One reader would
        // see a long X-Note and no length, another a length of 12.
        QTest::newRow("folded line") << kSave + "Host: x\r\nX-Note: a\r\n Content-Length: 12\r\n\r\n" + body;
        QTest::newRow("bare LF") << kSave + "Host: x\nContent-Length: 12\r\n\r\n" + body;
        // A lenient number parser accepts the plus sign, but the length may consist of digits
        // only.
        QTest::newRow("signed length") << kSave + "Host: x\r\nContent-Length: +12\r\n\r\n" + body;
        QTest::newRow("no such version") << QByteArray("POST /apis/objectcapture_savetoaccount.php HTTP/1.x\r\n"
                                                       "Host: x\r\nContent-Length: 12\r\n\r\n") + body;
        // HTTP/1.1 requires a Host header, so its absence alone is enough for a refusal.
        QTest::newRow("no Host") << kSave + "Content-Length: 12\r\n\r\n" + body;
    }

    void ambiguousFramingIsRefused()
    {
        QFETCH(QByteArray, request);
        DevService service;
        QVERIFY(service.start());
        // The same request well framed is answered.
        QVERIFY(exchange(service.baseUrl(), kSave + "Host: x\r\nContent-Length: 12\r\nConnection: close\r\n\r\nkey=a&code=b")
                    .startsWith("HTTP/1.1 200"));
        const QByteArray reply = exchange(service.baseUrl(), request);
        QVERIFY2(reply.startsWith("HTTP/1.1 400"), reply.constData());
    }

    // A HEAD reply is its headers alone: the next reply on the connection is the next
    // request's, not the stored file's bytes.
    void headRepliesCarryNoBody()
    {
        DevService service;
        QVERIFY(service.start({"--modeling", "off"}));
        // The stored take is itself written like an HTTP reply. If its bytes followed the HEAD
        // reply, a client would take them for the answer to its next request.
        const QByteArray forged = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 28\r\n\r\n<script>forged()</script>\r\n";
        const QByteArray address = client.sendChunk(service, chunkFields("1700000000", 0, 1, forged)).body;
        QVERIFY2(address.startsWith("http"), address.constData());
        const QByteArray id = codeOf(service, address);
        // Both requests go out in one write on one connection. The second asks for the connection
        // to be closed, which marks the end of everything the service has to say.
        const QByteArray reply = exchange(service.baseUrl(), "HEAD /" + id + "/model HTTP/1.1\r\nHost: x\r\n\r\nGET /" + id
                                                                 + "/ar HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QVERIFY2(!reply.contains("forged"), reply.constData());
        QVERIFY(reply.startsWith("HTTP/1.1 200"));
        // HEAD must still announce the length that a GET would deliver, although no body follows.
        QVERIFY(reply.contains("Content-Length: " + QByteArray::number(forged.size()) + "\r\n"));
        // Right after the first blank line the second reply has to begin. Even one byte of body in
        // between would move its status line away from this position.
        const qsizetype second = reply.indexOf("\r\n\r\n") + 4;
        QVERIFY2(reply.mid(second).startsWith("HTTP/1.1 200 OK\r\nContent-Type: image/png"), reply.mid(second, 60).constData());
    }

    // Two phones may start in the same second: the video id is theirs, with their key.
    void takesAreTheirKeysOwn()
    {
        DevService service;
        QVERIFY(service.start({"--modeling", "off"}));
        const QByteArray app = DevService::appKey.toUtf8(), user = DevService::userKey.toUtf8();
        const QByteArray mine = randomBytes(800, 1), theirs = randomBytes(800, 2);
        // Both takes have the same video id, the same total and the same chunk index; only the key
        // differs. Sending them in turns means that a service which went by the id alone would mix
        // or overwrite them.
        QVERIFY(client.sendChunk(service, chunkFields("1700000000", 0, 2, mine.left(400), app)).body.contains("received"));
        QVERIFY(client.sendChunk(service, chunkFields("1700000000", 0, 2, theirs.left(400), user)).body.contains("received"));
        const QByteArray myCode = client.sendChunk(service, chunkFields("1700000000", 1, 2, mine.mid(400), app)).body;
        const QByteArray theirCode = client.sendChunk(service, chunkFields("1700000000", 1, 2, theirs.mid(400), user)).body;
        QVERIFY2(myCode.startsWith("http") && theirCode.startsWith("http") && myCode != theirCode, theirCode.constData());
        // The two takes hold different random bytes, so comparing each file in full shows that
        // neither received a chunk of the other.
        QCOMPARE(client.get(QUrl(service.baseUrl().toString() + codeOf(service, myCode) + "/model")).body, mine);
        QCOMPARE(client.get(QUrl(service.baseUrl().toString() + codeOf(service, theirCode) + "/model")).body, theirs);

        // After a restart the chunks stored are still the key's that sent them.
        QVERIFY(client.sendChunk(service, chunkFields("1700000001", 0, 2, mine.left(400), app)).body.contains("received"));
        service.stop();
        QVERIFY(service.start({"--modeling", "off"}));
        // The app's key has stored chunk 0 of this id. Chunk 1 under the user's key must not
        // complete that take, so the reply is a plain acknowledgement and not an address.
        const QByteArray other = client.sendChunk(service, chunkFields("1700000001", 1, 2, theirs.mid(400), user)).body;
        QVERIFY2(other.contains("received"), other.constData());
        // The missing half now comes from the right key and completes the take with the chunk
        // stored before the restart.
        const QByteArray completed = client.sendChunk(service, chunkFields("1700000001", 1, 2, mine.mid(400), app)).body;
        QVERIFY2(completed.startsWith("http"), completed.constData());
        QCOMPARE(client.get(QUrl(service.baseUrl().toString() + codeOf(service, completed) + "/model")).body, mine);
    }

    // A code's file is read from its own folder, whatever its record on disk names.
    void aCodesFileStaysInItsFolder()
    {
        DevService service;
        QVERIFY(service.start({"--modeling", "off"}));
        const QByteArray address = client.sendChunk(service, chunkFields("1700000000", 0, 1, "take")).body;
        QVERIFY2(address.startsWith("http"), address.constData());
        const QByteArray id = codeOf(service, address);
        // The record is changed while the service is down, so the next start has to work with what
        // it finds on disk.
        service.stop();
        // Lies directly in the data folder, two levels above codes/ID, which is where ../../secret
        // leads from there.
        QFile secret(QDir(service.dataPath()).filePath("secret"));
        QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write("secret") == 6);
        secret.close();
        QFile meta(QDir(service.dataPath()).filePath("codes/" + id + "/meta.json"));
        QVERIFY(meta.open(QIODevice::ReadOnly));
        QByteArray record = meta.readAll();
        meta.close();
        const qsizetype file = record.indexOf("\"file\"");
        QVERIFY(file >= 0);
        // Steps from the key to its colon, then to the quote that opens the value, and one
        // further. For "file": "a.mov" this is the position of the a, and the replacement runs up
        // to the closing quote, so the record stays valid JSON.
        const qsizetype value = record.indexOf('"', record.indexOf(':', file)) + 1;
        record.replace(value, record.indexOf('"', value) - value, "../../secret");
        // Truncating matters when the new record is shorter than the old one, whose last bytes
        // would otherwise remain behind it.
        QVERIFY(meta.open(QIODevice::WriteOnly | QIODevice::Truncate) && meta.write(record) == record.size());
        meta.close();
        QVERIFY(service.start({"--modeling", "off"}));
        const Reply reply = client.get(QUrl(service.baseUrl().toString() + id + "/model"));
        // The status is left open: the service may refuse or find nothing, as long as the other
        // file's content does not come out.
        QVERIFY2(!reply.body.contains("secret"), reply.body.constData());
    }

    // Takes that never complete give their slot back after the idle time, and one key
    // cannot hold every slot.
    void slotsCannotBeSquatted_data()
    {
        QTest::addColumn<int>("slotCount");
        QTest::addColumn<QStringList>("started"); // keys of takes that send chunk 0 of 100000
        QTest::addColumn<int>("idleSeconds");     // then the clock moves on
        QTest::addColumn<QString>("key");          // of the take that comes next
        QTest::addColumn<QByteArray>("answer");
        const QString app = DevService::appKey, user = DevService::userKey;
        // Rows of 901 and 899 seconds enclose the idle time from both sides: after the first the
        // two takes have lost their slots, after the second they still hold them.
        QTest::newRow("squatted slots free after the idle time") << 2 << QStringList{app, user} << 901 << app << QByteArray("received");
        QTest::newRow("not before") << 2 << QStringList{app, user} << 899 << app << QByteArray("No slot available");
        // Two of the four slots are still free here, so the refusal can only come from the limit
        // for one key. The next row sends the same take under the other key and is accepted.
        QTest::newRow("one key's takes are limited") << 4 << QStringList{user, user} << 0 << user << QByteArray("No slot available");
        QTest::newRow("another key still has a slot") << 4 << QStringList{user, user} << 0 << app << QByteArray("received");
    }

    void slotsCannotBeSquatted()
    {
        QFETCH(int, slotCount);
        QFETCH(QStringList, started);
        QFETCH(int, idleSeconds);
        QFETCH(QString, key);
        QFETCH(QByteArray, answer);
        ClockedService clocked(slotCount);
        QVERIFY(clocked.service->start());
        const QUrl chunkUrl = clocked.service->baseUrl().resolved(QUrl("up/uploadobjectcaptureapp.php"));
        auto send = [&](const QByteArray &videoId, const QString &account) {
            // A total of 100000 chunks means that the single chunk sent here can never complete
            // its take, which therefore holds its slot until it expires.
            return client.send(chunkUrl, "multipart/form-data; boundary=B-1234",
                               multipart("B-1234", chunkFields(videoId, 0, 100000, "a", account.toUtf8())))
                .body;
        };
        // Each take gets an id of its own, 1700000000 and 1700000001, because a repeated id under
        // one key would count as the same take.
        for (int i = 0; i < started.size(); ++i)
            QVERIFY(send(QByteArray::number(1700000000 + i), started[i]).contains("received"));
        // The clock moves in one step, after the takes are known to have been accepted. With 0
        // seconds nothing expires and the limits alone decide.
        clocked.scheduler.advance(std::chrono::seconds(idleSeconds));
        const QByteArray reply = send("1800000000", key);
        QVERIFY2(reply.contains(answer), reply.constData());
    }

    // A peer that stops halfway, or keeps an idle connection, is closed after its time.
    void stalledConnectionsAreClosed_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("waitSeconds");
        QTest::addColumn<QByteArray>("answer");
        // A head gets less time than a body: 21 seconds end this row, while the next one allows 61
        // for a body that stops after 4 of its 100 bytes.
        QTest::newRow("half a head") << QByteArray("GET / HTTP/1.1\r\nHost") << 21 << QByteArray("HTTP/1.1 408");
        QTest::newRow("half a body") << kSave + "Host: x\r\nContent-Length: 100\r\n\r\nkey=" << 61 << QByteArray("HTTP/1.1 408");
        // This peer did nothing wrong, so it gets its ordinary reply and the connection is then
        // closed without a 408.
        QTest::newRow("idle after a reply") << QByteArray("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n") << 21
                                            << QByteArray("HTTP/1.1 404");
    }

    void stalledConnectionsAreClosed()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, waitSeconds);
        QFETCH(QByteArray, answer);
        ClockedService clocked;
        QVERIFY(clocked.service->start());
        Peer peer(clocked.service->baseUrl());
        // May block although the service runs on the same thread: the kernel completes the
        // connection for a listening socket before the service accepts it.
        QVERIFY(peer.socket.waitForConnected(5000));
        peer.socket.write(sent);
        // Once the service has the connection, its deadline is on the clock.
        QTRY_VERIFY(clocked.scheduler.pendingCount() > 0);
        // The idle row has to receive its reply before the clock moves, so that the time which
        // runs out is that of the idle connection and not that of the request.
        if (!answer.endsWith("408"))
            QTRY_VERIFY(!peer.received.isEmpty());
        clocked.scheduler.advance(std::chrono::seconds(waitSeconds));
        // Processes events until the close has reached the peer, and received is complete by then.
        QTRY_COMPARE(peer.socket.state(), QAbstractSocket::UnconnectedState);
        QVERIFY2(peer.received.startsWith(answer), peer.received.constData());
    }

    // Connections past the cap are turned away at once; a closed one makes room.
    void connectionsAreCapped_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The same three connections meet a different cap in each row, and as all of them come
        // from one address, both rows can share the test.
        QTest::newRow("from one address") << QStringList{"--connections-per-peer", "3"};
        QTest::newRow("in all") << QStringList{"--connections", "3"};
    }

    void connectionsAreCapped()
    {
        QFETCH(QStringList, arguments);
        DevService service;
        QVERIFY(service.start(arguments));
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        // Waiting for each reply shows that the service has accepted and counted the connection.
        // None of the requests asks for a close, so all three stay open and fill the cap.
        for (int i = 0; i < 3; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(service.baseUrl().host(), quint16(service.baseUrl().port()));
            QVERIFY(socket->waitForConnected());
            socket->write("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
            QVERIFY(socket->waitForReadyRead(5000));
            QVERIFY(socket->readAll().startsWith("HTTP/1.1 404"));
            idle.push_back(std::move(socket));
        }
        const QByteArray request = "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        const QByteArray refused = exchange(service.baseUrl(), request);
        QVERIFY2(refused.startsWith("HTTP/1.1 503"), "a fourth connection was served");
        const qsizetype bodyAt = refused.indexOf("\r\n\r\n") + 4;
        // The turned-away peer still gets a complete reply: the length announced must match the
        // bytes that follow the blank line.
        QVERIFY2(refused.contains("Content-Length: " + QByteArray::number(refused.size() - bodyAt) + "\r\n"), refused.constData());
        idle.front()->disconnectFromHost();
        // The close may already be done when disconnectFromHost() returns. Waiting on an
        // unconnected socket would then report failure, so the state is looked at first.
        QVERIFY(idle.front()->state() == QAbstractSocket::UnconnectedState || idle.front()->waitForDisconnected(5000));
        QByteArray reply;
        // The service learns of the close a little later than this side does, so the first tries
        // may still be turned away. The loop stops at the first one served and gives up after 100.
        for (int attempt = 0; attempt < 100 && !reply.startsWith("HTTP/1.1 404"); ++attempt)
            reply = exchange(service.baseUrl(), request);
        QVERIFY2(reply.startsWith("HTTP/1.1 404"), reply.constData());
    }
};

QTEST_GUILESS_MAIN(TestHostileClients)
#include "tst_hostile_clients.moc"
