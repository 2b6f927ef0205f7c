// Every code with a model serves it twice, as a USDZ for Quick Look and a glb for WebXR and
// Android, standing on its base at its real size; its owner rescales it, titles it and
// colours its code through the customisation pages, with the account's key.
#include "BoxModel.h"
#include "CodeCustomisation.h"
#include "DevService.h"
#include "GltfValidator.h"
#include "ServedModels.h"
#include "ServiceRequests.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace ServiceRequests;

namespace {
// The extent and the base's centre of a model's points.
struct Bounds {
    // Opposite corners, smallest and largest on each axis, in whatever unit the points use.
    QVector3D lo, hi;
    QVector3D size() const { return hi - lo; }
};

// The model must have at least one point. Starting from the first point rather than from zero
// matters: a box that lies away from the origin would otherwise seem to reach it.
Bounds boundsOf(const Usdz::Model &model)
{
    Bounds b{model.points.front(), model.points.front()};
    for (const QVector3D &p : model.points)
        for (int i = 0; i < 3; ++i) {
            b.lo[i] = std::min(b.lo[i], p[i]);
            b.hi[i] = std::max(b.hi[i], p[i]);
        }
    return b;
}

// Compares by distance, not axis by axis. For sizes in metres the default tolerance is a tenth of
// a millimetre, which leaves room for float rounding and for nothing visible.
bool near(const QVector3D &a, const QVector3D &b, float tolerance = 1e-4f)
{
    return (a - b).length() <= tolerance;
}

// Cuts off the service's base address and keeps the first path segment, so a remainder of "abc/ar"
// gives "abc". The base has to end in a slash; without it the remainder would begin with one and
// the result would be empty.
QString idOf(const DevService &service, const QByteArray &imageAddress)
{
    return QString::fromUtf8(imageAddress).mid(service.baseUrl().toString().size()).section('/', 0, 0);
}

QString text(const QVector3D &v)
{
    return QStringLiteral("(%1, %2, %3)").arg(v.x()).arg(v.y()).arg(v.z());
}
} // namespace

// Only the private slots are run as tests, which is why the helpers stand above them. The client
// is shared between tests, but each test that talks to a service starts its own, so no test relies
// on codes another one stored.
class TestCodeModels : public QObject {
    Q_OBJECT
    Client client;

    // Uploads the 12 x 8 x 10 cm box with the app's key and returns the new code's identifier. Any
    // status but 200 gives an empty string, which callers can check before they build addresses
    // from it.
    QString uploadBox(DevService &service)
    {
        const Reply reply = client.uploadModel(service, DevService::appKey.toUtf8(), boxPackage());
        if (reply.status != 200)
            return {};
        return idOf(service, reply.body);
    }

    // `page` must end in its "id=" parameter, as the identifier is appended directly. Fields are
    // sent as given, so the account's key has to be among them where the page asks for it.
    Reply save(DevService &service, const QString &page, const QString &id, QList<QPair<QString, QString>> fields)
    {
        return client.postForm(QUrl(service.baseUrl().toString() + page + id), fields);
    }

private slots:
    void modelsStandOnTheirBaseInMetres_data()
    {
        QTest::addColumn<QVector3D>("corner");
        QTest::addColumn<double>("metersPerUnit");
        QTest::addColumn<QString>("upAxis");
        // 0 keeps the model's own size; any other value here scales the whole model to that
        // height.
        QTest::addColumn<double>("heightMetres");
        QTest::addColumn<QVector3D>("expectedSize"); // width, height, depth in metres
        QTest::newRow("metres, Y up, off the origin") << QVector3D(0.3f, 0.2f, -0.5f) << 1.0 << "Y" << 0.0 << QVector3D(0.12f, 0.10f, 0.08f);
        QTest::newRow("centimetres, Z up") << QVector3D(5, -2, 3) << 0.01 << "Z" << 0.0 << QVector3D(0.12f, 0.10f, 0.08f);
        // The height grows from 0.10 to 0.25 m, a factor of 2.5, and the other sides follow: 0.12
        // becomes 0.30 and 0.08 becomes 0.20.
        QTest::newRow("rescaled to 25 cm") << QVector3D(5, -2, 3) << 0.01 << "Z" << 0.25 << QVector3D(0.30f, 0.25f, 0.20f);
    }

