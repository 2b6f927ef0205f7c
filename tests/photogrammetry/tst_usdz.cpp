/*
 * Writes small models as usdz packages and GLB files, then checks the bytes with separate readers:
 * a minimal zip walker and a bitwise CRC defined here, and tinygltf and a glTF validator for GLB.
 * squareModel supplies the well-formed mesh the tests start from, and modelWithDegenerateFaces
 * turns it into one with damaged normals. Tests of acceptance go out through Usdz::write or
 * Usdz::package and back through read, readBytes or checkPackage. Tests of refusal alter a good
 * package, layer or model and, for packages and layers, look for a word in the error text. Some of
 * them match literal text of the layer, so those rows and the numbers in squareModel must change
 * together.
 */
#include "Glb.h"
#include "GltfValidator.h"
#include "Usdz.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <tiny_gltf.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The quint8 casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
// sign over the other byte. Bytes 34 12 give 0x1234. The caller must make sure that at + 1 lies
// inside the array.
quint16 le16(const QByteArray &b, qint64 at) { return quint16(quint8(b[at])) | quint16(quint8(b[at + 1])) << 8; }
// The low half comes first: bytes 50 4b 03 04, the start of a local header, give 0x04034b50.
quint32 le32(const QByteArray &b, qint64 at) { return quint32(le16(b, at)) | quint32(le16(b, at + 2)) << 16; }

// Bit by bit, independent of the table-driven one under test.
quint32 referenceCrc(const QByteArray &data)
{
    // The register starts with all bits set and is inverted at the end, so empty data gives 0.
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : data) {
        // Without the cast a negative char would change the upper 24 bits too, and the sum would
        // be wrong for bytes from 0x80 up.
        crc ^= quint8(ch);
        // Takes the lowest bit first. 0u - (crc & 1u) is a mask of all ones or all zeros, so the
        // polynomial is mixed in only when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// One zip entry as its local header describes it, with its own copy of the data, so a test can
// check the bytes apart from what the central directory says.
struct LocalEntry {
    QString name;
    quint16 method;
    quint16 flags;
    quint32 crc;
    // The uncompressed size. It equals the length in the file only because the entries are stored,
    // not deflated.
    quint32 size;
    // Counted from the start of the package, since alignment is a matter of the position in the
    // file.
    qint64 dataOffset;
    QByteArray data;
};

// Walks the local headers from the start of the file, as a streaming unzip does.
QList<LocalEntry> walk(const QByteArray &zip)
{
    QList<LocalEntry> entries;
    qint64 at = 0;
    // 30 bytes is the fixed part of a local header, and checking for them first keeps le32 inside
    // the array. The loop ends at the central directory, whose records carry another signature.
    while (at + 30 <= zip.size() && le32(zip, at) == 0x04034b50) {
        LocalEntry e;
        e.flags = le16(zip, at + 6);
        e.method = le16(zip, at + 8);
        e.crc = le32(zip, at + 14);
        e.size = le32(zip, at + 22);
        const int nameLength = le16(zip, at + 26), extraLength = le16(zip, at + 28);
        e.name = QString::fromUtf8(zip.mid(at + 30, nameLength));
        // The extra field sits between name and data and can hold padding. For a first entry named
        // "m.usda" the name ends at 30 + 6 = 36, and an extra field of 28 bytes brings the data to
        // 64.
        e.dataOffset = at + 30 + nameLength + extraLength;
        e.data = zip.mid(e.dataOffset, e.size);
        entries << e;
        // The next header is expected right behind the data, so an entry followed by a data
        // descriptor would end the walk early.
        at = e.dataOffset + e.size;
    }
    return entries;
}

// Two triangles that share the diagonal from point 0 to point 2. The values have few decimals,
// apart from one height, so most of them can be compared exactly after a round trip through text.
Usdz::Model squareModel()
{
    Usdz::Model m;
    // The height 0.0123456 has more digits than the file keeps: at five decimals it becomes
    // 0.01235, off by 0.0000044, which the 1e-5 tolerance of the round trip allows.
    m.points = {{0, 0, 0}, {0.1f, 0, 0}, {0.1f, 0.1f, 0}, {0, 0.1f, 0.0123456f}};
    m.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0.6f, 0.8f}};
    m.faceVertexCounts = {3, 3};
    m.faceVertexIndices = {0, 1, 2, 0, 2, 3};
    // One pair for each of the 3 + 3 face vertices, in the order of faceVertexIndices, so points 0
    // and 2 have theirs twice. The last pair belongs to point 3.
    m.st = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0.25f, 0.75f}};
    m.displayColor = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5f, 0.5f, 0.5f}};
    m.texture = QImage(8, 4, QImage::Format_RGB888);
    // Red depends on the column and green on the row, so no two pixels are alike and a mirrored or
    // shifted picture cannot pass. The largest values, 210 and 180, stay below 255.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            m.texture.setPixel(x, y, qRgb(x * 30, y * 60, 77));
    m.metersPerUnit = 1;
    m.upAxis = "Y";
    return m;
}

