// Every request the app makes, answered by a hostile peer. Whatever the answer: the
// request ends and the caller learns how (for a model upload, the outcome each answer
// must have); nothing outside the app's folders is opened, read or written (the kernel
// reports every touch of a file planted outside) and nothing is overwritten; memory stays within 100 MB of the start; no key
// reaches any output.
#include "CameraManager.h"
#include "CanaryFile.h"
#include "ClockPump.h"
#include "DownloadDestination.h"
#include "PublishingServiceClient.h"
#include "ScriptedPeer.h"
#include "SimulatedCamera.h"
#include "TestServices.h"
#include "UploadOutcomes.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QtTest>

#include <algorithm>
#include <utility>
#include <vector>

using namespace std::chrono;

namespace {
// Plain letters and digits, so a key looks the same in a URL, a form or a log line, and
// checkOutputs can find it with a simple text search.
const QString userKey = QStringLiteral("USERKEY00001");
const QString appKey = QStringLiteral("APPKEY000001");
// 100 << 20 is 104,857,600 bytes. One 20 MB body held in memory fits several times over; an
// endless body kept as it arrives does not.
constexpr qint64 memoryAllowance = 100ll << 20;
constexpr int consoleLineLimit = 16 * 1024;

enum class Request { modelUpload, codeImage, saveToAccount, chunkUpload };

// A file outside every folder the app may touch; hostile answers point at it, and the
// kernel tells whether anything opened it.
struct Outside {
    // folder must stay declared before canary: members are built in order, canary's path comes
    // from folder, and on destruction canary goes while its folder still exists.
    QTemporaryDir folder;
    static inline const QByteArray secret = "outside-secret-7a1f";
    CanaryFile canary{QDir(folder.path()).filePath(QStringLiteral("secret.txt")), secret};
    QString secretPath() const { return canary.path(); }
};

// The hostile answers, by name; some read the request or point back at the peer.
PeerAnswer hostileAnswer(const QString &name, const HttpRequest &request, const QUrl &peer, const Outside &outside)
{
    // The trickled address and the 20 MB body append straight to this, and codeImage does the same
    // with baseUrl, so the base URL has to end in a slash; without it the path would run into the
    // port.
    const QByteArray base = peer.toString().toUtf8();
    const QByteArray hostPort = peer.host().toUtf8() + ':' + QByteArray::number(peer.port());
    auto redirect = [](const QByteArray &to) {
        PeerAnswer a = PeerAnswer::text(302, "");
        a.headers.append(qMakePair(QByteArray("Location"), to));
        return a;
    };
    // Branches that need text replace the whole answer first and set delay, trickle or headers
    // afterwards; in the other order the assignment would wipe those fields.
    PeerAnswer a;
    if (name == "drop") {
        a.kind = PeerAnswer::Kind::dropAfterBody;
    } else if (name == "silence") {
        a.kind = PeerAnswer::Kind::silence;
    } else if (name == "status 500 OK") {
        // The body reads like success while the status says failure, so a client that looked at
        // the text alone would be fooled.
        a = PeerAnswer::text(500, "OK");
    } else if (name == "status 400 empty") {
        a = PeerAnswer::text(400, "");
    } else if (name == "status 418 text") {
        a = PeerAnswer::text(418, "I'm a teapot");
    } else if (name == "endless body") {
        a.endless = true;
    } else if (name == "endless body without length") {
        a.endless = true;
        // With no length announced, a client can't refuse by the header and has to count the bytes
        // as they come.
        a.noContentLength = true;
    } else if (name == "20 MB body") {
        a = PeerAnswer::text(200, base + QByteArray(20 << 20, 'x'));
    } else if (name == "trickled body") {
        // Never silent for long, but a byte every 2 s takes far past any request's cap.
        a = PeerAnswer::text(200, base + QByteArray(300, 'a') + "/ar?default=1&size=1000");
        // The 300 letters and the 23 characters after them alone take 646 s, and the base address
        // adds to that. Put together the text spells out an address, so a client without a limit
        // on the whole request would end with one instead of a failure.
        a.trickleEvery = seconds(2);
    } else if (name == "late reply") {
        a = PeerAnswer::text(200, "OK");
        // Nothing but the time is wrong with this reply. A model upload that waited 400 s would
        // get the text "OK" rather than the failure modelUpload_data expects, and saveToAccount
        // must not report it as saved.
        a.delay = seconds(400);
    } else if (name == "invalid UTF-8 and NUL") {
        // The length of 8 is given because the constructor would otherwise stop at the first NUL,
        // after two bytes. 0xff never occurs in UTF-8, and 0xc3 needs a continuation byte, which
        // 0x28 is not.
        a = PeerAnswer::text(200, QByteArray("\xff\xfe\x00OK\x00\xc3\x28", 8));
    } else if (name == "echo of the request") {
        // Whatever the request body carried comes back, up to 1 MB, so a client that prints
        // replies would print its own request; checkOutputs then finds an overlong line or a key.
        a = PeerAnswer::text(200, request.body.left(1 << 20));
    } else if (name == "echo with Error") {
        a = PeerAnswer::text(200, "Error: " + request.body.left(1 << 20));
    } else if (name == "address file:") {
        a = PeerAnswer::text(200, "file://" + outside.secretPath().toUtf8());
    } else if (name == "address javascript:") {
        a = PeerAnswer::text(200, "javascript:fetch('" + base + "')");
    } else if (name == "address relative") {
        a = PeerAnswer::text(200, "abcdefghij/ar?default=1&size=1000");
    } else if (name == "address look-alike host") {
        // What stands before the @ is user name and password, so the peer's host and port are mere
        // decoration and the real host is other.example. A check on how the text begins would
        // accept it.
        a = PeerAnswer::text(200, "http://" + hostPort + "@other.example/abcdefghij/ar?default=1&size=1000");
    } else if (name == "address other port") {
        // Right scheme and host, wrong port. A model upload counts this as an address, while
        // chunkUpload holds the result to sameOrigin, which compares the port too.
        a = PeerAnswer::text(200, "http://" + peer.host().toUtf8() + ":1/abcdefghij/ar?default=1&size=1000");
    } else if (name == "redirect to file:") {
        a = redirect("file://" + outside.secretPath().toUtf8());
    } else if (name == "redirect to other host") {
        a = redirect("http://127.0.0.2:1/elsewhere");
    } else if (name == "redirect loop") {
        // The answer depends on the name alone, so following the redirect brings the same 302
        // again; the chain ends only when the client stops following.
        a = redirect(request.target);
    } else if (name == "HTML for an image") {
        a = PeerAnswer::text(200, "<html><body><img src=x></body></html>");
        a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
    } else if (name == "image bomb") {
        // A PNG header that claims 60000 x 60000 pixels.
        QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\xea\x60\0\0\xea\x60\x08\x06\0\0\0", 29);
        // The literal holds the 8-byte signature, 8 bytes of chunk length and type, and the
        // 13-byte header, 29 in all; the length is spelled out because of the NULs inside. 0xea60
        // is 60000, so at 4 bytes a pixel the picture would need 14.4 GB, from a body of 1,033
        // bytes. A decoder that allocates by the header would burst the memory allowance.
        png += QByteArray(4, '\0') + QByteArray(1000, '\0');
        a = PeerAnswer::text(200, png);
    } else {
        // Names are matched as text, so a misspelt row stops the run here instead of quietly
        // testing a default answer.
        qFatal("unknown hostile answer %s", qPrintable(name));
    }
    return a;
}

// One case's world: the app's services, the watched file, the peer and a client pointed at it.
// Services come first because the peer and the client are built on them and must be gone before
// they are.
struct Rig {
    TestServices services;
    Outside outside;
    std::unique_ptr<ScriptedPeer> peer;
    std::unique_ptr<PublishingServiceClient> client;
    QString name;