    // Writes the same physical box in different units and axes, then has ServedModels make the
    // files and checks them with several readers. Dividing by metersPerUnit gives the numbers to
    // store: at 0.01 the width of 0.12 m is written as 12. The source order is width, depth,
    // height, while the expected size is width, height, depth, because the served files are Y up.
    void modelsStandOnTheirBaseInMetres()
    {
        QFETCH(QVector3D, corner);
        QFETCH(double, metersPerUnit);
        QFETCH(QString, upAxis);
        QFETCH(double, heightMetres);
        QFETCH(QVector3D, expectedSize);
        // The size in the model's units: 12 x 8 x 10 cm.
        const QVector3D size = QVector3D(0.12f, 0.08f, 0.10f) / float(metersPerUnit);
        QTemporaryDir dir;
        QString error;
        const QString source = dir.filePath("source.usdz");
        QVERIFY2(Usdz::write(source, boxModel(corner, size, metersPerUnit, upAxis), &error), qPrintable(error));

        const auto files = ServedModels::ensure(source, dir.filePath("served"), heightMetres, &error);
        QVERIFY2(files, qPrintable(error));
        QVERIFY2(near(files->size, expectedSize), qPrintable(text(files->size)));

        // Our reader reads the served USDZ back standing on its base, centred, Y up.
        const auto served = Usdz::read(files->usdz, &error);
        QVERIFY2(served, qPrintable(error));
        QCOMPARE(served->upAxis, QStringLiteral("Y"));
        QCOMPARE(served->metersPerUnit, 1.0);
        const Bounds b = boundsOf(*served);
        QVERIFY2(near(b.size(), expectedSize), qPrintable(text(b.size())));
        // The default vector is the origin. The base's centre is the middle of the extent in x and
        // z but the lowest point in y, so the box must stand on the ground plane and not be
        // centred on it.
        QVERIFY2(near(QVector3D((b.lo.x() + b.hi.x()) / 2, b.lo.y(), (b.lo.z() + b.hi.z()) / 2), {}), qPrintable(text(b.lo)));

        // Independent readers: the Khronos validator on the glb, TinyUSDZ on the USDZ.
        const GltfValidation glb = validateGltf(files->glb);
        QVERIFY2(glb.valid, glb.report.constData());
        QProcess tinyusdz;
        tinyusdz.start(QStringLiteral("node"), {QStringLiteral(ELOMIR_USD_READER), files->usdz});
        // Also fails when node could not be started, so a missing tool cannot pass for a good
        // model.
        QVERIFY(tinyusdz.waitForFinished(60000));
        const QByteArray seen = tinyusdz.readAllStandardOutput();
        QVERIFY2(tinyusdz.exitCode() == 0, seen.constData());
        // The box has six faces with four corners each and shares no points between faces, which
        // makes 24. Another count would mean points were merged or lost on the way.
        QVERIFY2(seen.contains("\"points\":24"), seen.constData());
    }

