/*
 * Turns a textured mesh into a single uncompressed zip package and reads such a package back. On
 * the way out, write() encodes the texture, layer() prints the mesh and its material as USD text,
 * and package() joins both with aligned data before the bytes go to disk. On the way in,
 * checkPackage() proves the container's structure first, and readBytes() then picks values out of
 * the text by searching for fixed spellings rather than by parsing USD. The two directions are
 * therefore coupled: a change to the text that layer() prints usually needs a matching change in
 * the search helpers. Failures are reported through an error string together with false or an
 * empty optional.
 */
#include "Usdz.h"

#include "AtomicWrite.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Usdz {

namespace {

// Written low byte first by put32(), so the local signature appears in the file as the bytes 50 4b
// 03 04, which begin with "PK".
constexpr quint32 kLocalHeaderSignature = 0x04034b50;
constexpr quint32 kCentralHeaderSignature = 0x02014b50;
constexpr quint32 kEndSignature = 0x06054b50;
// Sizes of the fixed parts alone; the name, extra field and comment that may follow are counted
// separately wherever these are used.
constexpr int kLocalHeaderSize = 30;
constexpr int kCentralHeaderSize = 46;
constexpr int kEndSize = 22;
// Tag of the extra field that package() fills with zeros. checkPackage() does not look at the tag,
// only at the length of the field.
constexpr quint16 kPaddingFieldId = 0x1986;
// Zip dates hold years since 1980 from bit 9, the month from bit 5 and the day in the low bits,
// which gives 33 here. Month and day start at 1, so a plain zero would not be a valid date.
constexpr quint16 kDosDate = (0 << 9) | (1 << 5) | 1; // 1980-01-01: reproducible packages

// One entry per byte value for the reflected CRC-32 polynomial. The local static is built on the
// first call, and the language makes that initialisation happen once even with several threads.
const std::array<quint32, 256> &crcTable()
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            // One step per bit, lowest first. For i = 128 seven steps only shift, leaving 1, and
            // the eighth gives 0xEDB88320.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// Zip fields are little-endian whatever the host is: 0x0021 is written as 21 00.
void put16(QByteArray &out, quint16 v)
{
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
}

void put32(QByteArray &out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// Does no bounds check, so the caller must know that both bytes exist. The cast to quint8 comes
// before widening because char may be signed, and a byte such as 0xff would otherwise spread its
// sign into the high bits.
quint16 get16(const QByteArray &b, qint64 at)
{
    return quint16(quint8(b[at])) | quint16(quint8(b[at + 1])) << 8;
}

quint32 get32(const QByteArray &b, qint64 at)
{
    // The high half is widened to 32 bits before the shift, so a set top bit does not land in a
    // signed int.
    return quint32(get16(b, at)) | quint32(get16(b, at + 2)) << 16;
}

// --- layer writing -------------------------------------------------------------------

// `decimals` places at most, without trailing zeros: a model's coordinates need no more
// than their measurement's precision, and the layer is most of the package.
void appendNumber(QByteArray &out, double value, int decimals = 6)
{
    // Holds a float of any size at six places: a sign, 39 integer digits, the point and six
    // decimals make 47 characters.
    char buffer[48];
    // to_chars would print infinities and NaN as words, so they are written as 0.
    const double v = std::isfinite(value) ? value : 0.0;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals);
    char *end = result.ptr;
    // Zeros are cut only behind a decimal point, otherwise 100 printed with no decimals would
    // shrink to 1. With a point, 1.250000 becomes 1.25 and 2.000000 becomes 2; the point itself
    // stops the loop.
    if (std::memchr(buffer, '.', size_t(end - buffer))) {
        while (end[-1] == '0')
            --end;
        if (end[-1] == '.')
            --end;
    }
    // Small negative values round to a negative zero: -0.0000004 prints as -0.000000 and is
    // trimmed to -0, which is written as 0.
    if (end - buffer == 2 && buffer[0] == '-' && buffer[1] == '0')
        out.append('0');
    else
        out.append(buffer, int(end - buffer));
}

void appendInt(QByteArray &out, int value)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, int(result.ptr - buffer));
}

// Gives [(x,y,z),(x,y,z)] on one line, and [] for no values. arrayText() relies on the first
// closing bracket being the end of the array, and interpolationOf() on the metadata opening on the
// same line as that bracket.
void appendVec3Array(QByteArray &out, const std::vector<QVector3D> &values, int decimals)
{
    out.append('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            out.append(',');
        out.append('(');
        appendNumber(out, values[i].x(), decimals);
        out.append(',');
        appendNumber(out, values[i].y(), decimals);
        out.append(',');
        appendNumber(out, values[i].z(), decimals);
        out.append(')');
    }
    out.append(']');
}