// A mesh as reconstruction leaves it: a proper triangle with one normal lost, a sliver
// without area (two points in one place, all on a line) whose points have no normal, one
// point with a broken normal and no face, one with a normal of any length; a 2 mm triangle
// whose points have no normal (its area's normal is about 1e-6 long), and a point whose
// normal is tiny but not zero.
Usdz::Model modelWithDegenerateFaces()
{
    // Keeps the texture, units and axis of the good model; the mesh fields are replaced together,
    // because their lengths depend on each other.
    Usdz::Model m = squareModel();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Points 3 and 4 coincide, 7 to 9 form the 2 mm triangle, and no face uses points 6 and 10.
    m.points = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}, {0.2f, 0, 0}, {0.2f, 0, 0}, {0.3f, 0, 0}, {1, 1, 1},
                {0.5f, 0.5f, 0}, {0.502f, 0.5f, 0}, {0.5f, 0.502f, 0}, {0.7f, 0.7f, 0}};
    // In the order of the points. A zero vector stands for a lost normal; the last one is very
    // short but still has a direction, which must survive.
    m.normals = {{0, 0, 2}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {nan, 0, 0},
                 {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 3e-6f, 0}};
    m.faceVertexCounts = {3, 3, 3, 3};
    // The second face has two corners in one place, and the third lies along the x axis. Neither
    // has an area, but the third joins the sliver to point 1 of the proper triangle.
    m.faceVertexIndices = {0, 1, 2, 3, 4, 5, 1, 3, 5, 7, 8, 9};
    // Coordinates are per face vertex here, so four triangles need 4 * 3 = 12 of them.
    m.st = std::vector<QVector2D>(12, QVector2D(0.5f, 0.5f));
    m.displayColor = {{0.5f, 0.5f, 0.5f}};
    return m;
}

// The normals stored in a written file, read back as its readers read them.
std::vector<QVector3D> writtenNormals(const QString &format, const Usdz::Model &model, const QString &folder)
{
    // `format` is both the choice of writer and the file's extension. A failed write stops the
    // whole run through qFatal, because QVERIFY returns without a value and this function must
    // return one. A failed read gives an empty list, which the calling test refuses.
    QString error;
    const QString path = folder + "/model." + format;
    if (format == "usdz") {
        if (!Usdz::write(path, model, &error))
            qFatal("%s", qPrintable(error));
        const auto read = Usdz::read(path, &error);
        return read ? read->normals : std::vector<QVector3D>{};
    }
    if (!Glb::write(path, model, &error))
        qFatal("%s", qPrintable(error));
    tinygltf::Model gltf;
    tinygltf::TinyGLTF loader;
    std::string gltfError, warning;
    if (!loader.LoadBinaryFromFile(&gltf, &gltfError, &warning, path.toStdString()))
        return {};
    // Looks at the first primitive of the first mesh. at() throws when something is absent, where
    // [] would read outside the container.
    const tinygltf::Primitive &primitive = gltf.meshes.at(0).primitives.at(0);
    const tinygltf::Accessor &accessor = gltf.accessors.at(size_t(primitive.attributes.at("NORMAL")));
    const tinygltf::BufferView &view = gltf.bufferViews.at(size_t(accessor.bufferView));
    // In glTF the view's offset counts from the start of the buffer and the accessor's from the
    // start of the view, so both are added.
    const unsigned char *data = gltf.buffers.at(size_t(view.buffer)).data.data() + view.byteOffset + accessor.byteOffset;
    // A stride of 0 means tightly packed: 12 bytes from one normal to the next.
    const size_t stride = view.byteStride ? view.byteStride : 3 * sizeof(float);
    std::vector<QVector3D> normals;
    for (size_t i = 0; i < accessor.count; ++i) {
        float n[3];
        // The bytes are copied because a byte pointer promises neither the alignment nor the type
        // of a float.
        std::memcpy(n, data + i * stride, sizeof n);
        normals.emplace_back(n[0], n[1], n[2]);
    }
    return normals;
}

} // namespace

