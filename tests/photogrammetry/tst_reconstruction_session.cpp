/*
 * Runs whole reconstructions of a synthetic sphere capture and checks both what the session
 * reports and the model it writes. The capture is written once to a temporary folder; damaging
 * cases work on a copy, and cases needing another scene write their own. A run goes from factory
 * to session, attaches a reader to the session's outputs, calls process() and spins the event loop
 * until the stream ends. Unacceptable requests throw from process() at once, while bad input comes
 * back as an output. Geometry is judged against the sphere's known centre and radius.
 */
#include "GltfValidator.h"
#include "MeshTopology.h"
#include "Obj.h"
#include "ReconstructionSession.h"
#include "ShotCheckpoint.h"
#include "SyntheticCapture.h"
#include "Usdz.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

using namespace Photogrammetry;

namespace {

// Reads a session's outputs on this thread, as the reconstruction screen does.
class OutputReader : public QObject {
public:
    // The first read is asked for right here, so a reader made before process() is already waiting
    // when the first output comes.
    explicit OutputReader(OutputStream stream) : stream_(std::move(stream)) { ask(); }
    // The pending read's callback holds `this`, so it has to be cancelled before the members go.
    ~OutputReader() override { stream_.cancelRead(); }

    // In order of arrival. The item that ends the stream is not stored here, it just sets `ended`.
    std::vector<Output> outputs;
    bool ended = false;
    // Optional hook, run after the output is stored and before the next read is asked for, so it
    // may act on the session in the middle of a run.
    std::function<void(const Output &)> onOutput;

    // Keeps this thread's event loop turning while it waits, which lets the reads be delivered
    // here. False when `ms` pass without an end; the default is three minutes.
    bool waitForEnd(int ms = 180000) { return QTest::qWaitFor([this] { return ended; }, ms); }

private:
    // One read is outstanding at a time: an output asks for the next one, an end does not, so the
    // chain stops by itself.
    void ask()
    {
        stream_.next(this, [this](OutputStream::Item item) {
            if (const auto *output = std::get_if<Output>(&item)) {
                outputs.push_back(*output);
                if (onOutput)
                    onOutput(*output);
                ask();
            } else {
                ended = true;
            }
        });
    }
    OutputStream stream_;
};

// Cuts each description at its first bracket, leaving the bare name of the output without its
// values; a description with no bracket stays whole. This lets the cases compare the sequence of
// outputs and ignore fractions and times.
QStringList kinds(const std::vector<Output> &outputs)
{
    QStringList names;
    for (const auto &o : outputs)
        names << o.description().section('(', 0, 0);
    return names;
}

// Copies recursively and gives up at the first failure, leaving what was copied so far.
// QFile::copy does not overwrite, so a file already present in the target counts as a failure;
// freshCopy() therefore clears the folder first.
bool copyFolder(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    const QDir source(from);
    for (const QFileInfo &info : source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString target = QDir(to).filePath(info.fileName());
        // Both arms of the choice mean "this entry failed": a subfolder by recursion, a file by
        // copying.
        if (info.isDir() ? !copyFolder(info.filePath(), target) : !QFile::copy(info.filePath(), target))
            return false;
    }
    return true;
}

// Turns a stage into a number so that order can be checked with a plain comparison. Without a
// default label, compilers can warn when a stage is added to the enum and has no rank here.
int stageRank(ProcessingStage stage)
{
    // The order this engine works in.
    switch (stage) {
    case ProcessingStage::PreProcessing: return 0;
    case ProcessingStage::ImageAlignment: return 1;
    case ProcessingStage::PointCloudGeneration: return 2;
    case ProcessingStage::MeshGeneration: return 3;
    case ProcessingStage::Optimization: return 4;
    case ProcessingStage::TextureMapping: return 5;
    case ProcessingStage::Other: return 6;
    }
    // Reached just by a value outside the named stages; it ranks last, like Other.
    return 6;
}

} // namespace

// QtTest runs the private slots in the order declared, and calls a slot ending in _data first to
// fill the rows for its namesake. The cases share the capture made in initTestCase(), so whatever
// one of them changes there must be put back.
class TstReconstructionSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void creationNeedsAReadableImagesFolder_data();
    void creationNeedsAReadableImagesFolder();
    void processRejectsBadRequests_data();
    void processRejectsBadRequests();
    void badInputEndsInARequestError_data();
    void badInputEndsInARequestError();
    void reconstructsTheSphereInOrder();
    void flippedShotsColourOnlyWhatUprightOnesSeePoorly();
    void objectOnAWallIsCutFromIt();
    void trackingDriftIsCorrected_data();
    void trackingDriftIsCorrected();
    void modelReadsAlikeInOtherReaders();
    void cancelEndsWithProcessingCancelled();
    void cancelBeforeProcessing();