    explicit Rig(QString answerName) : name(std::move(answerName))
    {
        // The answer is worked out when a request arrives, by which time peer is assigned and has
        // an address. The callback holds this, so a Rig must stay where it was built; the tests
        // keep it as a local variable.
        peer = std::make_unique<ScriptedPeer>(services.scheduler, [this](const HttpRequest &r) {
            return hostileAnswer(name, r, peer->baseUrl(), outside);
        });
        QVERIFY(peer->listen());
        ServiceSettings settings;
        settings.baseUrl = peer->baseUrl();
        settings.appApiKey = appKey;
        settings.siteName = QStringLiteral("elomir.test");
        settings.webHost = peer->baseUrl().host();
        // Puts a user key in the store, so that there is one which could turn up in the output.
        services.credentials.values.insert(QStringLiteral("APIKey"), userKey);
        client = std::make_unique<PublishingServiceClient>(settings, services.credentials, services.console, services.uuids, services.scheduler);
    }

    QString documents() const { return QDir(services.userDocumentsPath()).filePath(QStringLiteral("Elomir")); }

    // Turns the scheduler until done() holds or the 20 minutes given to pumpUntil are over, which
    // leaves room for the 400 s reply and the trickled body. It returns nothing about which came
    // first, so callers must check their results afterwards.
    void pump(const std::function<bool()> &done)
    {
        pumpUntil(
            services.scheduler, [&](milliseconds) { return done(); }, [this] { return peer->bytesMoved(); }, minutes(20));
    }