// Qt Test calls a slot ending in _data first and then runs the slot of the same name once for each
// row. The class has no fields, so a test passes nothing on to the next.
class TstUsdz : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void writtenPackageFollowsTheZipRules();
    void everyEntryIsAlignedWhateverItsNameLength_data();
    void everyEntryIsAlignedWhateverItsNameLength();
    void roundTripKeepsMeshUvAndTexture_data();
    void roundTripKeepsMeshUvAndTexture();
    void textureIsStoredInTheSmallerFormat_data();
    void textureIsStoredInTheSmallerFormat();
    void aPackageOverItsBudgetShrinksItsTexture_data();
    void aPackageOverItsBudgetShrinksItsTexture();
    void brokenPackagesAreRejected_data();
    void brokenPackagesAreRejected();
    void brokenLayersAreRejected_data();
    void brokenLayersAreRejected();
    void failedWriteLeavesNoFile();
    void everyWrittenNormalHasUnitLength_data();
    void everyWrittenNormalHasUnitLength();
};

// Reads the package twice, from the front through the local headers and from the back through the
// central directory, and requires both views to agree.
void TstUsdz::writtenPackageFollowsTheZipRules()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("model.usdz");
    QString error;
    QVERIFY2(Usdz::write(path, squareModel(), &error), qPrintable(error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray zip = file.readAll();

    const auto entries = walk(zip);
    QCOMPARE(entries.size(), 2);
    QVERIFY(entries[0].name.endsWith(".usda"));
    QVERIFY(entries[0].data.startsWith("#usda 1.0\n"));
    QVERIFY(entries[1].name.endsWith(".png"));
    QVERIFY(!QImage::fromData(entries[1].data, "PNG").isNull());
    for (const auto &e : entries) {
        QCOMPARE(e.method, quint16(0));          // stored
        // The mask leaves the other flag bits free, such as 0x0800, which marks UTF-8 names.
        QCOMPARE(e.flags & 0x0009, 0);           // no data descriptor, no encryption
        // usdz asks for data on 64-byte boundaries, so that a reader can map the file and use the
        // data in place.
        QCOMPARE(e.dataOffset % 64, qint64(0));
        QCOMPARE(e.crc, referenceCrc(e.data));
    }
    // The layer names the texture it carries and the material that reads it.
    const QByteArray layer = entries[0].data;
    // USD writes an asset path between @ signs.
    QVERIFY(layer.contains("@" + entries[1].name.toUtf8() + "@"));
    for (const char *needle : {"point3f[] points", "normal3f[] normals", "int[] faceVertexCounts",
                               "int[] faceVertexIndices", "texCoord2f[] primvars:st", "color3f[] primvars:displayColor",
                               "uniform token subdivisionScheme = \"none\"", "metersPerUnit = 1", "upAxis = \"Y\"",
                               "\"UsdPreviewSurface\"", "\"UsdUVTexture\"", "\"UsdPrimvarReader_float2\"",
                               "inputs:diffuseColor.connect"})
        QVERIFY2(layer.contains(needle), needle);

    // The central directory lists the same entries at the same places.
    const qint64 end = zip.size() - 22;
    // The end record is 22 bytes long when it carries no comment, so it is looked for at that
    // fixed distance from the end. Its field at 10 is the number of entries, the one at 16 the
    // offset of the directory.
    QCOMPARE(le32(zip, end), quint32(0x06054b50));
    QCOMPARE(le16(zip, end + 10), quint16(2));
    qint64 at = le32(zip, end + 16);
    qint64 expectedHeader = 0;
    for (const auto &e : entries) {
        QCOMPARE(le32(zip, at), quint32(0x02014b50));
        QCOMPARE(le16(zip, at + 10), quint16(0));
        QCOMPARE(le32(zip, at + 16), e.crc);
        QCOMPARE(le32(zip, at + 24), e.size);
        QCOMPARE(qint64(le32(zip, at + 42)), expectedHeader);
        // Local headers follow each other without a gap, so the next one has to start where this
        // entry's data ends.
        expectedHeader = e.dataOffset + e.size;
        // A directory record has 46 fixed bytes, then name, extra field and comment, whose lengths
        // stand at 28, 30 and 32.
        at += 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
    }
    // The last record must end exactly where the end record begins, which rules out further
    // records and stray bytes.
    QCOMPARE(at, end);
}

void TstUsdz::everyEntryIsAlignedWhateverItsNameLength_data()
{
    // Steps of 3 from 1 to 70 give 24 lengths, spread over more than one span of 64 bytes.
    QTest::addColumn<int>("nameLength");
    // Covers the paddings of 1 to 3 bytes, too short for an extra field of their own.
    for (int n = 1; n <= 70; n += 3)
        QTest::addRow("name of %d", n) << n;
}

void TstUsdz::everyEntryIsAlignedWhateverItsNameLength()
{
    QFETCH(int, nameLength);
    const QString second = QString(nameLength, 'a') + ".png";
    // Contents of 10, 37 and 5 bytes leave the following headers at uneven offsets, so padding
    // worked out from the name length alone would fail.
    const QByteArray zip = Usdz::package({{"m.usda", "#usda 1.0\n"}, {second, QByteArray(37, 'x')}, {"z", "12345"}});
    QString error;
    const auto entries = Usdz::checkPackage(zip, &error);
    QVERIFY2(entries, qPrintable(error));
    for (const auto &e : walk(zip)) {
        QCOMPARE(e.dataOffset % 64, qint64(0));
        QCOMPARE(e.crc, referenceCrc(e.data));
    }
    // The loop above would also pass if the walk had stopped early, so the number of entries is
    // checked too.
    QCOMPARE(walk(zip).size(), 3);
}

void TstUsdz::roundTripKeepsMeshUvAndTexture_data()
{
    QTest::addColumn<bool>("stPerPoint");
    QTest::addColumn<bool>("doubleSided");
    QTest::newRow("coordinates per face vertex") << false << false;
    QTest::newRow("coordinates per point, open surface") << true << true;
}

// Writes a file and reads it back. The points are compared with a tolerance; the other numbers
// have so few decimals that they must come back exactly.
void TstUsdz::roundTripKeepsMeshUvAndTexture()
{
    QFETCH(bool, stPerPoint);
    QFETCH(bool, doubleSided);
    QTemporaryDir dir;
    const QString path = dir.filePath("model.usdz");
    Usdz::Model written = squareModel();
    written.doubleSided = doubleSided;
    if (stPerPoint) {
        written.stPerPoint = true;
        // The same coordinates as in squareModel without the repeats for points 0 and 2: one for
        // each of the four points.
        written.st = {{0, 0}, {1, 0}, {1, 1}, {0.25f, 0.75f}};
    }
    QString error;
    QVERIFY2(Usdz::write(path, written, &error), qPrintable(error));
    const auto read = Usdz::read(path, &error);
    QVERIFY2(read, qPrintable(error));
    // Points are kept to 10 micrometres, normals to a thousandth.
    QCOMPARE(read->points.size(), written.points.size());
    for (size_t i = 0; i < written.points.size(); ++i)
        QVERIFY((read->points[i] - written.points[i]).length() < 1e-5f);
    QCOMPARE(read->stPerPoint, stPerPoint);
    QCOMPARE(read->doubleSided, doubleSided);
    QCOMPARE(read->normals, written.normals);
    QCOMPARE(read->faceVertexCounts, written.faceVertexCounts);
    QCOMPARE(read->faceVertexIndices, written.faceVertexIndices);
    QCOMPARE(read->st, written.st);
    QCOMPARE(read->displayColor, written.displayColor);
    QCOMPARE(read->metersPerUnit, 1.0);
    QCOMPARE(read->upAxis, QString("Y"));
    QCOMPARE(read->texture.size(), written.texture.size());
    // The decoder may choose another pixel format, so the picture is converted before the
    // comparison.
    QCOMPARE(read->texture.convertToFormat(QImage::Format_RGB888), written.texture);
    QCOMPARE(read->triangleCount(), 2);
}

// A photographic atlas goes in as JPEG, far smaller at a quality nobody tells apart; flat
// colours stay PNG, which is then smaller and exact.
void TstUsdz::textureIsStoredInTheSmallerFormat_data()
{
    QTest::addColumn<QImage>("texture");
    QTest::addColumn<QString>("entry");
    // The largest difference accepted in a colour channel of any pixel: 24 for the lossy format, 0
    // for the exact one.
    QTest::addColumn<int>("largestError");
    QImage photograph(256, 256, QImage::Format_RGB888);
    // A fixed seed gives the same picture, and so the same sizes, on each run.
    QRandomGenerator random(5);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // The upper bound is exclusive, so the grain runs from -6 to 6. One value serves all
            // three channels: it changes mainly the brightness, yet spoils the even runs that PNG
            // compresses well.
            const int grain = random.bounded(-6, 7);
            photograph.setPixel(x, y, qRgb(std::clamp(120 + x / 4 + grain, 0, 255), std::clamp(90 + y / 3 + grain, 0, 255),
                                           std::clamp(60 + (x + y) / 8 + grain, 0, 255)));
        }
    QImage flat(256, 256, QImage::Format_RGB888);
    flat.fill(QColor(200, 40, 40));
    QTest::newRow("photograph") << photograph << "textures/diffuse.jpg" << 24;
    QTest::newRow("flat colour") << flat << "textures/diffuse.png" << 0;
}