private:
    // Holds everything the cases write and is deleted along with this object.
    QTemporaryDir root_;
    // The shared capture, set in initTestCase(). The methods of nearly the same name below give
    // the copy instead.
    QString images_, checkpoint_;
    // A working copy of the capture that a case may spoil.
    QString images() const { return root_.filePath("case/Images"); }
    QString checkpoint() const { return root_.filePath("case/Snapshots"); }
    void freshCopy();
    // `capture` written to its own folder and reconstructed at reduced detail; the model
    // read back, or none with `error` set.
    std::optional<Usdz::Model> reconstructed(const SyntheticCapture &capture, const QString &name, QString *error);
};

// QtTest calls this once before the other cases and skips them if it fails, so they can count on
// both folders being there.
void TstReconstructionSession::initTestCase()
{
    images_ = root_.filePath("capture/Images");
    checkpoint_ = root_.filePath("capture/Snapshots");
    QString error;
    QVERIFY2(SyntheticCapture().write(images_, checkpoint_, &error), qPrintable(error));
}

// The old copy goes first: files left from the previous row would make the copying fail, and its
// damage would leak into this one.
void TstReconstructionSession::freshCopy()
{
    QDir(root_.filePath("case")).removeRecursively();
    QVERIFY(copyFolder(images_, images()));
    QVERIFY(copyFolder(checkpoint_, checkpoint()));
}

// The folder is wiped first, so rows that use the same name do not see each other's files. It
// stays in place afterwards, which lets a caller open the other files written beside the model.
std::optional<Usdz::Model> TstReconstructionSession::reconstructed(const SyntheticCapture &capture, const QString &name,
                                                                   QString *error)
{
    const QString folder = root_.filePath(name);
    QDir(folder).removeRecursively();
    if (!capture.write(folder + "/Images", folder + "/Snapshots", error))
        return std::nullopt;
    const QString model = folder + "/sphere.usdz";
    // Destruction runs backwards from here: the reader cancels its read, then the session goes,
    // then the factory.
    ReconstructionSessionFactory factory;
    auto session = factory.create(folder + "/Images", Configuration{folder + "/Snapshots"});
    OutputReader reader(session->outputs());
    session->process({Request::modelFile(QUrl::fromLocalFile(model).toString(), Detail::Reduced)});
    // A timeout is caught first, and the message then lists what had arrived by that time.
    // processingComplete also closes a run whose request failed, so it tells just that the run
    // finished; whether there is a model shows when it is read below.
    if (!reader.waitForEnd() || kinds(reader.outputs).last() != QLatin1String("processingComplete")) {
        *error = QStringLiteral("the reconstruction did not complete: ") + kinds(reader.outputs).join(',');
        return std::nullopt;
    }
    return Usdz::read(model, error);
}

// Paths are relative to the temporary folder. The second row names something that exists and can
// be read, but is no folder.
void TstReconstructionSession::creationNeedsAReadableImagesFolder_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("missing") << "nowhere/Images";
    QTest::newRow("a file") << "capture/Snapshots/shots/IMG_0001.json";
    QTest::newRow("empty path") << "";
}

void TstReconstructionSession::creationNeedsAReadableImagesFolder()
{
    QFETCH(QString, relative);
    // An empty path has to stay empty: joined to the temporary folder it would name that folder
    // itself, which exists.
    const QString path = relative.isEmpty() ? QString() : root_.filePath(relative);
    ReconstructionSessionFactory factory;
    // The checkpoint is a good one, so the images path is the sole reason to refuse.
    QVERIFY_THROWS_EXCEPTION(Photogrammetry::Error, factory.create(path, Configuration{checkpoint_}));
}

// A row has one thing wrong and is otherwise acceptable. The kind travels as an int and is cast
// back in the case; with `empty` set, neither address nor kind is used.
void TstReconstructionSession::processRejectsBadRequests_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("empty");
    const int model = int(Request::Kind::ModelFile);
    QTest::newRow("no requests") << root_.filePath("m.usdz") << model << true;
    QTest::newRow("relative path") << "m.usdz" << model << false;
    QTest::newRow("remote address") << "https://example.org/m.usdz" << model << false;
    QTest::newRow("not a usdz") << root_.filePath("m.obj") << model << false;
    QTest::newRow("missing folder") << root_.filePath("nowhere/m.usdz") << model << false;
    QTest::newRow("a folder") << root_.filePath("capture.usdz") << model << false;
    QTest::newRow("unsupported request") << root_.filePath("m.usdz") << int(Request::Kind::PointCloud) << false;
    QTest::newRow("empty address") << QString() << model << false;
}

