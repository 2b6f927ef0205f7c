// The local service models complete video takes: frames picked from the take, the job
// run in a worker process, its state on disk and over HTTP, failures, options.
#include "DevService.h"
#include "QuickTimeWriter.h"
#include "ServiceRequests.h"
#include "SimulatedTake.h"
#include "SimulatedWorld.h"
#include "TakeFramePicker.h"
#include "Usdz.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <future>

using namespace ServiceRequests;

namespace {

// A take of a textured card sliding across the view, 10 frames a second; the frames
// that `blurred` names are smeared as a fast-moving phone smears them.
std::optional<QString> writeTake(const QString &path, int frameCount, const std::function<bool(int)> &blurred)
{
    // Frame i is the 320-pixel-wide cut starting at x = i * 2, so the double-width texture covers
    // frames 0 to 160. A longer take would run off its right edge; the longest one here has 50
    // frames and starts its last cut at x = 98.
    const QSize size(320, 240);
    QImage texture(size.width() * 2, size.height(), QImage::Format_RGB888);
    // The fixed seed gives the same texture on every run, so which frame counts as sharpest does
    // not change between runs.
    QRandomGenerator random(11);
    for (int y = 0; y < texture.height(); y += 4)
        for (int x = 0; x < texture.width(); x += 4) {
            const int grey = int(random.bounded(256));
            for (int dy = 0; dy < 4; ++dy)
                for (int dx = 0; dx < 4; ++dx)
                    texture.setPixelColor(x + dx, y + dy, QColor(grey, grey, grey));
        }
    QuickTimeWriter writer(path, size, 10);
    for (int i = 0; i < frameCount; ++i) {
        QImage frame = texture.copy(i * 2, 0, size.width(), size.height());
        // Shrinking to 53x40 averages more than one 4-pixel block into each pixel, and scaling
        // back up cannot restore the edges. The aspect ratio has to be ignored: 53x40 is not
        // exactly 4:3, and keeping it would give frames 318 pixels wide.
        if (blurred(i))
            frame = frame.scaled(size / 6, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        writer.addFrame(frame, i * 100);
    }
    // A promise can only be moved, while a std::function must be copyable, so the callback holds
    // it through a shared pointer. That also keeps the promise alive for as long as the callback
    // exists.
    auto finished = std::make_shared<std::promise<std::optional<QString>>>();
    auto result = finished->get_future();
    writer.finish(frameCount * 100, [finished](const std::optional<QString> &error) { finished->set_value(error); });
    // Blocks until the writer has reported its end, without running an event loop meanwhile. The
    // result is an error, not a success flag: an empty optional means the take was written, which
    // is why callers test `!written`.
    return result.get();
}

// The bytes of a take with no blurred frame; empty when it cannot be written.
QByteArray sharpTake(int frameCount)
{
    QTemporaryDir dir;
    QFile take(dir.filePath("take.mov"));
    // A value from writeTake is an error, so the file is opened only after it has been written
    // completely. The bytes are read before the temporary folder goes away on return.
    if (writeTake(take.fileName(), frameCount, [](int) { return false; }) || !take.open(QIODevice::ReadOnly))
        return {};
    return take.readAll();
}

// A reply that is not a JSON object turns into an empty one. Its state is then not "modeling", so
// waitForEnd stops on it and the caller's check of the state fails.
QJsonObject statusOf(Client &client, const QUrl &code)
{
    return QJsonDocument::fromJson(client.get(QUrl(code.toString() + "/status")).body).object();
}

// Processes whose command line names `fragment`.
int processesNaming(const QString &fragment)
{
    int count = 0;
    // An entry whose cmdline cannot be opened, such as a process that ended after the listing, is
    // skipped. Arguments are separated by NUL bytes there, so a fragment is found only within a
    // single argument. Without a /proc file system the count is 0.
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile cmdline("/proc/" + pid + "/cmdline");
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(fragment.toUtf8()))
            ++count;
    }
    return count;
}