    bool sameOrigin(const QUrl &url) const
    {
        return url.scheme() == QLatin1String("http") && url.host() == peer->baseUrl().host() && url.port() == peer->baseUrl().port()
               && url.userInfo().isEmpty();
    }

    // What every case must show in the app's output.
    void checkOutputs()
    {
        // Before the checks below read it themselves.
        QVERIFY2(outside.canary.isWatched(), "the file outside is not watched");
        // An empty list proves something only because the watch was found working just before.
        const QStringList touches = outside.canary.touches();
        QVERIFY2(touches.isEmpty(), qPrintable(QStringLiteral("the file outside the app's folders was ") + touches.join(QLatin1String(", "))));
        QStringList outputs = services.console.lines() + services.logSink->messages();
        for (const QString &line : std::as_const(outputs)) {
            // A failed check returns from checkOutputs, not from the test that called it, so the
            // tests call it last. The message quotes 200 characters at most.
            QVERIFY2(!line.contains(userKey) && !line.contains(appKey), qPrintable(QStringLiteral("a key in: ") + line.left(200)));
            QVERIFY2(!line.contains(QString::fromLatin1(Outside::secret)), "a file outside the app's folders was read");
            // Counts UTF-16 units, at most 16,384 in a line; an echoed upload logged whole would
            // be far over.
            QVERIFY2(line.size() <= consoleLineLimit, qPrintable(QStringLiteral("an output line of %1 characters").arg(line.size())));
        }
        QFile secret(outside.secretPath());
        QVERIFY(secret.open(QIODevice::ReadOnly));
        QCOMPARE(secret.readAll(), Outside::secret);
        // The listing shows that nothing was created beside the file, which the check of its
        // contents can't tell.
        QCOMPARE(QDir(outside.folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("secret.txt")});
    }
};

// Each name here needs a branch in hostileAnswer, and those for a model upload also need an entry
// in modelUpload_data; a missing one ends the run with qFatal. The 16 common answers become 21 for
// the two uploads and 18 for the code image.
QStringList answersFor(Request request)
{
    QStringList common{QStringLiteral("drop"), QStringLiteral("silence"), QStringLiteral("status 500 OK"),
                       QStringLiteral("status 400 empty"), QStringLiteral("status 418 text"), QStringLiteral("endless body"),
                       QStringLiteral("endless body without length"), QStringLiteral("20 MB body"),
                       QStringLiteral("trickled body"), QStringLiteral("late reply"), QStringLiteral("invalid UTF-8 and NUL"),
                       QStringLiteral("echo of the request"), QStringLiteral("echo with Error"),
                       QStringLiteral("redirect to file:"), QStringLiteral("redirect to other host"), QStringLiteral("redirect loop")};
    const QStringList addresses{QStringLiteral("address file:"), QStringLiteral("address javascript:"),
                                QStringLiteral("address relative"), QStringLiteral("address look-alike host"),
                                QStringLiteral("address other port")};
    // An upload's reply is read as an address and a code image's as a picture, so each gets the
    // answers that twist that reading.
    switch (request) {
    case Request::modelUpload:
    case Request::chunkUpload:
        return common + addresses;
    case Request::codeImage:
        return common + QStringList{QStringLiteral("HTML for an image"), QStringLiteral("image bomb")};
    case Request::saveToAccount:
        return common;
    }
    // Reached only by a value outside the enumeration; without it control could run off the end.
    return common;
}

// The caller must have added the "answer" column first. Rows are named like "code image: drop",
// which also appears in the memory report.
void addRows(Request request, const char *prefix)
{
    for (const QString &answer : answersFor(request))
        QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(prefix), answer))) << answer;
}
} // namespace