void TstReconstructionSession::processRejectsBadRequests()
{
    QFETCH(QString, url);
    QFETCH(int, kind);
    QFETCH(bool, empty);
    // For the row "a folder": the name ends in .usdz as it should, but a folder already stands
    // there.
    QDir().mkpath(root_.filePath("capture.usdz"));
    ReconstructionSessionFactory factory;
    auto session = factory.create(images_, Configuration{checkpoint_});
    OutputReader reader(session->outputs());
    std::vector<Request> requests;
    if (!empty) {
        Request request = Request::modelFile(url, Detail::Reduced);
        // modelFile() makes a request for a model, so another kind has to be put in afterwards;
        // for most rows this writes the same kind again.
        request.kind = Request::Kind(kind);
        requests.push_back(request);
    }
    // These faults are refused by an exception before any work starts, unlike the bad input below,
    // which is reported through the outputs.
    QVERIFY_THROWS_EXCEPTION(Photogrammetry::Error, session->process(requests));
    QVERIFY(reader.outputs.empty());
}

// `damage` picks the branch that spoils the copy; `message` is a piece of the expected error text,
// compared without regard to case.
void TstReconstructionSession::badInputEndsInARequestError_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");
    QTest::newRow("no images") << "no images" << "No images";
    // Without checkpoint data the photos alone must do, and a plain sphere gives no features.
    QTest::newRow("checkpoint folder missing") << "no checkpoint folder" << "Too few usable shots";
    // Here the checkpoint folder itself remains and just its shots are gone, while the row before
    // names a folder that does not exist.
    QTest::newRow("photos without checkpoint data") << "no shots" << "Too few usable shots";
    QTest::newRow("inconsistent checkpoint") << "bad pose" << "Inconsistent checkpoint";
    QTest::newRow("pose not rigid") << "scaled pose" << "rigid";
    QTest::newRow("photo of a checkpoint missing") << "photo missing" << "is missing";
    QTest::newRow("depth of another size") << "depth size" << "depth";
    QTest::newRow("every HEIC unreadable") << "bad heic" << "Too few usable shots: 0 of";
    QTest::newRow("nothing to reconstruct") << "empty masks" << "Nothing to reconstruct";
}

// Spoils a fresh copy in one way, then runs a request that is itself in order. The images folder
// remains in each case, even if empty, so the session can be created and the fault has to surface
// as an output of the run.
void TstReconstructionSession::badInputEndsInARequestError()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);
    freshCopy();
    const QDir shots(ShotCheckpoint::shotsFolder(checkpoint()));
    QString checkpointFolder = checkpoint();
    // Reads a shot's JSON, lets `edit` change the object and writes it back. The same QFile is
    // opened twice, so it must be closed in between.
    auto editShot = [&](const QString &name, const std::function<void(QJsonObject &)> &edit) {
        QFile file(shots.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        edit(o);
        // Truncated so that a shorter document, such as one with a three-number pose, leaves no
        // tail of the old text behind.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(o).toJson());
    };
    if (damage == "no images") {
        for (const QString &f : QDir(images()).entryList(QDir::Files))
            QVERIFY(QFile::remove(QDir(images()).filePath(f)));
    } else if (damage == "no checkpoint folder") {
        checkpointFolder = root_.filePath("case/NoSnapshots");
    } else if (damage == "no shots") {
        QVERIFY(QDir(shots).removeRecursively());
    } else if (damage == "bad pose") {
        // Three numbers cannot hold a pose; the next branch reaches up to index 10 of the same
        // array.
        editShot("IMG_0002.json", [](QJsonObject &o) { o["cameraToObject"] = QJsonArray{1, 0, 0}; });
    } else if (damage == "scaled pose") {
        editShot("IMG_0002.json", [](QJsonObject &o) {
            QJsonArray pose = o["cameraToObject"].toArray();
            // Indices 0, 5 and 10 are the diagonal of a 4x4 matrix stored flat. Doubling alone
            // would leave a zero as it is, hence the added half: 1 becomes 2.5 and 0 becomes 0.5.
            // The array keeps its length, so it is the values that are wrong and not the shape.
            for (int i : {0, 5, 10})
                pose[i] = pose[i].toDouble() * 2 + 0.5;
            o["cameraToObject"] = pose;
        });
    } else if (damage == "photo missing") {
        // The shot's checkpoint files stay, so the checkpoint now speaks of a photo that is not
        // there.
        QVERIFY(QFile::remove(QDir(images()).filePath("IMG_0005.HEIC")));
    } else if (damage == "depth size") {
        // A well-formed 16-bit grey image, so it can be read and its size is what does not fit.
        QImage small(20, 10, QImage::Format_Grayscale16);
        small.fill(0);
        QVERIFY(small.save(shots.filePath("IMG_0004.depth.png")));
    } else if (damage == "bad heic") {
        // The files keep their names and places, so they are found but cannot be decoded; that
        // differs from the missing photo above.
        for (const QString &f : QDir(images()).entryList({"*.HEIC"})) {
            QFile file(QDir(images()).filePath(f));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("not an image at all");
        }
    } else if (damage == "empty masks") {
        for (const QString &f : shots.entryList({"*.mask.png"})) {
            // All-black masks mark no pixel as object. The shots themselves stay usable, so the
            // run gets past the "Too few usable shots" error and fails later, for want of anything
            // to build.
            QImage mask(128, 96, QImage::Format_Grayscale8);
            mask.fill(0);
            QVERIFY(mask.save(shots.filePath(f)));
        }
    }

    const QString model = root_.filePath("case/model.usdz");
    ReconstructionSessionFactory factory;
    auto session = factory.create(images(), Configuration{checkpointFolder});
    OutputReader reader(session->outputs());
    // A plain path here, a file URL in reconstructed(): a request accepts both.
    session->process({Request::modelFile(model, Detail::Reduced)});
    QVERIFY(reader.waitForEnd());

    const QStringList seen = kinds(reader.outputs);
    // Guards the two reads at size - 2 below.
    QVERIFY(seen.size() >= 2);
    QCOMPARE(seen.last(), "processingComplete");
    // The error stands directly before the end, and the run still closes with processingComplete:
    // a failed request does not count as a cancelled run.
    QCOMPARE(seen[seen.size() - 2], "requestError");
    QCOMPARE(seen.count("requestError"), 1);
    QVERIFY(!seen.contains("requestComplete"));
    const Output &error = reader.outputs[reader.outputs.size() - 2];
    QVERIFY2(error.error.contains(message, Qt::CaseInsensitive), qPrintable(error.error));
    QCOMPARE(error.request.url, model);
    // A failed request leaves no file at its address, not even a partial one.
    QVERIFY(!QFile::exists(model));
}