// The code's page address from the code image address the last chunk answers.
QUrl codeAddress(const QByteArray &imageAddress)
{
    // For example ".../abc/ar?default=1&size=1000" becomes ".../abc", to which callers append
    // "/status" or "/model". Text without that ending passes through unchanged, so an error
    // message gives no usable address; check the reply first.
    return QUrl(QString::fromUtf8(imageAddress).remove(QStringLiteral("/ar?default=1&size=1000")));
}

} // namespace

// Qt Test runs each slot once for every row its _data twin adds. The client is shared by all
// tests, but a test that needs a service starts its own, so no job or stored code carries over
// from one row to the next.
class TestModeling : public QObject {
    Q_OBJECT

    Client client;

    // Polls the status until the job has ended; the last status.
    QJsonObject waitForEnd(const QUrl &code, int timeoutMs)
    {
        QJsonObject status;
        QDeadlineTimer deadline(timeoutMs);
        // Asks at least once, and any state other than "modeling" ends the wait, a missing one
        // included. After a timeout the returned status still says "modeling", so callers must
        // check the state themselves.
        do {
            status = statusOf(client, code);
            if (status.value("state") != QLatin1String("modeling"))
                break;
            QTest::qWait(100); // real time: the job runs in another process
        } while (!deadline.hasExpired());
        return status;
    }

private slots:
    void picksTheSharpestFrameOfEachWindow_data()
    {
        QTest::addColumn<int>("onlySharpFrame"); // of the five in each window; -1: all sharp
        QTest::addColumn<QList<int>>("blurredWindows");
        QTest::newRow("all sharp") << -1 << QList<int>{};
        QTest::newRow("one sharp frame in each window") << 3 << QList<int>{};
        // The sharp frame lies exactly on the window's start, at 0, 500, 1000 ms and so on, which
        // shows that a boundary frame belongs to the later window.
        QTest::newRow("the first frame is the sharp one") << 0 << QList<int>{};
        // Windows 2 and 7 are frames 10 to 14 and 35 to 39, blurred throughout.
        QTest::newRow("blurred stretches are dropped") << -1 << QList<int>{2, 7};
    }

    void picksTheSharpestFrameOfEachWindow()
    {
        QFETCH(int, onlySharpFrame);
        QFETCH(QList<int>, blurredWindows);
        QTemporaryDir dir;
        const QString take = dir.filePath("take.mov");
        // 50 frames in 5 s: ten windows of five frames.
        const auto written = writeTake(take, 50, [&](int i) {
            // i / 5 is the frame's window and i % 5 its place there. With onlySharpFrame 3, frames
            // 3, 8, 13 and so on stay sharp; -1 switches that half of the condition off.
            return blurredWindows.contains(i / 5) || (onlySharpFrame >= 0 && i % 5 != onlySharpFrame);
        });
        QVERIFY2(!written, qPrintable(written.value_or(QString())));
        // The frames get a folder of their own, so that the file count below sees only what the
        // picker wrote and not the take.
        QVERIFY(QDir(dir.path()).mkdir("frames"));
        QString error;
        QList<double> progress;
        const auto result = TakeFramePicker({10}).pick(take, dir.filePath("frames"), [&](double f) { progress << f; }, &error);
        QVERIFY2(result, qPrintable(error));
        QCOMPARE(result->framesDecoded, 50);
        // A dropped window keeps its entry, so the list can be indexed by window number.
        QCOMPARE(int(result->picks.size()), 10);
        for (int w = 0; w < 10; ++w) {
            const TakeFramePicker::Pick &pick = result->picks[size_t(w)];
            QCOMPARE(pick.window, w);
            QVERIFY2(pick.timeMs >= w * 500 && pick.timeMs < (w + 1) * 500, qPrintable(QString::number(pick.timeMs)));
            // With onlySharpFrame 3, window 4 must pick frame 23, at 2300 ms.
            if (onlySharpFrame >= 0)
                QCOMPARE(pick.timeMs, qint64((w * 5 + onlySharpFrame) * 100));
            // A window with nothing sharp still reports a time within its range, but no file.
            if (blurredWindows.contains(w)) {
                QVERIFY(pick.path.isEmpty());
                continue;
            }
            // Reading the file back proves that it holds an image at the take's full size; a
            // missing or broken file would give an empty size.
            QCOMPARE(QImage(pick.path).size(), QSize(320, 240));
        }
        QCOMPARE(result->written(), 10 - int(blurredWindows.size()));
        QCOMPARE(int(QDir(dir.filePath("frames")).entryList(QDir::Files).size()), result->written());
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(progress.last(), 1.0);
    }