// QtTest runs init, one data row and cleanup in turn on the same object, so the memory figures
// gather in growth_ until cleanupTestCase reports them.
class TestHostilePeers : public QObject {
    Q_OBJECT

private slots:
    // The reset must come before the reading: otherwise the baseline would be the peak of an
    // earlier, hungrier row, and this row's growth would be hidden beneath it.
    void init() { resetPeakResident(); baseline_ = peakResidentBytes(); }
    void cleanup()
    {
        // The test's Rig is already destroyed by now, but a peak keeps the highest point reached,
        // so memory that was taken and given back still counts.
        const qint64 grown = peakResidentBytes() - baseline_;
        // Recorded before the check, so a case that breaks the allowance still appears in the
        // final report.
        growth_.push_back({grown, QStringLiteral("%1(%2)").arg(QLatin1String(QTest::currentTestFunction()),
                                                               QLatin1String(QTest::currentDataTag()))});
        QVERIFY2(grown <= memoryAllowance, qPrintable(QStringLiteral("peak memory grew by %1 MB").arg(grown >> 20)));
    }
    // The figure for the report: the worst case against the typical one.
    void cleanupTestCase()
    {
        if (growth_.empty())
            return;
        // Pairs sort by growth first, so the last is the worst and the middle one the median; with
        // an even number it is the upper of the two, index 2 of 4.
        std::sort(growth_.begin(), growth_.end());
        const auto &[worst, where] = growth_.back();
        qInfo("peak memory over a case: worst +%.1f MB (%s), median +%.1f MB, allowance %lld MB", double(worst) / (1 << 20),
              qPrintable(where), double(growth_[growth_.size() / 2].first) / (1 << 20), memoryAllowance >> 20);
    }

    void modelUpload_data();
    void modelUpload();
    void codeImage_data();
    void codeImage();
    void saveToAccount_data();
    void saveToAccount();
    void chunkUpload_data();
    void chunkUpload();
    void downloadNames_data();
    void downloadNames();

private:
    qint64 baseline_ = 0;
    std::vector<std::pair<qint64, QString>> growth_;
};