// The main case: first the sequence of outputs from a complete run, then the shape of the model,
// then its colours.
void TstReconstructionSession::reconstructsTheSphereInOrder()
{
    const QString model = root_.filePath("sphere.usdz");
    // Photos without checkpoint data are left out, not fatal.
    QVERIFY(QFile::copy(QDir(images_).filePath("IMG_0001.HEIC"), QDir(images_).filePath("IMG_9999.heic")));
    ReconstructionSessionFactory factory;
    auto session = factory.create(images_, Configuration{checkpoint_});
    OutputReader reader(session->outputs());
    session->process({Request::modelFile(QUrl::fromLocalFile(model).toString(), Detail::Reduced)});
    QVERIFY(reader.waitForEnd());
    // The images folder is shared, so the extra photo must not stay for later cases.
    QVERIFY(QFile::remove(QDir(images_).filePath("IMG_9999.heic")));

    // Order: progress and stage outputs, then the request's completion, then the end.
    const QStringList seen = kinds(reader.outputs);
    QVERIFY2(!seen.contains("requestError"), qPrintable(seen.join(',')));
    QCOMPARE(seen.last(), "processingComplete");
    QCOMPARE(seen[seen.size() - 2], "requestComplete");
    QCOMPARE(seen.count("requestComplete"), 1);
    double lastFraction = 0;
    int lastRank = 0;
    QSet<int> stagesSeen;
    bool estimated = false;
    // Leaves out the last two outputs, already checked above. Written as i + 2 < size because
    // size() is unsigned and size() - 2 would wrap round for a short list.
    for (size_t i = 0; i + 2 < reader.outputs.size(); ++i) {
        const Output &o = reader.outputs[i];
        QVERIFY2(o.kind == Output::Kind::RequestProgress || o.kind == Output::Kind::RequestProgressInfo,
                 qPrintable(o.description()));
        QCOMPARE(o.request.kind, Request::Kind::ModelFile);
        if (o.kind == Output::Kind::RequestProgress) {
            QVERIFY(o.fractionComplete >= lastFraction && o.fractionComplete <= 1.0);
            lastFraction = o.fractionComplete;
        } else {
            QVERIFY(o.info.processingStage.has_value());
            const int rank = stageRank(*o.info.processingStage);
            // A stage may report several times, so an equal rank is fine; going back is not.
            QVERIFY(rank >= lastRank);
            lastRank = rank;
            stagesSeen.insert(rank);
            if (o.info.estimatedRemainingTime) {
                QVERIFY(*o.info.estimatedRemainingTime >= 0);
                estimated = true;
            }
        }
    }
    // Ranks are kept in a set, so repeated reports of one stage count once and six different
    // stages must have shown up.
    QCOMPARE(stagesSeen.size(), 6);
    // An estimate is optional in a single report, but at least one report must carry it.
    QVERIFY(estimated);
    QCOMPARE(lastFraction, 1.0);

    // The model: the sphere without the table, within the budget, textured from the right side.
    QString error;
    const auto usdz = Usdz::read(model, &error);
    QVERIFY2(usdz, qPrintable(error));
    QVERIFY(usdz->triangleCount() > 1000);
    QVERIFY(usdz->triangleCount() <= 50000);
    QCOMPARE(usdz->upAxis, QString("Y"));
    const double r = SyntheticCapture::kRadius;
    std::vector<double> errors;
    for (const QVector3D &p : usdz->points) {
        // Back from Y up to the capture's Z up.
        const QVector3D object(p.x(), -p.z(), p.y());
        // The sphere rests on the origin, so its centre is at height r. The model's top (0, 2r, 0)
        // turns into (0, 0, 2r), which lies r from the centre and gives an error of 0. Points
        // inside and outside the sphere count alike.
        errors.push_back(std::abs((object - QVector3D(0, 0, float(r))).length() - r));
    }
    std::sort(errors.begin(), errors.end());
    double mean = 0;
    for (double e : errors)
        mean += e / double(errors.size());
    // The index is cut to a whole number: with 1000 points, 0.95 * 999 = 949.05 picks errors[949].
    const double p95 = errors[size_t(0.95 * double(errors.size() - 1))];
    qInfo("sphere: %d triangles, mean error %.2f mm, 95th percentile %.2f mm", usdz->triangleCount(), mean * 1000, p95 * 1000);
    // Lengths are in metres, so the limits are 1.5 mm on average and 4 mm for the 95th percentile.
    QVERIFY2(mean < 0.0015, qPrintable(QString::number(mean)));
    QVERIFY2(p95 < 0.004, qPrintable(QString::number(p95)));

    // The sphere is expected red where x is positive and blue where it is negative. Each triangle
    // is judged by the texture's colour at its middle.
    int right = 0, judged = 0;
    const QImage texture = usdz->texture.convertToFormat(QImage::Format_RGB888);
    for (int t = 0; t < usdz->triangleCount(); ++t) {
        QVector3D centre;
        QVector2D uv;
        for (int k = 0; k < 3; ++k) {
            // Positions are looked up through the vertex index, texture coordinates by corner,
            // since points on a seam need different ones in different triangles. Turning Y up into
            // Z up leaves x alone, so no conversion is needed here.
            centre += usdz->points[size_t(usdz->faceVertexIndices[size_t(3 * t + k)])] / 3;
            uv += usdz->faceVertexUv(size_t(3 * t + k)) / 3;
        }
        // Within 1 cm of the border between the colours a triangle may show either or a mixture,
        // so it is not judged.
        if (std::abs(centre.x()) < 0.01)
            continue;
        // Texture coordinates count v from the bottom, image rows from the top, hence 1 - v: v = 1
        // is row 0. At v = 0 the product equals the height, one past the last row, so it is
        // capped; the same goes for u = 1.
        const QRgb rgb = texture.pixel(std::min(texture.width() - 1, int(uv.x() * texture.width())),
                                       std::min(texture.height() - 1, int((1 - uv.y()) * texture.height())));
        ++judged;
        // The comparison adds 1 or 0. The expected colour must lead by more than 80 of 255: red
        // 200 against blue 100 counts, red 150 against blue 100 does not.
        right += centre.x() > 0 ? qRed(rgb) > qBlue(rgb) + 80 : qBlue(rgb) > qRed(rgb) + 80;
    }
    // Without enough judged triangles the share below would mean little, and with none it could
    // not be met.
    QVERIFY(judged > 500);
    QVERIFY2(right > 0.95 * judged, qPrintable(QStringLiteral("%1 of %2").arg(right).arg(judged)));
}