// Encodes the texture in both formats itself and requires the stored entry to be smaller than the
// format that was passed over.
void TstUsdz::textureIsStoredInTheSmallerFormat()
{
    QFETCH(QImage, texture);
    QFETCH(QString, entry);
    QFETCH(int, largestError);
    QTemporaryDir dir;
    Usdz::Model model = squareModel();
    model.texture = texture;
    QString error;
    QVERIFY2(Usdz::write(dir.filePath("m.usdz"), model, &error), qPrintable(error));
    QFile file(dir.filePath("m.usdz"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const auto entries = Usdz::checkPackage(bytes, &error);
    QVERIFY2(entries, qPrintable(error));
    QCOMPARE(entries->at(1).name, entry);
    QVERIFY(Usdz::layer(model, entry).contains(entry.toUtf8()));
    // Declared before the buffers, which keep pointers to these arrays and are destroyed first.
    QByteArray png, jpeg;
    QBuffer pngBuffer(&png), jpegBuffer(&jpeg);
    pngBuffer.open(QIODevice::WriteOnly);
    jpegBuffer.open(QIODevice::WriteOnly);
    texture.save(&pngBuffer, "PNG");
    texture.save(&jpegBuffer, "JPEG", 92);
    // Smaller than the format not chosen.
    QVERIFY(entries->at(1).size < (entry.endsWith(".jpg") ? png.size() : jpeg.size()));

    const auto read = Usdz::readBytes(bytes, &error);
    QVERIFY2(read, qPrintable(error));
    const QImage back = read->texture.convertToFormat(QImage::Format_RGB888);
    QCOMPARE(back.size(), texture.size());
    // The worst difference over all pixels and the three channels; one bad pixel is enough to
    // fail.
    int worst = 0;
    for (int y = 0; y < texture.height(); ++y)
        for (int x = 0; x < texture.width(); ++x) {
            const QRgb a = back.pixel(x, y), b = texture.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
        }
    QVERIFY2(worst <= largestError, qPrintable(QString::number(worst)));
}

void TstUsdz::aPackageOverItsBudgetShrinksItsTexture_data()
{
    QTest::addColumn<double>("budgetShare"); // of the package written without a budget
    QTest::addColumn<bool>("fits");
    QTest::newRow("no budget") << 0.0 << true;
    QTest::newRow("a budget it fits already") << 1.5 << true;
    QTest::newRow("a tighter budget") << 0.75 << true;
    QTest::newRow("a budget nothing meets") << 0.01 << false;
}

// The size without a budget is measured first and the budget is a share of it, so the rows do not
// depend on absolute sizes. If the free package had 400,000 bytes, a share of 0.75 would ask for
// 300,000.
void TstUsdz::aPackageOverItsBudgetShrinksItsTexture()
{
    QFETCH(double, budgetShare);
    QFETCH(bool, fits);
    QTemporaryDir dir;
    Usdz::Model model = squareModel();
    model.texture = QImage(512, 512, QImage::Format_RGB888);
    // Random red and blue compress badly, so the texture makes up most of the package and
    // shrinking it can meet the budget. Green repeats every 256 columns: at x = 300 it is 128 + 75
    // % 64 = 139.
    QRandomGenerator random(9);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x)
            model.texture.setPixel(x, y, qRgb(int(random.bounded(256)), 128 + (x / 4) % 64, int(random.bounded(256))));
    QString error;
    QTemporaryDir unbounded;
    QVERIFY2(Usdz::write(unbounded.filePath("m.usdz"), model, &error), qPrintable(error));
    const qint64 free = QFileInfo(unbounded.filePath("m.usdz")).size();
    const qint64 budget = qint64(budgetShare * double(free));
    QVERIFY2(Usdz::write(dir.filePath("m.usdz"), model, &error, budget), qPrintable(error));
    const qint64 size = QFileInfo(dir.filePath("m.usdz")).size();
    // A budget of 0 means none. Then, and when the package fits already, the size must be the same
    // as without a budget.
    if (budget <= 0 || budget >= free)
        QCOMPARE(size, free); // nothing given up where it already fits
    else if (fits)
        QVERIFY2(size <= budget, qPrintable(QStringLiteral("%1 bytes over a budget of %2").arg(size).arg(budget)));
    else
        QVERIFY(size < free); // still written, as small as it goes
    const auto read = Usdz::read(dir.filePath("m.usdz"), &error);
    QVERIFY2(read, qPrintable(error));
    // The space must not be won by scaling the picture down.
    QCOMPARE(read->texture.size(), model.texture.size());
}

void TstUsdz::brokenPackagesAreRejected_data()
{
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<QString>("reason");

    const QByteArray layer = Usdz::layer(squareModel(), "tex.png");
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        squareModel().texture.save(&buffer, "PNG");
    }
    const QByteArray good = Usdz::package({{"m.usda", layer}, {"tex.png", png}});
    QString error;
    // The unchanged package must be readable first; otherwise the rows below could fail for a
    // reason they all share.
    QVERIFY2(Usdz::readBytes(good, &error), qPrintable(error));

    QByteArray flipped = good;
    const qint64 dataOffset = walk(good)[0].dataOffset;
    // Byte 3 of "#usda" is 'd', and flipping 0x20 makes it 'D'. The length stays the same and the
    // stored checksum no longer fits.
    flipped[dataOffset + 3] = char(flipped[dataOffset + 3] ^ 0x20);
    QTest::newRow("corrupted data") << flipped << "CRC";

    QByteArray deflated = good;
    deflated[8] = 8; // method: deflate
    QTest::newRow("compressed entry") << deflated << "compressed";

    QTest::newRow("texture first") << Usdz::package({{"tex.png", png}, {"m.usda", layer}}) << "first entry";
    // 40 bytes are the 22 of the end record and 18 more of the directory before it.
    QTest::newRow("truncated") << good.left(good.size() - 40) << "zip";
    QTest::newRow("empty") << QByteArray() << "zip";

    // The same single entry without its padding: data no longer on a 64-byte boundary.
    const QByteArray single = Usdz::package({{"m.usda", layer}});
    const int extra = le16(single, 28);
    QVERIFY(extra > 0);
    QByteArray unpadded = single;
    // The name "m.usda" has 6 bytes, so the padding starts at 36. Without it the data starts
    // there, off the 64-byte boundary.
    unpadded.remove(30 + 6, extra);
    // The length of the extra field must become 0 as well, or the reader would skip into the data
    // and fail for another reason.
    unpadded[28] = 0;
    unpadded[29] = 0;
    const qint64 end = unpadded.size() - 22;
    // The directory has moved forward by the bytes removed, so its offset in the end record has to
    // shrink by as many. The header's own offset stays 0, since there is one entry.
    const quint32 central = le32(unpadded, end + 16) - quint32(extra);
    for (int i = 0; i < 4; ++i)
        unpadded[end + 16 + i] = char((central >> (8 * i)) & 0xff);
    QTest::newRow("unaligned data") << unpadded << "aligned";
}