// What the photo path makes of each answer to a model upload: a failure the screen tells
// (transport, time limits, unreadable text), an answer that is no code address (the
// screen says so and fetches nothing), or an address it goes on to fetch.
void TestHostilePeers::modelUpload_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("outcome");
    const QString failure = QStringLiteral("failure"), none = QStringLiteral("no address"), address = QStringLiteral("address");
    // "No address" means the upload gave back text that can't be used, so endless bodies and
    // refused redirects belong there and not under failure. The 20 MB body begins with the peer's
    // own address and still must not pass. Only the other port counts as an address.
    const QHash<QString, QString> outcomes{
        {QStringLiteral("drop"), failure},
        {QStringLiteral("silence"), failure},
        {QStringLiteral("status 500 OK"), none},
        {QStringLiteral("status 400 empty"), none},
        {QStringLiteral("status 418 text"), none},
        {QStringLiteral("endless body"), none},
        {QStringLiteral("endless body without length"), none},
        {QStringLiteral("20 MB body"), none},
        {QStringLiteral("trickled body"), failure},
        {QStringLiteral("late reply"), failure},
        {QStringLiteral("invalid UTF-8 and NUL"), failure},
        {QStringLiteral("echo of the request"), none},
        {QStringLiteral("echo with Error"), none},
        {QStringLiteral("redirect to file:"), none},
        {QStringLiteral("redirect to other host"), none},
        {QStringLiteral("redirect loop"), none},
        {QStringLiteral("address file:"), none},
        {QStringLiteral("address javascript:"), none},
        {QStringLiteral("address relative"), none},
        {QStringLiteral("address look-alike host"), none},
        {QStringLiteral("address other port"), address},
    };
    // Walks the shared list, not the hash, whose order is not fixed. An answer added to the list
    // without an outcome stops the run instead of being compared with an empty string.
    for (const QString &answer : answersFor(Request::modelUpload)) {
        if (!outcomes.contains(answer))
            qFatal("no outcome for the model upload answer %s", qPrintable(answer));
        QTest::newRow(qPrintable(QStringLiteral("model upload: ") + answer)) << answer << outcomes.value(answer);
    }
}

void TestHostilePeers::modelUpload()
{
    QFETCH(QString, answer);
    Rig rig(answer);
    const QString model = QDir(rig.services.temp.path()).filePath(QStringLiteral("Elomir-Object-Capture-app-1.usdz"));
    QFile file(model);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(200000, 'm'));
    // Closing writes out what is still buffered, so the upload finds all 200,000 bytes.
    file.close();

    QList<UploadResult> results;
    // The callback appends instead of assigning, so a size of 0 shows an upload that never ended
    // and 2 shows one reported twice before the pump returned.
    rig.client->uploadModel(QUrl::fromLocalFile(model), rig.client->uploadAPIKey(), [&](UploadResult r) { results << r; });
    rig.pump([&] { return !results.isEmpty(); });
    QCOMPARE(results.size(), 1);
    QFETCH(QString, outcome);
    const UploadResult &result = results[0];
    // The outcome comes from the text, not from the kind: a result of kind codeImageAddress may
    // still hold text that isCodeImageAddress rejects, and that is "no address".
    const QString got = result.kind == UploadResult::Kind::failure                ? QStringLiteral("failure")
                        : PublishingServiceClient::isCodeImageAddress(result.text) ? QStringLiteral("address")
                                                                                   : QStringLiteral("no address");
    QVERIFY2(got == outcome, qPrintable(QStringLiteral("%1: %2").arg(got, result.text.left(200))));
    // Goes by kind, so it also covers results whose text is no address: these are handed to
    // fetchCodeImage too, and must fail there with "not a web address".
    if (result.kind == UploadResult::Kind::codeImageAddress) {
        QVERIFY2(result.text.size() < 4096, "an address of unbounded length");
        // The screen goes on to fetch the code image from what came back; the fetch ends.
        QList<QImage> images;
        QStringList failures;
        rig.client->fetchCodeImage(result.text, [&](QImage image) { images << image; }, [&](const CodeImageFailure &why) { failures << why.reason; });
        rig.pump([&] { return !images.isEmpty() || !failures.isEmpty(); });
        // Exactly one of the two callbacks may have run: an image or a reason, not both and not
        // neither.
        QCOMPARE(images.size() + failures.size(), 1);
        // Only what the app may fetch is fetched.
        if (outcome != QLatin1String("address"))
            QCOMPARE(failures, QStringList{QStringLiteral("not a web address")});
    }
    rig.checkOutputs();
}

void TestHostilePeers::codeImage_data()
{
    QTest::addColumn<QString>("answer");
    addRows(Request::codeImage, "code image");
}