// Green in the texture is taken as the mark of a flipped shot. Counting it in a band that both
// groups of shots see tells which group the colours came from.
void TstReconstructionSession::flippedShotsColourOnlyWhatUprightOnesSeePoorly()
{
    SyntheticCapture capture;
    capture.higherShotsFlipped = true;
    QString error;
    const auto usdz = reconstructed(capture, QStringLiteral("flipped"), &error);
    QVERIFY2(usdz, qPrintable(error));

    // Between 35 and 55 degrees of latitude the higher shots face the surface best, yet
    // the lower, upright ones see it well enough to colour it in one light.
    const QImage texture = usdz->texture.convertToFormat(QImage::Format_RGB888);
    const double r = SyntheticCapture::kRadius;
    int green = 0, judged = 0;
    for (int t = 0; t < usdz->triangleCount(); ++t) {
        QVector3D centre;
        QVector2D uv;
        for (int k = 0; k < 3; ++k) {
            const QVector3D p = usdz->points[size_t(usdz->faceVertexIndices[size_t(3 * t + k)])];
            // Turned to Z up before averaging, since the height of the triangle decides here
            // whether it is judged.
            centre += QVector3D(p.x(), -p.z(), p.y()) / 3;
            uv += usdz->faceVertexUv(size_t(3 * t + k)) / 3;
        }
        // Height above the sphere's centre, which at latitude a is r * sin(a): the band runs from
        // about 0.57 r to 0.82 r, on the upper half.
        const double height = centre.z() - r;
        if (height < r * std::sin(35 * M_PI / 180) || height > r * std::sin(55 * M_PI / 180))
            continue;
        const QRgb rgb = texture.pixel(std::min(texture.width() - 1, int(uv.x() * texture.width())),
                                       std::min(texture.height() - 1, int((1 - uv.y()) * texture.height())));
        ++judged;
        // Green must lead both other channels by more than 60: (90, 160, 95) counts, (110, 160,
        // 95) does not, as 160 is below 170.
        green += qGreen(rgb) > qRed(rgb) + 60 && qGreen(rgb) > qBlue(rgb) + 60 ? 1 : 0;
    }
    qInfo("%d of %d triangles coloured from flipped shots", green, judged);
    QVERIFY(judged > 200);
    // Under a twentieth, in whole numbers: of 1010 judged triangles, 1010 / 20 = 50, so at most 49
    // may be green.
    QVERIFY2(green < judged / 20, qPrintable(QStringLiteral("%1 of %2").arg(green).arg(judged)));
}

