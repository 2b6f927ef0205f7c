/*
 * Finds the 35 mm focal length in a JPEG by walking its segments to the Exif block and following
 * the TIFF directories inside, and can write such a block or convert the value to pixels. Reads go
 * through bounds checks, and a failed one ends the search with no value. The writer produces the
 * layout the reader follows, so a non-zero value written within 16 bits can be read back.
 */
#include "PhotoMetadata.h"

#include <QFile>

#include <algorithm>
#include <cmath>

namespace PhotoMetadata {

namespace {

// Reads TIFF-ordered numbers within `data`; out-of-range reads fail.
class TiffReader {
public:
    TiffReader(const QByteArray &data, bool littleEndian) : data_(data), little_(littleEndian) {}

    std::optional<quint32> u16(qsizetype at) const
    {
        if (at < 0 || at + 2 > data_.size())
            return std::nullopt;
        const auto b = reinterpret_cast<const uchar *>(data_.constData() + at);
        return little_ ? quint32(b[0] | b[1] << 8) : quint32(b[0] << 8 | b[1]);
    }
    // Built from two 16-bit halves, the low one first in little-endian data. 08 00 00 00 there and
    // 00 00 00 08 in big-endian data both give 8.
    std::optional<quint32> u32(qsizetype at) const
    {
        const auto lo = u16(at + (little_ ? 0 : 2)), hi = u16(at + (little_ ? 2 : 0));
        if (!lo || !hi)
            return std::nullopt;
        return *hi << 16 | *lo;
    }
    // The value field of the IFD entry with `tag` in the directory at `ifd`.
    std::optional<qsizetype> entry(qsizetype ifd, quint32 tag) const
    {
        const auto count = u16(ifd);
        if (!count)
            return std::nullopt;
        // A directory is a 2-byte count followed by 12-byte entries. The cap bounds the work a
        // corrupt count can cause.
        for (quint32 i = 0; i < *count && i < 512; ++i) {
            const qsizetype at = ifd + 2 + qsizetype(i) * 12;
            const auto t = u16(at);
            if (!t)
                return std::nullopt;
            // Gives the position rather than the value, as the width to read depends on the tag.
            // In a directory at 8, the second entry starts at 22 and its value at 30.
            if (*t == tag)
                return at + 8;
        }
        return std::nullopt;
    }

private:
    // Refers to the caller's bytes, which must outlive the reader.
    const QByteArray &data_;
    bool little_;
};

std::optional<double> fromTiff(const QByteArray &tiff)
{
    if (tiff.size() < 8 || !(tiff.startsWith("II") || tiff.startsWith("MM")))
        return std::nullopt;
    const TiffReader r(tiff, tiff.startsWith("II"));
    // Offsets count from the start of the TIFF header, so `tiff` must begin exactly there.
    const auto ifd0 = r.u32(4);
    if (!ifd0)
        return std::nullopt;
    const auto exifPointer = r.entry(qsizetype(*ifd0), 0x8769);
    if (!exifPointer)
        return std::nullopt;
    const auto exifIfd = r.u32(*exifPointer);
    if (!exifIfd)
        return std::nullopt;
    const auto focal = r.entry(qsizetype(*exifIfd), 0xA405); // FocalLengthIn35mmFilm, SHORT
    if (!focal)
        return std::nullopt;
    // A SHORT sits in the first two bytes of the 4-byte value field in either byte order.
    const auto value = r.u16(*focal);
    if (!value || *value == 0)
        return std::nullopt;
    return double(*value);
}

} // namespace

std::optional<double> focalLength35mm(const QByteArray &jpeg)
{
    if (jpeg.size() < 4 || uchar(jpeg[0]) != 0xFF || uchar(jpeg[1]) != 0xD8)
        return std::nullopt;
    qsizetype at = 2;
    // Segments up to the start of the image data.
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        const uchar marker = uchar(jpeg[at + 1]);
        if (marker == 0xDA || marker == 0xD9)
            break;
        // Segment lengths are big-endian and count their own two bytes but not the marker. A
        // segment at 2 with length 16 puts the next at 20.
        const qsizetype length = qsizetype(uchar(jpeg[at + 2])) << 8 | uchar(jpeg[at + 3]);
        if (length < 2 || at + 2 + length > jpeg.size())
            break;
        const QByteArray body = jpeg.mid(at + 4, length - 2);
        // Other metadata can use the same marker, so the prefix decides. Its size is given because
        // it contains zero bytes.
        if (marker == 0xE1 && body.startsWith(QByteArray("Exif\0\0", 6)))
            return fromTiff(body.mid(6));
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<double> focalLength35mm(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A segment cut off by this limit fails the length check and ends the search.
    return focalLength35mm(file.read(256 * 1024));
}

QByteArray withFocalLength35mm(const QByteArray &jpeg, int focal35mm)
{
    // Little-endian TIFF: IFD0 with the Exif pointer, the Exif IFD with FocalLengthIn35mmFilm.
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    auto u16 = [&](quint16 v) { tiff.append(char(v & 0xFF)).append(char(v >> 8)); };
    auto u32 = [&](quint32 v) {
        u16(quint16(v & 0xFFFF));
        u16(quint16(v >> 16));
    };
    auto entry = [&](quint16 tag, quint16 type, quint32 value) {
        u16(tag);
        u16(type);
        u32(1);
        u32(value);
    };
    u16(1);
    entry(0x8769, 4, 26); // the Exif IFD follows this one: 8 + 2 + 12 + 4
    u32(0);
    u16(1);
    // Written low byte first, the number lands in the first two bytes of the field, where a SHORT
    // belongs.
    entry(0xA405, 3, quint16(std::clamp(focal35mm, 0, 65535)));
    u32(0);
    const QByteArray body = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1", 2);
    // The body is 6 + 44 = 50 bytes, so the stored length is 52, high byte first.
    segment.append(char((body.size() + 2) >> 8)).append(char((body.size() + 2) & 0xFF)).append(body);
    QByteArray out = jpeg;
    // Goes right after the two-byte start marker, which `jpeg` must have, and so comes before any
    // Exif block already there.
    out.insert(2, segment);
    return out;
}

double focalPixels(double focal35mm, int width, int height)
{
    // The diagonal makes the result the same for portrait and landscape: 26 mm at 4000 x 3000
    // gives 26 / 43.27 * 5000, about 3004 pixels.
    return focal35mm / 43.27 * std::hypot(double(width), double(height));
}

} // namespace PhotoMetadata