void TstUsdz::brokenPackagesAreRejected()
{
    QFETCH(QByteArray, zip);
    QFETCH(QString, reason);
    QString error;
    QVERIFY(!Usdz::readBytes(zip, &error));
    QVERIFY2(error.contains(reason, Qt::CaseInsensitive), qPrintable(error));
}

void TstUsdz::brokenLayersAreRejected_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QString>("reason");
    // Four points allow the indices 0 to 3, so 4 is the first one outside.
    QTest::newRow("index outside the points") << QByteArray("[0,1,2,0,2,3]") << QByteArray("[0,1,2,0,2,4]") << "index";
    // The counts now add up to 7, while there are still 6 indices.
    QTest::newRow("counts disagree") << QByteArray("faceVertexCounts = [3,3]") << QByteArray("faceVertexCounts = [3,4]") << "disagree";
    // Removing the last pair leaves 5 coordinates for 6 face vertices.
    QTest::newRow("uv count") << QByteArray("(0.25,0.75)") << QByteArray("") << "st";
    QTest::newRow("garbage number") << QByteArray("(0.1,0,0)") << QByteArray("(0.1,zz,0)") << "points";
    QTest::newRow("no texture") << QByteArray("asset inputs:file") << QByteArray("asset inputs:nofile") << "texture";
    QTest::newRow("subdivided") << QByteArray("subdivisionScheme = \"none\"") << QByteArray("subdivisionScheme = \"catmullClark\"") << "plain mesh";
}