// A sphere set into a wall, the box of each shot's mask holding some of the wall around
// it: the model is the sphere's part in front of the wall, closed flat on the wall's plane,
// with nothing of the wall beside it.
void TstReconstructionSession::objectOnAWallIsCutFromIt()
{
    SyntheticCapture capture;
    capture.onWall = true;
    QString error;
    const auto usdz = reconstructed(capture, QStringLiteral("on-wall"), &error);
    QVERIFY2(usdz, qPrintable(error));

    const double r = SyntheticCapture::kRadius, wall = SyntheticCapture::kWallY;
    // y grows into the wall, so the largest y is the deepest point and the smallest is the front
    // of the sphere. The start values are there to be replaced by the first point of a model lying
    // within a metre of the origin.
    double widest = 0, deepest = -1, nearest = 1;
    open3d::geometry::TriangleMesh mesh;
    for (const QVector3D &q : usdz->points) {
        const QVector3D p(q.x(), -q.z(), q.y()); // the object frame, Z up
        widest = std::max(widest, double(std::abs(p.x())));
        deepest = std::max(deepest, double(p.y()));
        nearest = std::min(nearest, double(p.y()));
        // The mesh keeps the model's own axes: just its edges are counted, and turning it would
        // not change them.
        mesh.vertices_.emplace_back(q.x(), q.y(), q.z());
    }
    for (int t = 0; t < usdz->triangleCount(); ++t)
        mesh.triangles_.emplace_back(usdz->faceVertexIndices[size_t(3 * t)], usdz->faceVertexIndices[size_t(3 * t + 1)],
                                     usdz->faceVertexIndices[size_t(3 * t + 2)]);
    // Joins points at exactly equal positions and renumbers the triangles. Without it both sides
    // of a seam would count as open edges, though the surface is closed there.
    mesh.RemoveDuplicatedVertices(); // the points split along the atlas's seams
    // The first two limits keep the wall out, to the side within 15 % of the radius and in depth
    // within 2 mm of its plane. The third makes sure the sphere was not cut away too: its front
    // should come close to y = -r.
    QVERIFY2(widest < 1.15 * r, qPrintable(QStringLiteral("the model reaches %1 m to the side").arg(widest)));
    QVERIFY2(deepest < wall + 0.002, qPrintable(QStringLiteral("the model reaches %1 m into the wall").arg(deepest - wall)));
    QVERIFY2(nearest < -0.9 * r, qPrintable(QStringLiteral("the sphere's front is missing: nearest %1 m").arg(nearest)));
    // No boundary edge at all means that the flat cut on the wall is filled as well.
    const int open = MeshTopology::of(mesh).boundaryEdges;
    QVERIFY2(open == 0, qPrintable(QStringLiteral("%1 open edges").arg(open)));
}

// Drift is in metres: 0.0004 per shot is 0.4 mm, which adds up to 10 mm over 25 shots. The second
// column is an offset present from the start.
void TstReconstructionSession::trackingDriftIsCorrected_data()
{
    QTest::addColumn<QVector3D>("driftPerShot");
    QTest::addColumn<QVector3D>("driftBeforeFirstShot");
    // About a centimetre by the last shot: fused as tracked, the sphere would smear.
    QTest::newRow("sideways") << QVector3D(0.0004f, 0, 0) << QVector3D();
    QTest::newRow("upwards") << QVector3D(0, 0, 0.0004f) << QVector3D();
    QTest::newRow("wandering") << QVector3D(-0.0003f, 0.0002f, -0.0002f) << QVector3D();
    // Only the table shows how far up or down the first shot had drifted.
    QTest::newRow("up before the first shot") << QVector3D(0.0003f, 0, 0.0002f) << QVector3D(0, 0, 0.003f);
    // With no drift from shot to shot the shots agree among themselves, so comparing them with
    // each other cannot reveal these 3 mm.
    QTest::newRow("down before the first shot") << QVector3D() << QVector3D(0, 0, -0.003f);
}