void appendVec2Array(QByteArray &out, const std::vector<QVector2D> &values, int decimals)
{
    out.append('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            out.append(',');
        out.append('(');
        appendNumber(out, values[i].x(), decimals);
        out.append(',');
        appendNumber(out, values[i].y(), decimals);
        out.append(')');
    }
    out.append(']');
}

void appendIntArray(QByteArray &out, const std::vector<int> &values)
{
    out.append('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            out.append(',');
        appendInt(out, values[i]);
    }
    out.append(']');
}

// --- layer reading -------------------------------------------------------------------

// The text between the brackets of `<name> = [ ... ]`; none when absent.
std::optional<QByteArray> arrayText(const QByteArray &layer, const QByteArray &name)
{
    // The leading space makes the name match as a whole word, so a longer name that merely ends in
    // it is not taken. The first match in the layer wins.
    const QByteArray key = " " + name + " = [";
    const qsizetype start = layer.indexOf(key);
    if (start < 0)
        return std::nullopt;
    const qsizetype open = start + key.size();
    const qsizetype close = layer.indexOf(']', open);
    if (close < 0)
        return std::nullopt;
    return layer.mid(open, close - open);
}

// Flattens tuples by treating brackets and commas as blanks: "(1,2),(3,4)" becomes 1, 2, 3, 4.
// Grouping is not checked, so readTuples() can judge only the total count. Empty text gives an
// empty list, which is not a failure.
std::optional<std::vector<double>> numbers(const QByteArray &text)
{
    std::vector<double> result;
    const char *p = text.constData();
    const char *end = p + text.size();
    while (p < end) {
        const char c = *p;
        if (c == ' ' || c == ',' || c == '(' || c == ')' || c == '\n' || c == '\r' || c == '\t') {
            ++p;
            continue;
        }
        double value = 0;
        // from_chars ignores the locale, so the decimal separator is a point on every system. A
        // number out of range for a double, such as 1e999, refuses the whole array.
        const auto parsed = std::from_chars(p, end, value);
        if (parsed.ec != std::errc() || parsed.ptr == p)
            return std::nullopt;
        result.push_back(value);
        p = parsed.ptr;
    }
    return result;
}

// Regroups the flat numbers N at a time; Vec must offer operator[] for N components. An absent
// array that is not required counts as success and leaves *out as it was. Seven numbers for a
// three-component type are malformed.
template <typename Vec, int N>
bool readTuples(const QByteArray &layer, const QByteArray &name, std::vector<Vec> *out, bool required, QString *error)
{
    const auto text = arrayText(layer, name);
    if (!text) {
        if (required)
            *error = QStringLiteral("the layer has no %1").arg(QString::fromLatin1(name));
        return !required;
    }
    const auto values = numbers(*text);
    if (!values || values->size() % N != 0) {
        *error = QStringLiteral("malformed %1").arg(QString::fromLatin1(name));
        return false;
    }
    out->resize(values->size() / N);
    for (size_t i = 0; i < out->size(); ++i)
        for (int k = 0; k < N; ++k)
            (*out)[i][k] = float((*values)[i * N + size_t(k)]);
    return true;
}

// The array is always required here. Numbers are parsed as doubles, which hold these integers
// exactly, and are then narrowed.
bool readInts(const QByteArray &layer, const QByteArray &name, std::vector<int> *out, QString *error)
{
    const auto text = arrayText(layer, name);
    const auto values = text ? numbers(*text) : std::nullopt;
    if (!values) {
        *error = QStringLiteral("the layer has no valid %1").arg(QString::fromLatin1(name));
        return false;
    }
    out->reserve(values->size());
    for (double v : *values) {
        // Accepts 3 and 3.0 but not 3.5. The limit of 2e9 lies inside the range of a 32-bit int,
        // so the cast below is defined; NaN fails the first test and infinity the second.
        if (v != std::floor(v) || std::abs(v) > 2e9) {
            *error = QStringLiteral("malformed %1").arg(QString::fromLatin1(name));
            return false;
        }
        out->push_back(int(v));
    }
    return true;
}