    void modelsWithoutASurfaceAreRefusedAtUpload()
    {
        // A package our reader takes, with nothing in it a viewer could show.
        Usdz::Model empty = boxModel({}, {0.1f, 0.1f, 0.1f}, 1.0, QStringLiteral("Y"));
        // Points, normals and texture stay, but no face refers to them. The package can therefore
        // still be written and read, and the refusal must come from the missing surface.
        empty.faceVertexCounts.clear();
        empty.faceVertexIndices.clear();
        QTemporaryDir dir;
        QString error;
        QVERIFY2(Usdz::write(dir.filePath("empty.usdz"), empty, &error), qPrintable(error));
        QFile file(dir.filePath("empty.usdz"));
        QVERIFY(file.open(QIODevice::ReadOnly));

        DevService service;
        QVERIFY(service.start());
        const Reply reply = client.uploadModel(service, DevService::appKey.toUtf8(), file.readAll());
        QCOMPARE(reply.status, 400);
        QVERIFY2(reply.body.startsWith("Error: the model cannot be shown in 3D"), reply.body.constData());
        // The refusal must leave nothing behind: even an empty folder for the rejected code would
        // show up in this listing.
        QCOMPARE(QDir(service.dataPath() + "/codes").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void modelFilesAreServedWithRangesAndETags_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        // A negative start other than -1 counts back from the end of the file, whose size is not
        // known until the test has fetched it.
        QTest::addColumn<qint64>("first"); // of the bytes expected; -1: none
        QTest::addColumn<qint64>("count"); // -1: to the end
        QTest::newRow("whole") << QByteArray() << 200 << qint64(0) << qint64(-1);
        QTest::newRow("head of the file") << QByteArray("bytes=0-11") << 206 << qint64(0) << qint64(12);
        QTest::newRow("middle") << QByteArray("bytes=100-163") << 206 << qint64(100) << qint64(64);
        QTest::newRow("from an offset on") << QByteArray("bytes=1000-") << 206 << qint64(1000) << qint64(-1);
        // A suffix range names a length, not a position: the last 20 bytes start at size - 20.
        QTest::newRow("the last bytes") << QByteArray("bytes=-20") << 206 << qint64(-20) << qint64(20);
        // 416 tells the client that the range cannot be met. No bytes are compared for this row,
        // as `first` is -1.
        QTest::newRow("past the end") << QByteArray("bytes=99999999-") << 416 << qint64(-1) << qint64(0);
        // A request for several ranges is answered with status 200 and the full body rather than a
        // multipart reply.
        QTest::newRow("several ranges: the whole file") << QByteArray("bytes=0-1,5-6") << 200 << qint64(0) << qint64(-1);
    }

    void modelFilesAreServedWithRangesAndETags()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(qint64, first);
        QFETCH(qint64, count);
        DevService service;
        QVERIFY(service.start());
        const QString id = uploadBox(service);
        QVERIFY(!id.isEmpty());
        // Both files go through the same checks, so the ranges must work for either format and
        // each must carry its own content type.
        for (const auto &[file, type] : {std::pair{QStringLiteral("model.glb"), QByteArray("model/gltf-binary")},
                                         std::pair{QStringLiteral("model.usdz"), QByteArray("model/vnd.usdz+zip")}}) {
            const QUrl url(service.baseUrl().toString() + id + '/' + file);
            // This full reply is the reference for the rest of the loop: its body is cut to
            // predict the partial ones, and its ETag is sent back later on.
            const Reply whole = client.get(url);
            QCOMPARE(whole.status, 200);
            QCOMPARE(whole.contentType, type);
            QVERIFY(!whole.header("ETag").isEmpty());
            QFile onDisk(service.dataPath() + "/codes/" + id + "/served/" + file);
            QVERIFY(onDisk.open(QIODevice::ReadOnly));
            QCOMPARE(whole.body, onDisk.readAll());

            const Reply part = client.send(url, {}, {}, "GET", {}, {{"Range", range}});
            QCOMPARE(part.status, status);
            if (first != -1) {
                // A count of -1 makes mid() run to the end, which is what the open range
                // "bytes=1000-" asks for.
                const qint64 start = first < 0 ? whole.body.size() + first : first;
                QCOMPARE(part.body, whole.body.mid(start, count));
            }
            // The last position in Content-Range is inclusive, hence the - 1: a start of 0 and a
            // count of 12 give "bytes 0-11/size". Open and suffix ranges both end at size - 1.
            if (status == 206)
                QCOMPARE(part.header("Content-Range"),
                         "bytes " + QByteArray::number(first < 0 ? whole.body.size() + first : first) + '-'
                             + QByteArray::number(count < 0 || first < 0 ? whole.body.size() - 1 : first + count - 1) + '/'
                             + QByteArray::number(whole.body.size()));
            // A browser that has the file is told so, without the bytes.
            const Reply again = client.send(url, {}, {}, "GET", {}, {{"If-None-Match", whole.header("ETag")}});
            QCOMPARE(again.status, 304);
            QVERIFY(again.body.isEmpty());
        }
    }

