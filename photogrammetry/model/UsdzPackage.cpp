/*
 * Builds and verifies the uncompressed zip container that carries a USD layer and its texture.
 * Packing grows two buffers side by side, one with local headers, padding and data, the other with
 * the directory records, and joins them before the end record. Checking runs the other way: it
 * starts at the end record, walks the directory and compares each record with the local header it
 * points to. Both directions share the little-endian helpers, the signatures and the checksum, so
 * a change of layout on one side needs its match on the other.
 */
#include "Usdz.h"

#include <array>

// The zip container every USDZ reader relies on: stored entries, 64-byte aligned data.
namespace Usdz {

namespace {

constexpr quint32 kLocalHeaderSignature = 0x04034b50;
constexpr quint32 kCentralHeaderSignature = 0x02014b50;
constexpr quint32 kEndSignature = 0x06054b50;
// Sizes of the fixed part of each record, before the name and extra field that may follow it.
constexpr int kLocalHeaderSize = 30;
constexpr int kCentralHeaderSize = 46;
constexpr int kEndSize = 22;
// Marks the extra field that holds only zero padding. The check steps over extra fields by their
// length and does not look at this id.
constexpr quint16 kPaddingFieldId = 0x1986;
// Years since 1980 start at bit 9, the month at bit 5 and the day at bit 0, which gives 0x0021.
constexpr quint16 kDosDate = (0 << 9) | (1 << 5) | 1; // 1980-01-01: reproducible packages

// Built on the first call and shared afterwards; the language makes the initialisation of a local
// static happen once, even with several threads.
const std::array<quint32, 256> &crcTable()
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            // One step per bit of the index, lowest bit first. Index 0 stays 0, while index 1 ends
            // as 0x77073096.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// Low byte first, as zip demands, whatever the byte order of the machine.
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

// The casts to quint8 keep a byte of 0x80 or more from being sign-extended into the upper bits.
// The caller must have made sure that both bytes lie inside the buffer.
quint16 get16(const QByteArray &b, qint64 at)
{
    return quint16(quint8(b[at])) | quint16(quint8(b[at + 1])) << 8;
}

quint32 get32(const QByteArray &b, qint64 at)
{
    return quint32(get16(b, at)) | quint32(get16(b, at + 2)) << 16;
}

} // namespace

// Starts from all ones and inverts at the end, as zip's CRC-32 does; empty data therefore gives 0,
// and the text "123456789" gives 0xCBF43926.
quint32 crc32(const char *data, qint64 size)
{
    const auto &table = crcTable();
    quint32 c = 0xFFFFFFFFu;
    for (qint64 i = 0; i < size; ++i)
        c = table[(c ^ quint8(data[i])) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Keeps the caller's order, so the layer has to come first for checkPackage to accept the result.
// Offsets and data sizes must fit 32 bits, name lengths and the file count 16 bits. An empty list
// yields a bare end record, which checkPackage refuses.
QByteArray package(const std::vector<std::pair<QString, QByteArray>> &files)
{
    QByteArray out;
    QByteArray central;
    for (const auto &[name, data] : files) {
        const QByteArray encodedName = name.toUtf8();
        const quint32 crc = crc32(data);
        // Taken before the header is appended, because the directory record must point at the
        // header's first byte.
        const quint32 headerOffset = quint32(out.size());
        qint64 unpadded = out.size() + kLocalHeaderSize + encodedName.size();
        // The outer modulo turns a full 64 into 0 when the data is aligned already. A first entry
        // with a 10-byte name would have its data at 40, so 24 bytes of padding move it to 64.
        int padding = int((kAlignment - unpadded % kAlignment) % kAlignment);
        // With a 32-byte name the data would start at 62; 2 bytes cannot hold a field header, so
        // the padding becomes 66 and the data starts at 128.
        if (padding > 0 && padding < 4) // an extra field needs its 4-byte header
            padding += kAlignment;

        put32(out, kLocalHeaderSignature);
        put16(out, 20); // version needed
        put16(out, 0);  // flags: sizes are in this header
        put16(out, 0);  // stored
        put16(out, 0);
        put16(out, kDosDate);
        put32(out, crc);
        // Compressed and uncompressed size are the same number, since the data is stored as it is.
        put32(out, quint32(data.size()));
        put32(out, quint32(data.size()));
        put16(out, quint16(encodedName.size()));
        put16(out, quint16(padding));
        out.append(encodedName);
        if (padding > 0) {
            put16(out, kPaddingFieldId);
            // The length excludes the field's own id and length: 24 bytes of padding are 4 of
            // header and 20 zeros.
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
        // The padding belongs to the local header alone, so the directory record announces no
        // extra field.
        put16(central, 0); // extra
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, 0); // external attributes
        put32(central, headerOffset);
        central.append(encodedName);
    }
    // Must be read before the directory is appended, while the buffer's size is still the
    // directory's start.
    const quint32 centralOffset = quint32(out.size());
    out.append(central);
    put32(out, kEndSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint16(files.size()));
    put16(out, quint16(files.size()));
    put32(out, quint32(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

// Stops at the first broken rule and writes its message through `error`, which must not be null.
// Range checks come before the reads that depend on them.
std::optional<std::vector<Entry>> checkPackage(const QByteArray &bytes, QString *error)
{
    const qint64 size = bytes.size();
    if (size < kEndSize || get32(bytes, size - kEndSize) != kEndSignature) {
        *error = QStringLiteral("not a zip package (no end record, or a comment after it)");
        return std::nullopt;
    }
    const qint64 end = size - kEndSize;
    const int count = get16(bytes, end + 10);
    const qint64 centralSize = get32(bytes, end + 12);
    const qint64 centralOffset = get32(bytes, end + 16);
    // The sum is taken in 64 bits and cannot wrap. The directory has to end exactly where the end
    // record begins.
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
        if (get16(bytes, h + 8) != 0) {
            *error = QStringLiteral("entry %1 is compressed; a package stores its files").arg(e.name);
            return std::nullopt;
        }
        // Flag bit 3 would move the sizes behind the data and bit 0 would mean encryption; neither
        // fits a package whose data is used in place.
        if ((flags & 0x0008) || (flags & 0x0001) || get32(bytes, h + 14) != e.crc
            || get32(bytes, h + 18) != quint32(e.size) || get32(bytes, h + 22) != quint32(e.size)
            || bytes.mid(h + kLocalHeaderSize, localName) != e.name.toUtf8()) {
            *error = QStringLiteral("local header of %1 disagrees with the directory").arg(e.name);
            return std::nullopt;
        }
        // Uses the local header's own extra length, because the directory does not list the
        // padding.
        e.dataOffset = h + kLocalHeaderSize + localName + localExtra;
        if (e.dataOffset + e.size > centralOffset) {
            *error = QStringLiteral("entry %1 runs past the directory").arg(e.name);
            return std::nullopt;
        }
        if (e.dataOffset % kAlignment != 0) {
            *error = QStringLiteral("data of %1 is not aligned to %2 bytes").arg(e.name).arg(kAlignment);
            return std::nullopt;
        }
        // Comes after the range check, which guarantees that the bytes summed here lie inside the
        // buffer.
        if (crc32(bytes.constData() + e.dataOffset, e.size) != e.crc) {
            *error = QStringLiteral("CRC mismatch in %1").arg(e.name);
            return std::nullopt;
        }
        expectedHeader = e.dataOffset + e.size;
        entries.push_back(e);
    }
    // The loop compares each header with the end of the data before it; this covers the remaining
    // gap, between the last data and the directory.
    if (expectedHeader != centralOffset) {
        *error = QStringLiteral("unlisted data before the central directory");
        return std::nullopt;
    }
    const QString first = entries.front().name.toLower();
    if (!first.endsWith(QLatin1String(".usda")) && !first.endsWith(QLatin1String(".usdc"))
        && !first.endsWith(QLatin1String(".usd"))) {
        *error = QStringLiteral("the first entry %1 is not a USD layer").arg(entries.front().name);
        return std::nullopt;
    }
    return entries;
}

} // namespace Usdz