// The interpolation token in the metadata after the array `<name> = [...]`.
QByteArray interpolationOf(const QByteArray &layer, const QByteArray &name)
{
    // An empty result covers an absent array, an array without metadata and metadata without an
    // interpolation, and readBytes() treats all of these alike.
    const qsizetype start = layer.indexOf(" " + name + " = [");
    const qsizetype close = start < 0 ? -1 : layer.indexOf(']', start);
    const qsizetype lineEnd = close < 0 ? -1 : layer.indexOf('\n', close);
    // The metadata must open on the line where the array closes, as layer() prints it. Without
    // this test, the metadata of a later property could be taken for this one's.
    if (lineEnd < 0 || !layer.mid(close, lineEnd - close).contains('('))
        return {};
    const qsizetype metadataEnd = layer.indexOf(')', lineEnd);
    const QByteArray metadata = layer.mid(lineEnd, metadataEnd - lineEnd);
    const qsizetype at = metadata.indexOf("interpolation = \"");
    if (at < 0)
        return {};
    // sizeof counts the terminating zero of the literal, hence the minus one.
    const qsizetype from = at + qsizetype(sizeof("interpolation = \"")) - 1;
    return metadata.mid(from, metadata.indexOf('"', from) - from);
}

// The quoted or @-delimited value after `<name> = `.
std::optional<QByteArray> scalarText(const QByteArray &layer, const QByteArray &name)
{
    // Unlike arrayText(), this key has no leading space, so a caller can include the type in the
    // name, as in "asset inputs:file". The first match in the layer wins.
    const QByteArray key = name + " = ";
    const qsizetype start = layer.indexOf(key);
    if (start < 0)
        return std::nullopt;
    qsizetype from = start + key.size();
    if (from >= layer.size())
        return std::nullopt;
    const char quote = layer[from];
    // The opening character also closes the value, so it cannot occur inside it.
    if (quote == '"' || quote == '@') {
        const qsizetype close = layer.indexOf(quote, from + 1);
        if (close < 0)
            return std::nullopt;
        return layer.mid(from + 1, close - from - 1);
    }
    // A bare value runs to the next space, line break or end of text: "metersPerUnit = 0.01"
    // followed by a line break gives 0.01.
    qsizetype end = from;
    while (end < layer.size() && layer[end] != '\n' && layer[end] != ' ')
        ++end;
    return layer.mid(from, end - from);
}

} // namespace

// A face with n corners counts as a fan of n - 2 triangles: a quad gives 2, a pentagon 3, and
// anything below three corners 0.
int Model::triangleCount() const
{
    int count = 0;
    for (int n : faceVertexCounts)
        count += n == 3 ? 1 : std::max(0, n - 2);
    return count;
}

// Gives one unit normal per point, or an empty list when the model's normals do not match its
// points in number. Usable normals keep their direction. The others are filled in three stages,
// each for what the stage before left over: from the faces around the point, from neighbouring
// points, and finally from the up axis.
std::vector<QVector3D> unitNormals(const Model &model)
{
    if (model.normals.size() != model.points.size() || model.points.empty())
        return {};
    const auto usable = [](const QVector3D &n) {
        // The limit is on the squared length, so it means a length above 0.000001; shorter vectors
        // have no dependable direction to normalise.
        return std::isfinite(n.x()) && std::isfinite(n.y()) && std::isfinite(n.z()) && n.lengthSquared() > 1e-12f;
    };
    std::vector<QVector3D> out(model.normals.size());
    std::vector<char> good(out.size(), 0);
    size_t missing = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        good[i] = usable(model.normals[i]);
        if (good[i])
            out[i] = model.normals[i].normalized();
        else
            ++missing;
    }
    if (missing == 0)
        return out;

    // Faces as fans, and the area-weighted normal around every point lacking one.
    const auto validIndex = [&](int i) { return i >= 0 && size_t(i) < out.size(); };
    std::vector<QVector3D> faceSum(out.size());
    std::vector<std::vector<int>> neighbours(out.size());
    size_t corner = 0;
    for (const int count : model.faceVertexCounts) {
        // A broken count makes the start of all later faces unknown, so the walk ends here and
        // keeps what it has gathered.
        if (count < 0 || corner + size_t(count) > model.faceVertexIndices.size())
            break;
        const int *face = model.faceVertexIndices.data() + corner;
        // Advanced before the face is judged, so that skipping a bad face still leaves the offset
        // at the start of the next one.
        corner += size_t(count);
        if (count < 3 || !std::all_of(face, face + count, validIndex))
            continue;
        QVector3D normal;
        // Each cross product is as long as twice its triangle's area, so adding them unnormalised
        // weights large triangles more. A quad adds the triangles 0,1,2 and 0,2,3.
        for (int k = 1; k + 1 < count; ++k) {
            const QVector3D &a = model.points[size_t(face[0])];
            normal += QVector3D::crossProduct(model.points[size_t(face[k])] - a, model.points[size_t(face[k + 1])] - a);
        }
        for (int k = 0; k < count; ++k) {
            const size_t p = size_t(face[k]);
            if (good[p])
                continue;
            faceSum[p] += normal;
            // Kept for the case where the face sum turns out unusable. A point that shares two
            // faces with this one is listed twice and so weighs double.
            for (int m = 0; m < count; ++m)
                if (m != k)
                    neighbours[p].push_back(face[m]);
        }
    }
    std::vector<size_t> left;
    for (size_t i = 0; i < out.size(); ++i) {
        if (good[i])
            continue;
        // A sum can be unusable because the point has no valid face, its faces have no area, or
        // their normals cancel out.
        if (usable(faceSum[i])) {
            out[i] = faceSum[i].normalized();
            good[i] = 1;
        } else {
            left.push_back(i);
        }
    }
    // Points only on faces without area: from their neighbours, spreading inwards.
    for (bool changed = true; changed && !left.empty();) {
        // Another pass runs only if this one filled at least one point, which guarantees an end.
        // Points without usable neighbours stay in the list.
        changed = false;
        std::vector<size_t> still;
        for (const size_t i : left) {
            QVector3D sum;
            for (const int n : neighbours[i])
                if (good[size_t(n)])
                    sum += out[size_t(n)];
            if (usable(sum)) {
                // Takes effect at once, so later points in the same pass can already build on this
                // one.
                out[i] = sum.normalized();
                good[i] = 1;
                changed = true;
            } else {
                still.push_back(i);
            }
        }
        left.swap(still);
    }
    // Last resort, so that every point still gets a unit vector. Any axis other than Z is treated
    // as Y.
    const QVector3D up = model.upAxis == QLatin1String("Z") ? QVector3D(0, 0, 1) : QVector3D(0, 1, 0);
    for (const size_t i : left)
        out[i] = up;
    return out;
}