    void unreadableTakesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray whole = sharpTake(20);
        QVERIFY(!whole.isEmpty());
        QTest::newRow("random bytes") << randomBytes(200000, 5);
        QTest::newRow("empty") << QByteArray();
        // The index of a QuickTime file comes last: a cut-off take has none.
        QTest::newRow("cut off") << whole.left(whole.size() / 2);
    }

    void unreadableTakesAreRefused()
    {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        QFile take(dir.filePath("take.mov"));
        QVERIFY(take.open(QIODevice::WriteOnly));
        take.write(bytes);
        take.close();
        QString error;
        // The output folder is the one holding the take, so the listing below shows any frame left
        // behind by a refused take. The progress callback is left empty here, which pick must
        // accept.
        QVERIFY(!TakeFramePicker({10}).pick(take.fileName(), dir.path(), {}, &error));
        QVERIFY2(error.startsWith("the take"), qPrintable(error));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"take.mov"});
    }

    // What a code's file is served as is the service's to say: an upload is a checked
    // USDZ, a take what the decoder reads it as, whatever type its sender declared.
    void filesAreServedAsWhatTheyAreNotAsDeclared_data()
    {
        QTest::addColumn<bool>("isTake");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("declared");
        QTest::addColumn<QByteArray>("served");
        const QByteArray take = sharpTake(5);
        QVERIFY(!take.isEmpty());
        // A browser that displayed this as HTML would run the script with the service's own
        // origin, so the declared video type must not be believed either.
        const QByteArray page = "<html><script>alert(document.cookie)</script></html>";
        QTest::newRow("model as HTML") << false << DevService::sampleModel() << QByteArray("text/html") << QByteArray("model/vnd.usdz+zip");
        QTest::newRow("model as a take") << false << DevService::sampleModel() << QByteArray("video/quicktime")
                                         << QByteArray("model/vnd.usdz+zip");
        QTest::newRow("take as HTML") << true << take << QByteArray("text/html") << QByteArray("video/quicktime");
        QTest::newRow("HTML as a take") << true << page << QByteArray("video/quicktime") << QByteArray("application/octet-stream");
    }

    void filesAreServedAsWhatTheyAreNotAsDeclared()
    {
        QFETCH(bool, isTake);
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, declared);
        QFETCH(QByteArray, served);
        DevService service;
        // With modeling off no job replaces the take, so /model hands back the uploaded bytes for
        // both kinds of row.
        QVERIFY(service.start({"--modeling", "off"}));
        Reply stored;
        if (isTake) {
            QList<Field> fields = chunkFields("1700000002", 0, 1, bytes);
            fields[0].contentType = declared;
            stored = client.sendChunk(service, fields);
        } else {
            stored = client.send(service.baseUrl().resolved(QUrl("apis/objectcapture_catch.php")),
                                 "multipart/form-data; boundary=B", multipart("B", {{"apiKey", DevService::appKey.toUtf8()},
                                                                                    {"file", bytes, "m.usdz", declared, true}}));
        }
        QVERIFY2(stored.body.startsWith("http"), stored.body.constData());
        const Reply file = client.get(QUrl(codeAddress(stored.body).toString() + "/model"));
        QCOMPARE(file.status, 200);
        QCOMPARE(file.contentType, served);
        // nosniff keeps a browser from guessing another type from the bytes, and the attachment
        // disposition makes it download the file instead of displaying it.
        QCOMPARE(file.header("X-Content-Type-Options"), QByteArray("nosniff"));
        QVERIFY(file.header("Content-Disposition").startsWith("attachment"));
        QCOMPARE(file.body, bytes);
    }

    void failedJobsSayWhyAndTheServiceGoesOn_data()
    {
        QTest::addColumn<QByteArray>("video");
        QTest::addColumn<QString>("reason");
        // The take has 30 frames; the last row gets its three from the --modeling-frames option
        // the test passes.
        const QByteArray whole = sharpTake(30);
        QVERIFY(!whole.isEmpty());
        QTest::newRow("not a video") << randomBytes(300000, 9) << "the take cannot be read";
        QTest::newRow("cut off") << whole.left(whole.size() * 2 / 3) << "the take cannot be read";
        // Readable, but far too few views of anything for the engine.
        QTest::newRow("three frames") << whole << "";
    }

    void failedJobsSayWhyAndTheServiceGoesOn()
    {
        QFETCH(QByteArray, video);
        QFETCH(QString, reason);
        DevService service;
        QVERIFY2(service.start({"--modeling-frames", "3"}), qPrintable(service.errorString()));
        const Reply last = client.uploadVideo(service, "1700000001", video, 100000);
        QVERIFY2(last.body.startsWith(service.baseUrl().toString().toUtf8()), last.body.constData());
        const QUrl code = codeAddress(last.body);
        const QJsonObject status = waitForEnd(code, 60000);
        QCOMPARE(status.value("state").toString(), QStringLiteral("failed"));
        const QString error = status.value("error").toString();
        QVERIFY2(!error.isEmpty() && error.startsWith(reason), qPrintable(error));
        // The page says why; there is no model to serve; the work folder is gone.
        const Reply page = client.get(code);
        QCOMPARE(page.status, 200);
        // The error is compared in escaped form because the page embeds it in HTML.
        QVERIFY2(QString::fromUtf8(page.body).contains(error.toHtmlEscaped()), page.body.constData());
        // The closing quote matches the end of a link's href, the form in which a finished model's
        // page links it.
        QVERIFY(!page.body.contains("/model\""));
        QCOMPARE(client.get(QUrl(code.toString() + "/model")).status, 404);
        const QString folder = QDir(service.dataPath()).filePath("codes/" + code.path().mid(1));
        QVERIFY(!QFileInfo::exists(folder + "/modeling"));
        QVERIFY(service.output().contains(QStringLiteral("modeling %1: failed: ").arg(code.path().mid(1))));
        // The service goes on: a model upload is answered, and the state survives a restart.
        QVERIFY(client.uploadModel(service, DevService::appKey.toUtf8(), DevService::sampleModel()).body.startsWith("http"));
        service.stop();
        QVERIFY(service.start());
        // Built anew from baseUrl(), so the test does not depend on the restarted service
        // listening on the same port. Comparing the whole status object then shows that neither
        // the state nor the error changed.
        const QUrl again(service.baseUrl().toString() + code.path().mid(1));
        QCOMPARE(statusOf(client, again), status);
    }

    void takeIsModelledAcrossARestart()
    {
        // A short walk once around the object, filmed at 6 frames a second.
        QTemporaryDir dir;
        const QString takePath = dir.filePath("take.mov");
        const auto recorded = SimulatedTake{24, 15, {640, 480}, 6}.record(takePath, std::make_shared<SimulatedWorld>());
        QVERIFY2(!recorded, qPrintable(recorded.value_or(QString())));
        QFile take(takePath);
        QVERIFY(take.open(QIODevice::ReadOnly));

        DevService service;
        QVERIFY2(service.start({"--modeling-frames", "30"}), qPrintable(service.errorString()));
        const Reply last = client.uploadVideo(service, "1700000002", take.readAll());
        const QUrl code = codeAddress(last.body);
        const QString id = code.path().mid(1);
        QVERIFY2(code.isValid() && !id.isEmpty(), last.body.constData());

        // While the engine works, the service answers: the status, the page, the code image.
        QJsonObject status;
        // The assignment sits inside the condition, so every retry fetches a fresh status. Leaving
        // "modeling" also ends the wait, so a job that fails early is reported at once by the next
        // check rather than after a minute.
        QTRY_VERIFY_WITH_TIMEOUT((status = statusOf(client, code)).value("fraction").toDouble() > 0.1
                                     || status.value("state") != QLatin1String("modeling"),
                                 60000);
        QVERIFY2(status.value("state") == QLatin1String("modeling"), QJsonDocument(status).toJson().constData());
        // The key must be present with a JSON null: a missing key reads as undefined, for which
        // isNull() is false.
        QVERIFY(status.value("error").isNull());
        const Reply page = client.get(code);
        QVERIFY2(page.body.contains("is being built from the video: ") && !page.body.contains("/model\""), page.body.constData());
        QCOMPARE(client.get(QUrl(QString::fromUtf8(last.body))).contentType, QByteArray("image/png"));
        QCOMPARE(client.get(QUrl(code.toString() + "/model")).status, 404);

        // Stopped mid-job, the service takes its worker with it; started again, it
        // runs the job to its end.
        const QString work = QDir(service.dataPath()).filePath("codes/" + id + "/modeling");
        // The worker is recognised by its work folder, which stands on its command line and is
        // unique to this code, so services of other tests running alongside are not counted.
        QCOMPARE(processesNaming(work), 1);
        service.stop();
        // Retried because the process may take a moment to vanish from /proc after stop() returns.
        QTRY_COMPARE(processesNaming(work), 0);
        QVERIFY(service.start({"--modeling-frames", "30"}));
        QVERIFY(service.output().contains(QStringLiteral("modeling %1: queued again after a restart").arg(id)));
        const QUrl again(service.baseUrl().toString() + id);
        // About a minute here; a sanitized build next to other tests takes several.
        status = waitForEnd(again, 900000);
        QVERIFY2(status.value("state") == QLatin1String("ready"), QJsonDocument(status).toJson().constData());
        QCOMPARE(status.value("fraction").toDouble(), 1.0);
        // Fewer than the 30 frames asked for is acceptable, since a window without a sharp frame
        // yields none.
        QVERIFY(status.value("frames").toInt() >= 20);

        // The page links the model; the link serves a USDZ that passes our package checks.
        QVERIFY(client.get(again).body.contains(QStringLiteral("href=\"/%1/model\"").arg(id).toUtf8()));
        const Reply model = client.get(QUrl(again.toString() + "/model"));
        QCOMPARE(model.contentType, QByteArray("model/vnd.usdz+zip"));
        // The size and, below, the triangle count in the status must describe the very file that
        // is served.
        QCOMPARE(model.body.size(), status.value("bytes").toInteger());
        QString error;
        QVERIFY2(Usdz::checkPackage(model.body, &error), qPrintable(error));
        const auto usdz = Usdz::readBytes(model.body, &error);
        QVERIFY2(usdz, qPrintable(error));
        QCOMPARE(usdz->triangleCount(), status.value("triangles").toInt());
        QVERIFY(usdz->triangleCount() > 1000 && !usdz->texture.isNull());
        QVERIFY(!QFileInfo::exists(work));
    }

    void modelingOptionsAreChecked_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("modeling neither on nor off") << QStringList{"--modeling", "yes"};
        // Two is just below what is accepted: the test of failing jobs starts its service with 3.
        QTest::newRow("too few frames") << QStringList{"--modeling-frames", "2"};
        QTest::newRow("frames not a number") << QStringList{"--modeling-frames", "many"};
        QTest::newRow("no height") << QStringList{"--object-height-cm", "0"};
        QTest::newRow("negative height") << QStringList{"--object-height-cm", "-12"};
        QTest::newRow("no jobs") << QStringList{"--modeling-jobs", "0"};
    }

    void modelingOptionsAreChecked()
    {
        QFETCH(QStringList, arguments);
        DevService service;
        QVERIFY(!service.start(arguments));
        // --modeling takes one of two words and its message must name them; the numeric options
        // share the "invalid" message.
        QVERIFY2(service.errorString().contains(arguments[0] == "--modeling" ? "on or off" : "invalid"),
                 qPrintable(service.errorString()));
    }
};

// Runs with a QCoreApplication, so no display is needed; QImage works without one.
QTEST_GUILESS_MAIN(TestModeling)
#include "tst_modeling.moc"