void TstUsdz::brokenLayersAreRejected()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QString, reason);
    QByteArray layer = Usdz::layer(squareModel(), "tex.png");
    // replace() does nothing when the text is absent, so a change in how layers are written shows
    // up here and not as a puzzling failure below.
    QVERIFY2(layer.contains(from), from.constData());
    layer.replace(from, to);
    // Removing the last element leaves "(1,1),]". Dropping the comma keeps the list well formed,
    // so the count is what is wrong.
    layer.replace(",]", "]");
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    squareModel().texture.save(&buffer, "PNG");
    QString error;
    // The package is built after the change, so its checksums fit and the layer itself must be
    // refused.
    QVERIFY(!Usdz::readBytes(Usdz::package({{"m.usda", layer}, {"tex.png", png}}), &error));
    QVERIFY2(error.contains(reason, Qt::CaseInsensitive), qPrintable(error));
}

void TstUsdz::failedWriteLeavesNoFile()
{
    QTemporaryDir dir;
    Usdz::Model model = squareModel();
    // A null image cannot be stored as a texture; the refusal must leave nothing at the target
    // path.
    model.texture = QImage();
    QString error;
    QVERIFY(!Usdz::write(dir.filePath("m.usdz"), model, &error));
    QVERIFY(!QFile::exists(dir.filePath("m.usdz")));
    QVERIFY(!Usdz::write(dir.filePath("missing/m.usdz"), squareModel(), &error));
    QVERIFY(!error.isEmpty());
}