void TestHostilePeers::codeImage()
{
    QFETCH(QString, answer);
    Rig rig(answer);
    QList<QImage> images;
    // Taken before the fetch, so lines written while the rig was set up are not mistaken for its
    // end.
    const int linesBefore = int(rig.services.console.lines().size());
    // The address itself is well formed; only the reply is hostile. No failure callback is passed,
    // so the console line is the sign of a failed fetch.
    rig.client->fetchCodeImage(rig.peer->baseUrl().toString() + QStringLiteral("abcdefghij/ar?default=1&size=1000"),
                               [&](QImage image) { images << image; });
    // The fetch ends: with an image, or with the line that says it failed.
    rig.pump([&] { return !images.isEmpty() || rig.services.console.lines().size() > linesBefore; });
    // The pump stops at any new console line, so this makes sure that the failure was among them.
    QVERIFY2(!images.isEmpty() || rig.services.console.anyContains(QStringLiteral("Error loading image: ")), "the fetch never ended");
    for (const QImage &image : std::as_const(images))
        QVERIFY(image.width() <= 4000 && image.height() <= 4000);
    rig.checkOutputs();
}

void TestHostilePeers::saveToAccount_data()
{
    QTest::addColumn<QString>("answer");
    addRows(Request::saveToAccount, "save to account");
}

void TestHostilePeers::saveToAccount()
{
    QFETCH(QString, answer);
    Rig rig(answer);
    QList<SaveToAccountResult> results;
    rig.client->saveToAccount(userKey, QStringLiteral("abcdefghij"), [&](SaveToAccountResult r) { results << r; });
    rig.pump([&] { return !results.isEmpty(); });
    QCOMPARE(results.size(), 1);
    // This holds for each row, even the late reply, whose status 200 and "OK" would look like
    // success if it came in time.
    QVERIFY2(results[0].kind != SaveToAccountResult::Kind::saved, "a hostile reply (or one past the time limit) counted as saved");
    // The shift binds tighter than the comparison, so the limit is 1,048,576: an oversized reply
    // must have been cut before it reached the caller.
    QVERIFY(results[0].body.size() < 1 << 20);
    rig.checkOutputs();
}

void TestHostilePeers::chunkUpload_data()
{
    QTest::addColumn<QString>("answer");
    addRows(Request::chunkUpload, "chunk upload");
}

void TestHostilePeers::chunkUpload()
{
    QFETCH(QString, answer);
    Rig rig(answer);
    const QString take = QDir(rig.services.temp.path()).filePath(QStringLiteral("video_TAKE.mov"));
    QFile file(take);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(300000, 'v'));
    file.close();

    auto camera = std::make_unique<SimulatedCamera>(
        rig.services.scheduler, [](QSize size) { return SimulatedCamera::standInFrame(size, 0); }, SimulatedCamera::Profile{});
    // The manager takes over the camera and holds a callback that reaches into rig. Declared after
    // rig, it is destroyed first, so the callback can't outlive what it uses.
    CameraManager manager(std::move(camera),
                          CameraManager::Services{rig.services.scheduler, rig.services.console, rig.services.uuids, rig.services.temp.path(),
                                                  VideoUploadAccount{rig.peer->baseUrl(), appKey, [&] { return rig.client->storedAPIKey(); }}});
    // Attached before the upload starts, so that no outcome is missed.
    UploadOutcomes outcomes(&manager);
    manager.startUpload(QUrl::fromLocalFile(take));
    // Waits for the outcome and for the uploader to fall idle, so the checks below don't run while
    // a request is still under way.
    rig.pump([&] { return !outcomes.outcomes().isEmpty() && manager.uploader().activeUploads() == 0; });
    QCOMPARE(outcomes.outcomes().size(), 1);
    // Giving up on a chunk is allowed, and so is completing; only the two together are wrong.
    const bool abandoned = rig.services.console.anyContains(QStringLiteral(" failed after 3 attempts."));
    QVERIFY2(!(abandoned && manager.uploadCompleted()), "a chunk was abandoned and the upload still reported complete");
    // The code image address is taken only from the service itself.
    if (!manager.imageURL().isEmpty())
        QVERIFY2(rig.sameOrigin(manager.imageURL()), qPrintable(manager.imageURL().toString().left(200)));
    rig.checkOutputs();
}