// Measures against the fixed place of the sphere and not against one fitted to the points, so a
// round model in the wrong place fails as well.
void TstReconstructionSession::trackingDriftIsCorrected()
{
    QFETCH(QVector3D, driftPerShot);
    QFETCH(QVector3D, driftBeforeFirstShot);
    SyntheticCapture capture;
    capture.driftPerShot = driftPerShot;
    capture.driftBeforeFirstShot = driftBeforeFirstShot;
    QString error;
    const auto usdz = reconstructed(capture, QStringLiteral("drift"), &error);
    QVERIFY2(usdz, qPrintable(error));

    // The sphere stays where it stands, and round. Fused as tracked, it would be off by
    // about 2.5 mm on average; left where the first shot had drifted to, by over 1 mm.
    const QVector3D centre(0, 0, float(SyntheticCapture::kRadius));
    double mean = 0;
    for (const QVector3D &p : usdz->points) {
        const QVector3D object(p.x(), -p.z(), p.y());
        // A sphere moved by d is off by d * |cos| of the angle to the shift, on average d / 2: the
        // 3 mm offset left uncorrected would give about 1.5 mm, well over the limit of 0.8 mm.
        mean += std::abs((object - centre).length() - SyntheticCapture::kRadius) / double(usdz->points.size());
    }
    qInfo("drifting capture: mean error %.2f mm", mean * 1000);
    QVERIFY2(mean < 0.0008, qPrintable(QString::number(mean)));
}

// The engine's model as other readers see it: TinyUSDZ, an independent USD implementation,
// finds the mesh, its material and the texture; the glTF written next to it holds the same
// mesh and texture for tinygltf; the sphere's surface is closed, down to where it stood on
// the table, so both say single-sided.
void TstReconstructionSession::modelReadsAlikeInOtherReaders()
{
    QString error;
    const auto usdz = reconstructed(SyntheticCapture(), QStringLiteral("formats"), &error);
    QVERIFY2(usdz, qPrintable(error));
    const QString folder = root_.filePath("formats");

    QProcess node;
    // Needs node on the PATH. ELOMIR_USD_READER must be a string literal set at build time, naming
    // the script that prints what it read.
    node.start(QStringLiteral("node"), {QStringLiteral(ELOMIR_USD_READER), folder + "/sphere.usdz"});
    QVERIFY(node.waitForFinished(120000));
    const QByteArray printed = node.readAllStandardOutput().trimmed();
    // The exit code means something only after a normal exit, so that is asked first.
    QVERIFY2(node.exitStatus() == QProcess::NormalExit && node.exitCode() == 0,
             printed + node.readAllStandardError());
    // Just the last line is parsed, so messages printed before it do no harm. Text that is not
    // JSON gives an empty array, which the next check catches.
    const QJsonArray meshes = QJsonDocument::fromJson(printed.split('\n').last()).object()["meshes"].toArray();
    QCOMPARE(meshes.size(), 1);
    const QJsonObject mesh = meshes[0].toObject();
    QCOMPARE(mesh["faceVertexIndices"].toInt(), int(usdz->faceVertexIndices.size()));
    // A reader may keep texture coordinates by point or by corner, so there can be more of them
    // than points, but not fewer.
    QVERIFY2(mesh["texcoords"].toInt() >= int(usdz->points.size()), printed);
    QVERIFY2(mesh["materialId"].toInt() >= 0 && mesh["diffuseTexture"].toInt() >= 0, printed);
    QCOMPARE(mesh["image"].toObject()["width"].toInt(), usdz->texture.width());
    QCOMPARE(mesh["image"].toObject()["height"].toInt(), usdz->texture.height());

    tinygltf::Model gltf;
    tinygltf::TinyGLTF loader;
    std::string gltfError, warning;
    QVERIFY2(loader.LoadBinaryFromFile(&gltf, &gltfError, &warning, (folder + "/sphere.glb").toStdString()),
             gltfError.c_str());
    const GltfValidation validation = validateGltf(folder + "/sphere.glb");
    QVERIFY2(validation.valid, validation.report.constData());
    QCOMPARE(int(gltf.meshes.size()), 1);
    const tinygltf::Primitive &primitive = gltf.meshes[0].primitives[0];
    // Three indices per triangle and one position per point: the points split along seams are
    // carried over one to one.
    QCOMPARE(int(gltf.accessors[size_t(primitive.indices)].count), usdz->triangleCount() * 3);
    QCOMPARE(int(gltf.accessors[size_t(primitive.attributes.at("POSITION"))].count), int(usdz->points.size()));
    const tinygltf::Material &material = gltf.materials[size_t(primitive.material)];
    const int texture = material.pbrMetallicRoughness.baseColorTexture.index;
    // tinygltf uses -1 for "no texture", which must be ruled out before it serves as an index. The
    // texture then names its image through `source`.
    QVERIFY(texture >= 0);
    const tinygltf::Image &image = gltf.images[size_t(gltf.textures[size_t(texture)].source)];
    QCOMPARE(image.width, usdz->texture.width());
    QCOMPARE(image.height, usdz->texture.height());

    // As OBJ, read back by Open3D's reader (tinyobjloader): the same triangles, every corner
    // with its texture coordinate, the texture found through the material library.
    const QString objPath = folder + "/sphere.obj";
    QVERIFY2(Obj::write(objPath, *usdz, &error), qPrintable(error));
    open3d::geometry::TriangleMesh obj;
    QVERIFY(open3d::io::ReadTriangleMeshFromOBJ(objPath.toStdString(), obj, {}));
    QCOMPARE(int(obj.triangles_.size()), usdz->triangleCount());
    // Open3D keeps texture coordinates by corner, three to a triangle, in the order of the
    // triangles, so they can be compared with the model's by the same corner number.
    QCOMPARE(int(obj.triangle_uvs_.size()), usdz->triangleCount() * 3);
    QCOMPARE(int(obj.textures_.size()), 1);
    QCOMPARE(obj.textures_[0].width_, usdz->texture.width());
    // Samples every 97th corner. As 97 is not a multiple of 3, the samples move through all three
    // corners of a triangle: 0, 97 and 194 are its first, second and third. The tolerance allows
    // for numbers written as text.
    for (size_t corner = 0; corner < usdz->faceVertexIndices.size(); corner += 97) {
        const QVector2D st = usdz->faceVertexUv(corner);
        QVERIFY(std::abs(obj.triangle_uvs_[corner].x() - st.x()) < 1e-5);
        QVERIFY(std::abs(obj.triangle_uvs_[corner].y() - st.y()) < 1e-5);
    }

    // Closed: no edge, with the points split at seams joined again, borders one triangle only.
    QHash<QPair<QString, QString>, int> edges;
    // Points are named by their position and not by their index, which is what joins the ones
    // split at a seam.
    auto key = [](const QVector3D &p) { return QStringLiteral("%1,%2,%3").arg(p.x()).arg(p.y()).arg(p.z()); };
    for (size_t f = 0; f < usdz->faceVertexIndices.size(); f += 3)
        for (size_t k = 0; k < 3; ++k) {
            QString a = key(usdz->points[size_t(usdz->faceVertexIndices[f + k])]);
            QString b = key(usdz->points[size_t(usdz->faceVertexIndices[f + (k + 1) % 3])]);
            // Neighbouring triangles run along their common edge in opposite directions; sorting
            // the two ends gives both the same key.
            if (b < a)
                std::swap(a, b);
            ++edges[{a, b}];
        }
    // Without edges the next check would pass on an empty mesh.
    QVERIFY(!edges.isEmpty());
    QCOMPARE(std::count(edges.cbegin(), edges.cend(), 1), 0);
    QVERIFY(!usdz->doubleSided);
    QVERIFY(!material.doubleSided);
}