void TstUsdz::everyWrittenNormalHasUnitLength_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("glb") << "glb";
    QTest::newRow("usdz") << "usdz";
}

void TstUsdz::everyWrittenNormalHasUnitLength()
{
    QFETCH(QString, format);
    QTemporaryDir dir;
    const std::vector<QVector3D> normals = writtenNormals(format, modelWithDegenerateFaces(), dir.path());
    QVERIFY(!normals.empty());
    for (size_t i = 0; i < normals.size(); ++i) {
        const QVector3D &n = normals[i];
        QVERIFY2(std::isfinite(n.x()) && std::isfinite(n.y()) && std::isfinite(n.z())
                     && std::abs(n.length() - 1) < 2e-4f,
                 qPrintable(QString("normal %1: (%2, %3, %4)").arg(i).arg(n.x()).arg(n.y()).arg(n.z())));
    }
    if (format == "glb") {
        // writtenNormals left the file in this folder under this name.
        const GltfValidation validation = validateGltf(dir.filePath("model.glb"));
        QVERIFY2(validation.valid, validation.report.constData());
    }
    // Where a normal is missing it comes from the surface around it, not a fixed guess.
    if (format == "usdz") {
        // The usdz keeps one normal per point in the model's order, so the indices below are those
        // of modelWithDegenerateFaces.
        QCOMPARE(normals.size(), size_t(11));
        // Left out are point 1, whose normal was good from the start, point 6, which has no face
        // to take one from, and point 10, checked next.
        for (const size_t i : {0, 2, 3, 4, 5, 7, 8, 9})
            QVERIFY2(normals[i].z() > 0.999f, qPrintable(QString::number(i)));
        // (0, 3e-6, 0) has to be scaled up to (0, 1, 0), not taken for a missing normal.
        QVERIFY(normals[10].y() > 0.999f);
    }
}

QTEST_GUILESS_MAIN(TstUsdz)
#include "tst_usdz.moc"