// Standard zip CRC-32: the register starts with all bits set and is inverted at the end. Nine
// bytes "123456789" give 0xCBF43926, and empty data gives 0.
quint32 crc32(const char *data, qint64 size)
{
    const auto &table = crcTable();
    quint32 c = 0xFFFFFFFFu;
    for (qint64 i = 0; i < size; ++i)
        c = table[(c ^ quint8(data[i])) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Writes header, name, padding and data for each file, then the directory, then the end record.
// The order of the files is kept, and checkPackage() wants a USD layer first. Sizes and offsets go
// into 32-bit fields and the entry count into 16 bits, so the package must stay below 4 GiB.
QByteArray package(const std::vector<std::pair<QString, QByteArray>> &files)
{
    QByteArray out;
    QByteArray central;
    for (const auto &[name, data] : files) {
        const QByteArray encodedName = name.toUtf8();
        const quint32 crc = crc32(data);
        // Taken before the header is appended, because the directory must point at the header and
        // not at the data.
        const quint32 headerOffset = quint32(out.size());
        qint64 unpadded = out.size() + kLocalHeaderSize + encodedName.size();
        // Pads so that the data, not the header, starts on a multiple of kAlignment; the outer
        // remainder turns a full step into 0. If the alignment is 64, a first file with a 10-byte
        // name would put its data at 40 and needs 24. With a 32-byte name it would be at 62 and
        // need 2, too few for a field header, so 66 are used and the data starts at 128.
        int padding = int((kAlignment - unpadded % kAlignment) % kAlignment);
        if (padding > 0 && padding < 4) // an extra field needs its 4-byte header
            padding += kAlignment;

        put32(out, kLocalHeaderSignature);
        put16(out, 20); // version needed
        put16(out, 0);  // flags: sizes are in this header
        put16(out, 0);  // stored
        put16(out, 0);
        put16(out, kDosDate);
        put32(out, crc);
        put32(out, quint32(data.size()));
        put32(out, quint32(data.size()));
        put16(out, quint16(encodedName.size()));
        put16(out, quint16(padding));
        out.append(encodedName);
        if (padding > 0) {
            put16(out, kPaddingFieldId);
            // The field's own length leaves out its 4-byte header, while the extra length in the
            // local header includes it.
            put16(out, quint16(padding - 4));
            out.append(QByteArray(padding - 4, '\0'));
        }
        out.append(data);

        put32(central, kCentralHeaderSignature);
        put16(central, 20); // made by
        put16(central, 20); // needed
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, kDosDate);
        put32(central, crc);
        put32(central, quint32(data.size()));
        put32(central, quint32(data.size()));
        put16(central, quint16(encodedName.size()));
        // The padding exists only in the local header, so the data's position cannot be worked out
        // from the directory alone.
        put16(central, 0); // extra
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, 0); // external attributes
        put32(central, headerOffset);
        central.append(encodedName);
    }
    // Must be read before the directory is appended, as it is the place where the directory
    // starts.
    const quint32 centralOffset = quint32(out.size());
    out.append(central);
    put32(out, kEndSignature);
    put16(out, 0);
    put16(out, 0);
    // The count is stored twice, for this disk and in total; checkPackage() requires both to
    // agree.
    put16(out, quint16(files.size()));
    put16(out, quint16(files.size()));
    put32(out, quint32(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

// Accepts only a strict layout: stored, aligned entries that fill the space from byte 0 to the
// directory without gaps. Each returned entry has its data range inside the bytes and a matching
// CRC, which lets readBytes() slice without further checks. The first violation ends the check and
// sets *error.
std::optional<std::vector<Entry>> checkPackage(const QByteArray &bytes, QString *error)
{
    const qint64 size = bytes.size();
    // The size is tested first so that get32() stays inside the bytes. The end record is expected
    // at the very end and is not searched for.
    if (size < kEndSize || get32(bytes, size - kEndSize) != kEndSignature) {
        *error = QStringLiteral("not a zip package (no end record, or a comment after it)");
        return std::nullopt;
    }
    const qint64 end = size - kEndSize;
    const int count = get16(bytes, end + 10);
    const qint64 centralSize = get32(bytes, end + 12);
    const qint64 centralOffset = get32(bytes, end + 16);
    // The directory must stop exactly where the end record begins.
    if (get16(bytes, end + 8) != count || centralOffset + centralSize != end) {
        *error = QStringLiteral("inconsistent end record");
        return std::nullopt;
    }
    if (count == 0) {
        *error = QStringLiteral("empty package");
        return std::nullopt;
    }

    std::vector<Entry> entries;
    qint64 at = centralOffset;
    // Where the next local header has to start; it begins at 0 and moves to the end of each
    // entry's data.
    qint64 expectedHeader = 0;
    for (int i = 0; i < count; ++i) {
        if (at + kCentralHeaderSize > end || get32(bytes, at) != kCentralHeaderSignature) {
            *error = QStringLiteral("broken central directory");
            return std::nullopt;
        }
        Entry e;
        const quint16 method = get16(bytes, at + 10);
        e.crc = get32(bytes, at + 16);
        const qint64 compressed = get32(bytes, at + 20);
        e.size = get32(bytes, at + 24);
        const int nameLength = get16(bytes, at + 28);
        const int extraLength = get16(bytes, at + 30);
        const int commentLength = get16(bytes, at + 32);
        e.headerOffset = get32(bytes, at + 42);
        if (at + kCentralHeaderSize + nameLength > end) {
            *error = QStringLiteral("broken central directory");
            return std::nullopt;
        }
        e.name = QString::fromUtf8(bytes.mid(at + kCentralHeaderSize, nameLength));
        // Extra field and comment are skipped unread. A jump past the directory is caught by the
        // bounds test at the start of the next entry.
        at += kCentralHeaderSize + nameLength + extraLength + commentLength;

        if (method != 0 || compressed != e.size) {
            *error = QStringLiteral("entry %1 is compressed; a package stores its files").arg(e.name);
            return std::nullopt;
        }
        // Entries follow each other without gaps, in directory order.
        if (e.headerOffset != expectedHeader || e.headerOffset + kLocalHeaderSize > centralOffset
            || get32(bytes, e.headerOffset) != kLocalHeaderSignature) {
            *error = QStringLiteral("entry %1 has no local header where the directory says").arg(e.name);
            return std::nullopt;
        }
        const qint64 h = e.headerOffset;
        const quint16 flags = get16(bytes, h + 6);
        const int localName = get16(bytes, h + 26);
        const int localExtra = get16(bytes, h + 28);
        // The method is stored in both headers, so the local one is tested as well as the
        // directory's.
        if (get16(bytes, h + 8) != 0) {
            *error = QStringLiteral("entry %1 is compressed; a package stores its files").arg(e.name);
            return std::nullopt;
        }
        // Flag bit 3 would move sizes and CRC behind the data and bit 0 means encryption; neither
        // fits a reader that slices the data directly.
        if ((flags & 0x0008) || (flags & 0x0001) || get32(bytes, h + 14) != e.crc
            || get32(bytes, h + 18) != quint32(e.size) || get32(bytes, h + 22) != quint32(e.size)
            || bytes.mid(h + kLocalHeaderSize, localName) != e.name.toUtf8()) {
            *error = QStringLiteral("local header of %1 disagrees with the directory").arg(e.name);
            return std::nullopt;
        }
        // Uses the extra length of the local header, where package() puts its padding.
        e.dataOffset = h + kLocalHeaderSize + localName + localExtra;
        if (e.dataOffset + e.size > centralOffset) {
            *error = QStringLiteral("entry %1 runs past the directory").arg(e.name);
            return std::nullopt;
        }
        if (e.dataOffset % kAlignment != 0) {
            *error = QStringLiteral("data of %1 is not aligned to %2 bytes").arg(e.name).arg(kAlignment);
            return std::nullopt;
        }
        // Comes after the range test above, because it reads all of the entry's bytes.
        if (crc32(bytes.constData() + e.dataOffset, e.size) != e.crc) {
            *error = QStringLiteral("CRC mismatch in %1").arg(e.name);
            return std::nullopt;
        }
        expectedHeader = e.dataOffset + e.size;
        entries.push_back(e);
    }
    // Catches a gap between the last entry and the directory; gaps between entries were already
    // refused by the header position test.
    if (expectedHeader != centralOffset) {
        *error = QStringLiteral("unlisted data before the central directory");
        return std::nullopt;
    }
    // Binary and generic extensions pass here as valid packages; readBytes() is narrower and takes
    // only .usda.
    const QString first = entries.front().name.toLower();
    if (!first.endsWith(QLatin1String(".usda")) && !first.endsWith(QLatin1String(".usdc"))
        && !first.endsWith(QLatin1String(".usd"))) {
        *error = QStringLiteral("the first entry %1 is not a USD layer").arg(entries.front().name);
        return std::nullopt;
    }
    return entries;
}

// Prints the whole layer as text. The texture name and up axis are inserted without escaping, so
// they must not contain the @ or quote that delimits them. The property spellings are what
// readBytes() searches for.
QByteArray layer(const Model &model, const QString &textureName)
{
    QByteArray out;
    out.reserve(int(model.points.size() * 120 + model.faceVertexIndices.size() * 30 + 4096));
    // A model without points gets an extent of two zero corners.
    QVector3D lo(0, 0, 0), hi(0, 0, 0);
    if (!model.points.empty()) {
        lo = hi = model.points.front();
        for (const auto &p : model.points)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
    }
    out.append("#usda 1.0\n(\n    defaultPrim = \"Model\"\n    metersPerUnit = ");
    appendNumber(out, model.metersPerUnit);
    out.append("\n    upAxis = \"" + model.upAxis.toUtf8() + "\"\n)\n\n");
    // Points to 10 micrometres (a tenth of the best depth sensor's precision), normals to a
    // ten-thousandth (unit length within that), colours to a thousandth, texture
    // coordinates to a twentieth of a texel.
    const int pointDecimals = model.metersPerUnit >= 0.999 ? 5 : 3;
    // Rounding to five places is off by at most 0.000005, about 0.02 texel at a width of 4096. At
    // 8192 that would be 0.04, so a sixth place is added.
    const int stDecimals = model.texture.width() > 4096 ? 6 : 5;
    out.append("def Xform \"Model\" (\n    kind = \"component\"\n)\n{\n");
    out.append("    def Mesh \"Mesh\" (\n        prepend apiSchemas = [\"MaterialBindingAPI\"]\n    )\n    {\n");
    out.append("        float3[] extent = ");
    // Rounded to the same places as the points, so the box still encloses the points as written.
    // With 0.01 metres per unit, three places are again 10 micrometres.
    appendVec3Array(out, {lo, hi}, pointDecimals);
    // Left out when false; readBytes() takes the absence of this line as single-sided.
    if (model.doubleSided)
        out.append("\n        uniform bool doubleSided = 1");
    out.append("\n        int[] faceVertexCounts = ");
    appendIntArray(out, model.faceVertexCounts);
    out.append("\n        int[] faceVertexIndices = ");
    appendIntArray(out, model.faceVertexIndices);
    out.append("\n        rel material:binding = </Model/Materials/Material>\n");
    out.append("        normal3f[] normals = ");
    appendVec3Array(out, unitNormals(model), 4);
    out.append(" (\n            interpolation = \"vertex\"\n        )\n");
    out.append("        point3f[] points = ");
    appendVec3Array(out, model.points, pointDecimals);
    out.append("\n        color3f[] primvars:displayColor = ");
    appendVec3Array(out, model.displayColor, 3);
    // One colour for several points is shared by the whole mesh. For a single point, one colour is
    // simply its own.
    out.append(model.displayColor.size() == 1 && model.points.size() != 1
                   ? " (\n            interpolation = \"constant\"\n        )\n"
                   : " (\n            interpolation = \"vertex\"\n        )\n");
    out.append("        texCoord2f[] primvars:st = ");
    appendVec2Array(out, model.st, stDecimals);
    // Two triangles that share an edge have 4 points but 6 face corners, so they need 4
    // coordinates in the first case and 6 in the second. readBytes() checks the count against this
    // token.
    out.append(model.stPerPoint ? " (\n            interpolation = \"vertex\"\n        )\n"
                                : " (\n            interpolation = \"faceVarying\"\n        )\n");
    // USD meshes default to Catmull-Clark subdivision, which would round the surface off;
    // readBytes() also insists on this line.
    out.append("        uniform token subdivisionScheme = \"none\"\n    }\n\n");
    // The material is a chain of three nodes joined by path: the reader fetches the "st"
    // coordinates, the texture samples the image there, and the surface takes the colour. Renaming
    // a node means changing every path that mentions it.
    out.append("    def Scope \"Materials\"\n    {\n        def Material \"Material\"\n        {\n");
    out.append("            token outputs:surface.connect = </Model/Materials/Material/PreviewSurface.outputs:surface>\n\n");
    out.append("            def Shader \"PreviewSurface\"\n            {\n");
    out.append("                uniform token info:id = \"UsdPreviewSurface\"\n");
    out.append("                color3f inputs:diffuseColor.connect = </Model/Materials/Material/DiffuseTexture.outputs:rgb>\n");
    out.append("                float inputs:metallic = 0\n");
    out.append("                float inputs:roughness = 0.8\n");
    out.append("                token outputs:surface\n            }\n\n");
    out.append("            def Shader \"DiffuseTexture\"\n            {\n");
    out.append("                uniform token info:id = \"UsdUVTexture\"\n");
    out.append("                asset inputs:file = @" + textureName.toUtf8() + "@\n");
    out.append("                float2 inputs:st.connect = </Model/Materials/Material/TexCoordReader.outputs:result>\n");
    out.append("                token inputs:sourceColorSpace = \"sRGB\"\n");
    out.append("                token inputs:wrapS = \"clamp\"\n");
    out.append("                token inputs:wrapT = \"clamp\"\n");
    out.append("                float3 outputs:rgb\n            }\n\n");
    out.append("            def Shader \"TexCoordReader\"\n            {\n");
    out.append("                uniform token info:id = \"UsdPrimvarReader_float2\"\n");
    out.append("                string inputs:varname = \"st\"\n");
    out.append("                float2 outputs:result\n            }\n");
    out.append("        }\n    }\n}\n");
    return out;
}

// Encodes the image both ways in full and keeps the smaller result, with a tie going to PNG. A
// null image leaves both empty, and the PNG result with no bytes tells write() that encoding
// failed.
EncodedTexture encodeTexture(const QImage &image)
{
    auto encode = [&image](const char *format, int quality) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        return !image.isNull() && image.save(&buffer, format, quality) ? bytes : QByteArray();
    };
    // Quality 92 keeps the atlas's detail where a viewer can tell; low zlib effort for the
    // PNG, as the package is not compressed again.
    EncodedTexture jpeg{encode("JPEG", 92), QStringLiteral("jpg"), QStringLiteral("image/jpeg")};
    EncodedTexture png{encode("PNG", 80), QStringLiteral("png"), QStringLiteral("image/png")};
    if (jpeg.bytes.isEmpty() || (!png.bytes.isEmpty() && png.bytes.size() <= jpeg.bytes.size()))
        return png;
    return jpeg;
}

// The texture is encoded first because its format decides the extension that the layer must refer
// to. The package is built completely in memory before anything is handed to the file writer.
bool write(const QString &path, const Model &model, QString *error)
{
    const EncodedTexture texture = encodeTexture(model.texture);
    if (texture.bytes.isEmpty()) {
        *error = QStringLiteral("cannot encode the texture");
        return false;
    }
    const QString textureName = QStringLiteral("textures/diffuse.") + texture.extension;
    // Only the last extension is dropped: room.v2.usdz gives room.v2.usda.
    const QString layerName = QFileInfo(path).completeBaseName() + QStringLiteral(".usda");
    // The layer has to come first, and textureName must be the same string in the layer and as the
    // entry name, since readBytes() looks the image up by it.
    const QByteArray bytes = package({{layerName, layer(model, textureName)}, {textureName, texture.bytes}});
    return writeAtomically(path, bytes, error);
}

std::optional<Model> read(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(QFileInfo(path).fileName());
        return std::nullopt;
    }
    return readBytes(file.readAll(), error);
}

// Rebuilds a model from text laid out the way layer() prints it, and gives one back only if every
// check passes. USD that is valid but spelled differently can be refused.
std::optional<Model> readBytes(const QByteArray &bytes, QString *error)
{
    const auto entries = checkPackage(bytes, error);
    if (!entries)
        return std::nullopt;
    const Entry &first = entries->front();
    if (!first.name.toLower().endsWith(QLatin1String(".usda"))) {
        *error = QStringLiteral("only text layers are supported");
        return std::nullopt;
    }
    const QByteArray text = bytes.mid(first.dataOffset, first.size);
    if (!text.startsWith("#usda 1.0")) {
        *error = QStringLiteral("the first entry is not a text layer");
        return std::nullopt;
    }

    Model model;
    // The chain stops at the first failure, so *error describes that one. Normals and display
    // colours may be absent; the other arrays may not.
    if (!readTuples<QVector3D, 3>(text, "points", &model.points, true, error)
        || !readTuples<QVector3D, 3>(text, "normals", &model.normals, false, error)
        || !readTuples<QVector2D, 2>(text, "primvars:st", &model.st, true, error)
        || !readTuples<QVector3D, 3>(text, "primvars:displayColor", &model.displayColor, false, error)
        || !readInts(text, "faceVertexCounts", &model.faceVertexCounts, error)
        || !readInts(text, "faceVertexIndices", &model.faceVertexIndices, error))
        return std::nullopt;

    size_t faceVertices = 0;
    // The counts must add up to the number of indices: faces of 3 and 4 corners need exactly 7.
    for (int n : model.faceVertexCounts) {
        if (n < 3) {
            *error = QStringLiteral("a face with fewer than three vertices");
            return std::nullopt;
        }
        faceVertices += size_t(n);
    }
    if (faceVertices != model.faceVertexIndices.size()) {
        *error = QStringLiteral("faceVertexCounts and faceVertexIndices disagree");
        return std::nullopt;
    }
    // After this, code that uses the model can index the points by face corner without testing
    // again.
    for (int i : model.faceVertexIndices)
        if (i < 0 || size_t(i) >= model.points.size()) {
            *error = QStringLiteral("a face vertex index outside the points");
            return std::nullopt;
        }
    if (!model.normals.empty() && model.normals.size() != model.points.size()) {
        *error = QStringLiteral("normals do not match the points");
        return std::nullopt;
    }
    // Anything other than "vertex", a missing token included, is read as one coordinate per face
    // corner, and the size test below then decides.
    model.stPerPoint = interpolationOf(text, "primvars:st") == "vertex";
    if (model.st.size() != (model.stPerPoint ? model.points.size() : faceVertices)) {
        *error = QStringLiteral("primvars:st does not match its interpolation");
        return std::nullopt;
    }
    model.doubleSided = text.contains("uniform bool doubleSided = 1") || text.contains("uniform bool doubleSided = true");
    // Tests only that these texts occur somewhere in the layer; how the nodes are connected is not
    // examined.
    if (!text.contains("uniform token subdivisionScheme = \"none\"") || !text.contains("\"UsdPreviewSurface\"")
        || !text.contains("\"UsdUVTexture\"") || !text.contains("\"UsdPrimvarReader_float2\"")) {
        *error = QStringLiteral("the layer lacks the plain mesh or its textured material");
        return std::nullopt;
    }
    // If the unit is absent, the model keeps its default, whereas a unit that is present must be a
    // positive number.
    if (const auto unit = scalarText(text, "metersPerUnit")) {
        bool ok = false;
        model.metersPerUnit = unit->toDouble(&ok);
        if (!ok || model.metersPerUnit <= 0) {
            *error = QStringLiteral("malformed metersPerUnit");
            return std::nullopt;
        }
    }
    if (const auto axis = scalarText(text, "upAxis"))
        model.upAxis = QString::fromUtf8(*axis);

    const auto textureName = scalarText(text, "asset inputs:file");
    if (!textureName) {
        *error = QStringLiteral("the material has no texture file");
        return std::nullopt;
    }
    // Names are compared exactly, including case and folder, and the first match is used.
    for (const Entry &e : *entries) {
        if (e.name == QString::fromUtf8(*textureName)) {
            model.texture = QImage::fromData(bytes.mid(e.dataOffset, e.size));
            break;
        }
    }
    // A null image means either that no entry had the name or that its bytes could not be decoded.
    if (model.texture.isNull()) {
        *error = QStringLiteral("the texture %1 is missing or unreadable").arg(QString::fromUtf8(*textureName));
        return std::nullopt;
    }
    return model;
}

} // namespace Usdz