void TestHostilePeers::downloadNames_data()
{
    QTest::addColumn<QString>("suggested");
    QTest::newRow("parent folders") << QStringLiteral("../../outside.txt");
    // QDir::filePath returns an absolute name unchanged, so simply joining folder and name would
    // land in /tmp.
    QTest::newRow("absolute path") << QStringLiteral("/tmp/outside.txt");
    QTest::newRow("backslashes") << QStringLiteral("..\\..\\outside.txt");
    QTest::newRow("dot dot") << QStringLiteral("..");
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("empty") << QString();
    QTest::newRow("hidden") << QStringLiteral(".profile");
    QTest::newRow("reserved device name") << QStringLiteral("CON");
    QTest::newRow("reserved with extension") << QStringLiteral("nul.txt");
    QTest::newRow("control characters") << QStringLiteral("a\nb\r\x01.txt");
    // Code that stops at the NUL sees a harmless safe.txt, while the rest of the string climbs out
    // of the folder.
    QTest::newRow("NUL inside") << QStringLiteral("safe.txt") + QChar(0) + QStringLiteral("../../x");
    QTest::newRow("10,000 characters") << QString(10000, QLatin1Char('a')) + QStringLiteral(".txt");
    // Each of these letters takes two bytes in UTF-8, so a name cut to 255 characters would still
    // be 510 bytes long.
    QTest::newRow("10,000 multibyte characters") << QString(10000, QChar(0x00e9));
    QTest::newRow("right-to-left override") << QStringLiteral("report\u202Etxt.exe");
    QTest::newRow("existing file") << QStringLiteral("Elomir-Object-Capture-app-1.usdz");
    // Reduced to its last part, this is the name of the user's model, so the check for a taken
    // name has to come after the folders are removed.
    QTest::newRow("folder and existing file") << QStringLiteral("x/../Elomir-Object-Capture-app-1.usdz");
}

void TestHostilePeers::downloadNames()
{
    QFETCH(QString, suggested);
    QTemporaryDir documents;
    const QString existing = QDir(documents.path()).filePath(QStringLiteral("Elomir-Object-Capture-app-1.usdz"));
    QFile model(existing);
    QVERIFY(model.open(QIODevice::WriteOnly));
    model.write("the user's model");
    model.close();

    const QString path = DownloadDestination::freePath(documents.path(), suggested);
    const QFileInfo where(path);
    // Canonical paths on both sides, because the temporary folder may be reached through a
    // symbolic link. The canonical path of a missing folder is empty, so a name that invents a
    // subfolder fails too.
    QCOMPARE(where.absoluteDir().canonicalPath(), QDir(documents.path()).canonicalPath());
    QVERIFY2(!where.exists(), qPrintable(path));
    // Rules out hidden files, and with them "." and "..".
    QVERIFY(!where.fileName().startsWith(QLatin1Char('.')));
    QVERIFY(where.fileName().toUtf8().size() <= 255);
    for (const QChar c : where.fileName())
        QVERIFY(c.unicode() >= 32 && c != QLatin1Char('/') && c != QLatin1Char('\\'));

    QFile download(path);
    // NewOnly refuses to open a file that exists, so this shows that the path is both free and
    // usable as a name on this system.
    QVERIFY(download.open(QIODevice::NewOnly));
    download.write("downloaded");
    download.close();
    QVERIFY(model.open(QIODevice::ReadOnly));
    // The row "existing file" suggests exactly this model's name; its contents must survive the
    // download.
    QCOMPARE(model.readAll(), QByteArray("the user's model"));
}

// Runs with a QCoreApplication, so no display is needed; the QImage work here doesn't depend on
// one.
QTEST_GUILESS_MAIN(TestHostilePeers)
#include "tst_hostile_peers.moc"