// Cancels in the middle of the work, from inside the reader's callback, and checks that the stream
// closes with a single processingCancelled and no other ending.
void TstReconstructionSession::cancelEndsWithProcessingCancelled()
{
    const QString model = root_.filePath("cancelled.usdz");
    ReconstructionSessionFactory factory;
    auto session = factory.create(images_, Configuration{checkpoint_});
    OutputReader reader(session->outputs());
    reader.onOutput = [&](const Output &o) {
        // Waits for a stage past the start, so the worker is truly busy. Several reports of this
        // stage may call cancel() more than once, and there must still be just one
        // processingCancelled.
        if (o.kind == Output::Kind::RequestProgressInfo && o.info.processingStage == ProcessingStage::PointCloudGeneration)
            session->cancel();
    };
    session->process({Request::modelFile(model, Detail::Reduced)});
    QVERIFY(reader.waitForEnd());
    const QStringList seen = kinds(reader.outputs);
    QCOMPARE(seen.last(), "processingCancelled");
    QCOMPARE(seen.count("processingCancelled"), 1);
    QVERIFY(!seen.contains("requestComplete"));
    QVERIFY(!seen.contains("processingComplete"));
    QVERIFY(!seen.contains("requestError"));
    session.reset(); // never waits: the worker stops on its own
    // The worker may outlive its session, and the factory keeps count of such workers. Waiting
    // until none runs comes before the look at the file, as a worker still busy could write it
    // afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(factory.retiredWorkers().running(), 0, 60000);
    QVERIFY(!QFile::exists(model));
}

// A session cancelled before it starts ends its stream with one output and then refuses process().
// Nothing is reconstructed, so five seconds are plenty.
void TstReconstructionSession::cancelBeforeProcessing()
{
    ReconstructionSessionFactory factory;
    auto session = factory.create(images_, Configuration{checkpoint_});
    OutputReader reader(session->outputs());
    session->cancel();
    QVERIFY(reader.waitForEnd(5000));
    QCOMPARE(kinds(reader.outputs), QStringList{"processingCancelled"});
    QVERIFY_THROWS_EXCEPTION(Photogrammetry::Error,
                             session->process({Request::modelFile(root_.filePath("late.usdz"), Detail::Reduced)}));
}

// Makes a main with a QCoreApplication, so no display is needed. The .moc include below is
// required because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TstReconstructionSession)
#include "tst_reconstruction_session.moc"