    void codesWithoutAModelAnswerAClearNotFound_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("glb") << "model.glb";
        QTest::newRow("usdz") << "model.usdz";
    }

    void codesWithoutAModelAnswerAClearNotFound()
    {
        QFETCH(QString, file);
        DevService service;
        // With modelling off, the uploaded video gets a code but no model is ever made from it,
        // which is the state this test needs.
        QVERIFY(service.start({"--modeling", "off"}));
        // 5000 bytes fit into a single chunk, so the returned reply is the one that completes the
        // upload and carries the code's address.
        const Reply last = client.uploadVideo(service, "1700000009", randomBytes(5000, 4));
        const QString video = idOf(service, last.body);
        const Reply none = client.get(QUrl(service.baseUrl().toString() + video + '/' + file));
        QCOMPARE(none.status, 404);
        QVERIFY2(none.contentType.startsWith("text/html") && none.body.contains("has no 3D model"), none.body.constData());
        // An unknown code is also a 404, but with a different message, so a user can tell a wrong
        // address from a code that has no model.
        const Reply unknown = client.get(QUrl(service.baseUrl().toString() + "nosuchcode/" + file));
        QCOMPARE(unknown.status, 404);
        QVERIFY2(unknown.body.contains("There is no Elomir nosuchcode"), unknown.body.constData());
    }

    // Removes the served files while the service is stopped, then asks the restarted service for
    // one. The code and its source model must outlive the restart, because the glb can only be
    // made anew from them.
    void codesStoredBeforeGetTheirFilesWhenAskedFor()
    {
        DevService service;
        QVERIFY(service.start());
        const QString id = uploadBox(service);
        service.stop();
        // As stored before the service made the files.
        QVERIFY(QDir(service.dataPath() + "/codes/" + id + "/served").removeRecursively());
        QVERIFY(service.start());
        const Reply glb = client.get(QUrl(service.baseUrl().toString() + id + "/model.glb"));
        QCOMPARE(glb.status, 200);
        // A binary glTF file begins with these four bytes, so an error page sent with status 200
        // would not pass.
        QVERIFY(glb.body.startsWith("glTF"));
        // The page must state the size as well, which it too has to get for a code whose files had
        // been removed.
        QVERIFY(client.get(QUrl(service.baseUrl().toString() + id)).body.contains("12.0 × 8.0 × 10.0 cm"));
    }

    void customisationNeedsTheKeyOfTheAccount_data()
    {
        QTest::addColumn<bool>("savedToAccount");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // The key in this row is the right one for the account used in the others, so the refusal
        // comes from the code not being saved to any account.
        QTest::newRow("saved to no account") << false << DevService::userKey << 403 << "is not saved to an account yet";
        // The app's key was good enough to upload the box, but that gives it no right to customise
        // the code once it is in an account.
        QTest::newRow("another key") << true << DevService::appKey << 403 << "not the API key of the account";
        QTest::newRow("no key") << true << QString() << 403 << "not the API key of the account";
        QTest::newRow("the account's key") << true << DevService::userKey << 200 << "Saved.";
    }

    void customisationNeedsTheKeyOfTheAccount()
    {
        QFETCH(bool, savedToAccount);
        QFETCH(QString, key);
        QFETCH(int, status);
        QFETCH(QString, message);
        DevService service;
        QVERIFY(service.start());
        const QString id = uploadBox(service);
        // Links the code to the account of userKey; from then on customisation asks for that key.
        if (savedToAccount)
            QCOMPARE(client.postForm(QUrl(service.baseUrl().toString() + "apis/objectcapture_savetoaccount.php"),
                                     {{"key", DevService::userKey}, {"code", id}}).body, QByteArray("OK"));
        const Reply reply = save(service, "apis/bannercustomization.php?id=", id, {{"title", "Grandma's teapot"}, {"apiKey", key}});
        QCOMPARE(reply.status, status);
        QVERIFY2(reply.body.contains(message.toUtf8()), reply.body.constData());
        const Reply page = client.get(QUrl(service.baseUrl().toString() + id));
        // Compares two booleans, so it checks both directions: an accepted title must appear on
        // the page and a refused one must not.
        QCOMPARE(page.body.contains("<h1 id=\"title\">Grandma's teapot</h1>"), status == 200);
    }

    void customisationsChangeWhatThePageShows_data()
    {
        QTest::addColumn<QString>("page");
        // Names and values alternate in one flat list, because the test pairs them up itself
        // before posting.
        QTest::addColumn<QStringList>("fields"); // name, value, ...
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("shown"); // on the code's page afterwards
        QTest::addColumn<QStringList>("absent");
        const QString scale = "apis/scale3dmodel.php?id=", banner = "apis/bannercustomization.php?id=";
        // The page gives width, depth and height. Going from 10 to 25 cm multiplies each by 2.5,
        // so 12 and 8 become 30 and 20.
        QTest::newRow("height") << scale << QStringList{"heightCm", "25"} << 200
                                << QStringList{"30.0 × 20.0 × 25.0 cm", "Height set by the owner."} << QStringList{"12.0 × 8.0 × 10.0 cm"};
        // A refused height must leave the old size in place and must not mark it as set by the
        // owner.
        QTest::newRow("height out of bounds") << scale << QStringList{"heightCm", "0"} << 400
                                              << QStringList{"12.0 × 8.0 × 10.0 cm"} << QStringList{"Height set by the owner."};
        QTest::newRow("height not a number") << scale << QStringList{"heightCm", "tall"} << 400
                                             << QStringList{"12.0 × 8.0 × 10.0 cm"} << QStringList{};
        // The same title is shown in two contexts. In the page's text it is HTML-escaped; in the
        // link's parameters it is percent-encoded first, and the & between parameters is then
        // written as &amp; for the attribute. The raw tag must appear nowhere.
        QTest::newRow("banner, escaped") << banner << QStringList{"title", "<script>alert(1)</script> & co", "callToAction", "Buy \"now\""} << 200
                                         << QStringList{"&lt;script&gt;alert(1)&lt;/script&gt; &amp; co", "Buy &quot;now&quot;",
                                                        "checkoutTitle=%3Cscript%3Ealert%281%29%3C%2Fscript%3E%20%26%20co&amp;callToAction=Buy%20%22now%22"}
                                         << QStringList{"<script>alert(1)"};
        QTest::newRow("banner too long") << banner << QStringList{"title", QString(61, 'x')} << 400
                                         << QStringList{} << QStringList{"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"};
    }

    void customisationsChangeWhatThePageShows()
    {
        QFETCH(QString, page);
        QFETCH(QStringList, fields);
        QFETCH(int, status);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, absent);
        DevService service;
        QVERIFY(service.start());
        const QString id = uploadBox(service);
        // Without this step every save would be refused for want of an account, and the rows that
        // expect 200 would fail.
        client.postForm(QUrl(service.baseUrl().toString() + "apis/objectcapture_savetoaccount.php"), {{"key", DevService::userKey}, {"code", id}});
        QList<QPair<QString, QString>> form{{"apiKey", DevService::userKey}};
        // Takes two entries at a time; the i + 1 in the condition keeps a name without a value
        // from reading past the end.
        for (int i = 0; i + 1 < fields.size(); i += 2)
            form.append({fields[i], fields[i + 1]});
        const Reply reply = save(service, page, id, form);
        // The service's answer is printed on failure, as it holds the reason for a refusal.
        QVERIFY2(reply.status == status, reply.body.constData());
        const QString html = QString::fromUtf8(client.get(QUrl(service.baseUrl().toString() + id)).body);
        for (const QString &s : shown)
            QVERIFY2(html.contains(s), qPrintable(s + "\n" + html));
        for (const QString &s : absent)
            QVERIFY2(!html.contains(s), qPrintable(s));
        // The files follow the page: the served USDZ stands at the height shown.
        QString error;
        const auto served = Usdz::read(service.dataPath() + "/codes/" + id + "/served/model.usdz", &error);
        QVERIFY2(served, qPrintable(error));
        const float height = boundsOf(*served).size().y();
        // The expected height is taken from the page itself: 0.25 m if it shows 25.0 cm, otherwise
        // the box's own 0.10 m. Rows that change only the banner, or whose height was refused,
        // thus also prove that the file was left alone.
        QVERIFY2(std::abs(height - (html.contains("25.0 cm") ? 0.25f : 0.10f)) < 1e-4f, qPrintable(QString::number(height)));
    }

    void designKeepsTheCodeScannable_data()
    {
        QTest::addColumn<QString>("foreground");
        QTest::addColumn<QString>("background");
        QTest::addColumn<int>("status");
        QTest::newRow("navy on cream") << "#1b2a4a" << "#fff4dc" << 200;
        // Two greys with a contrast of only about 1.6 to 1.
        QTest::newRow("too close") << "#777777" << "#999999" << 400;
        // This pair has the highest possible contrast and is still refused, so the rule also
        // covers the order: the modules must be darker than the background.
        QTest::newRow("light on dark") << "#ffffff" << "#000000" << 400;
        // Colour names that QColor would understand are refused too.
        QTest::newRow("not a colour") << "red" << "#ffffff" << 400;
    }

    // Saves a design, fetches the code's image and checks it by pixel and by decoding. The same
    // checks run for refused designs, where the image must still be the plain black on white one.
    void designKeepsTheCodeScannable()
    {
        QFETCH(QString, foreground);
        QFETCH(QString, background);
        QFETCH(int, status);
        DevService service;
        QVERIFY(service.start());
        const QString id = uploadBox(service);
        client.postForm(QUrl(service.baseUrl().toString() + "apis/objectcapture_savetoaccount.php"), {{"key", DevService::userKey}, {"code", id}});
        const Reply reply = save(service, "qrcustom/?lang=en&id=", id,
                                 {{"foreground", foreground}, {"background", background}, {"apiKey", DevService::userKey}});
        QVERIFY2(reply.status == status, reply.body.constData());

        const Reply png = client.get(QUrl(service.baseUrl().toString() + id + "/ar?default=1&size=400"));
        const QImage image = QImage::fromData(png.body);
        QVERIFY(!image.isNull());
        // The corner is quiet zone, the top left finder's ring is module colour.
        const QColor wantedBackground(status == 200 ? background : QStringLiteral("#ffffff"));
        // A refused design must not be stored even in part, so both colours fall back to the
        // default together.
        const QColor wantedForeground(status == 200 ? foreground : QStringLiteral("#000000"));
        QCOMPARE(image.pixelColor(2, 2).name(), wantedBackground.name());
        // Whatever was saved, a phone still reads the code: zbar decodes the page's address.
        QTemporaryDir dir;
        QVERIFY(image.save(dir.filePath("code.png")));
        QProcess zbar;
        // With --raw, zbarimg prints just the decoded text without the symbol type; trimming
        // removes its line break. The match proves that the colours did not harm the code and that
        // it leads to this code's page.
        zbar.start("zbarimg", {"--quiet", "--raw", dir.filePath("code.png")});
        QVERIFY(zbar.waitForFinished(20000));
        QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), service.baseUrl().toString() + id);
        bool sawForeground = false;
        // Walks along the middle row until one pixel has exactly the wanted colour. That avoids
        // working out the size and position of the modules, which depend on how the image was
        // scaled.
        for (int x = 0; x < image.width() && !sawForeground; ++x)
            sawForeground = image.pixelColor(x, image.height() / 2).name() == wantedForeground.name();
        QVERIFY(sawForeground);
    }

    // The ratio is (lighter + 0.05) / (darker + 0.05) over relative luminance, so white on black
    // gives 1.05 / 0.05 = 21 and equal colours give 1. The grey has a luminance of about 0.181,
    // hence 1.05 / 0.231, or about 4.54; treating the colour values as linear would miss that row.
    void contrastIsMeasuredAsWcagDoes_data()
    {
        QTest::addColumn<QColor>("a");
        QTest::addColumn<QColor>("b");
        QTest::addColumn<double>("ratio");
        QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
        QTest::newRow("same") << QColor("#336699") << QColor("#336699") << 1.0;
        QTest::newRow("mid grey on white") << QColor("#767676") << QColor(Qt::white) << 4.54;
    }

    void contrastIsMeasuredAsWcagDoes()
    {
        QFETCH(QColor, a);
        QFETCH(QColor, b);
        QFETCH(double, ratio);
        // The tolerance covers the expected value being rounded to two decimals.
        QVERIFY2(std::abs(CodeCustomisation::contrast(a, b) - ratio) < 0.01, qPrintable(QString::number(CodeCustomisation::contrast(a, b))));
    }
};

// Runs with a QCoreApplication, which the networking and event loops need, and without a display;
// QImage works without one.
QTEST_GUILESS_MAIN(TestCodeModels)
#include "tst_code_models.moc"
