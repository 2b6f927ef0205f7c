/*
 * Turns the Exif bytes of a photo into camera facts, and writes such bytes back. Reading narrows
 * step by step: a file yields a head or a HEIC block, the JPEG walk finds the TIFF block, and a
 * bounds-checked reader looks up tags in its first directory and then in the Exif directory that
 * one points to. Whatever is missing or malformed leaves its field at the default instead of
 * failing the whole read. Writing goes the other way, from the struct through a two-directory TIFF
 * to a JPEG segment. The focal length conversions at the end are plain arithmetic on the image
 * diagonal.
 */
#include "PhotoMetadata.h"

#include "HeicImage.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <map>

namespace PhotoMetadata {

namespace {

enum Tag : quint16 {
    Make = 0x010F,
    Model = 0x0110,
    Orientation = 0x0112,
    ExifPointer = 0x8769,
    FocalLength = 0x920A,
    PixelXDimension = 0xA002,
    PixelYDimension = 0xA003,
    FocalPlaneXResolution = 0xA20E,
    FocalPlaneResolutionUnit = 0xA210,
    FocalLengthIn35mmFilm = 0xA405,
    LensModel = 0xA434,
};

// Reads TIFF-ordered numbers within `data`; out-of-range reads fail.
class TiffReader {
public:
    // Keeps a reference to `data`, so the array must outlive the reader.
    TiffReader(const QByteArray &data, bool littleEndian) : data_(data), little_(littleEndian) {}

    std::optional<quint32> u16(qsizetype at) const
    {
        // The base for all other reads: offsets taken from the file need no check of their own as
        // long as the bytes are fetched through here.
        if (at < 0 || at + 2 > data_.size())
            return std::nullopt;
        const auto b = reinterpret_cast<const uchar *>(data_.constData() + at);
        return little_ ? quint32(b[0] | b[1] << 8) : quint32(b[0] << 8 | b[1]);
    }
    std::optional<quint32> u32(qsizetype at) const
    {
        // Built from two 16-bit halves whose places swap with the byte order: the big-endian bytes
        // 00 00 00 08 give hi 0 from `at` and lo 8 from `at + 2`.
        const auto lo = u16(at + (little_ ? 0 : 2)), hi = u16(at + (little_ ? 2 : 0));
        if (!lo || !hi)
            return std::nullopt;
        return *hi << 16 | *lo;
    }
    // The IFD entry with `tag` in the directory at `ifd`.
    std::optional<qsizetype> entry(qsizetype ifd, quint32 tag) const
    {
        const auto count = u16(ifd);
        if (!count)
            return std::nullopt;
        // A directory is a 16-bit count followed by 12-byte entries, so entry 2 starts at ifd +
        // 26. The cap of 512 bounds the search whatever count the file claims; with duplicate tags
        // the first one wins.
        for (quint32 i = 0; i < *count && i < 512; ++i) {
            const qsizetype at = ifd + 2 + qsizetype(i) * 12;
            const auto t = u16(at);
            if (!t)
                return std::nullopt;
            if (*t == tag)
                return at;
        }
        return std::nullopt;
    }
    // Where the entry's values lie: in the entry when they fit in four bytes.
    std::optional<qsizetype> values(qsizetype entry, int unitSize) const
    {
        // An entry holds the tag at 0, the type at 2, the count at 4 and the value or its offset
        // at 8. One SHORT takes 2 bytes and is read at entry + 8, while a RATIONAL takes 8 and is
        // followed through the offset.
        const auto count = u32(entry + 4);
        if (!count || *count == 0 || *count > quint32(data_.size()))
            return std::nullopt;
        if (qsizetype(*count) * unitSize <= 4)
            return entry + 8;
        const auto offset = u32(entry + 8);
        // The whole run of values must lie within the data, not just its start.
        if (!offset || qsizetype(*offset) + qsizetype(*count) * unitSize > data_.size())
            return std::nullopt;
        return qsizetype(*offset);
    }
    // The first value of a SHORT, LONG or RATIONAL entry.
    std::optional<double> number(qsizetype ifd, quint32 tag) const
    {
        const auto at = entry(ifd, tag);
        if (!at)
            return std::nullopt;
        // Types 3, 4 and 5 are SHORT, LONG and RATIONAL; an entry of another type counts as
        // absent.
        const auto type = u16(*at + 2);
        if (type == 3u) {
            const auto v = values(*at, 2);
            return v ? std::optional<double>(u16(*v).value_or(0)) : std::nullopt;
        }
        if (type == 4u) {
            const auto v = values(*at, 4);
            return v ? std::optional<double>(u32(*v).value_or(0)) : std::nullopt;
        }
        if (type == 5u) {
            const auto v = values(*at, 8);
            if (!v)
                return std::nullopt;
            const auto num = u32(*v), den = u32(*v + 4);
            // A zero denominator gives no value, so callers never receive an infinity from here.
            if (!num || !den || *den == 0)
                return std::nullopt;
            return double(*num) / double(*den);
        }
        return std::nullopt;
    }
    QString text(qsizetype ifd, quint32 tag) const
    {
        const auto at = entry(ifd, tag);
        if (!at || u16(*at + 2) != 2u)
            return {};
        const auto v = values(*at, 1);
        const auto count = u32(*at + 4);
        if (!v || !count)
            return {};
        // Reads at most 256 bytes of a name, however long the entry says it is, then cuts at the
        // first NUL, since the stored count includes the terminator and may include padding.
        QByteArray bytes = data_.mid(*v, qsizetype(std::min<quint32>(*count, 256)));
        if (const qsizetype nul = bytes.indexOf('\0'); nul >= 0)
            bytes.truncate(nul);
        return QString::fromUtf8(bytes).trimmed();
    }

private:
    const QByteArray &data_;
    bool little_;
};

// Drops zero as well as non-finite values, because a focal length or resolution of 0 in Exif
// carries no measurement and would spoil the divisions and scales built on it.
std::optional<double> positive(std::optional<double> v)
{
    return v && std::isfinite(*v) && *v > 0 ? v : std::nullopt;
}

// Writes a little-endian TIFF of two directories: IFD0 and the Exif IFD.
class TiffWriter {
public:
    struct Value {
        quint16 type = 3;
        QByteArray bytes; // little-endian
        quint32 count = 1;
    };
    static Value shortValue(quint16 v) { return {3, le16(v), 1}; }
    static Value longValue(quint32 v) { return {4, le32(v), 1}; }
    // Stores thousandths: 4.25 becomes 4250/1000, and finer digits are rounded away. The clamp
    // keeps the numerator at 4.0e9 or less, which fits in 32 bits, and turns negatives into 0.
    static Value rational(double v)
    {
        const quint32 den = 1000;
        return {5, le32(quint32(std::lround(std::clamp(v, 0.0, 4.0e6) * den))) + le32(den), 1};
    }
    static Value ascii(const QString &s)
    {
        QByteArray b = s.toUtf8();
        b.append('\0');
        return {2, b, quint32(b.size())};
    }

    // Offsets have to be known before anything is written, so the sizes are worked out first. A
    // directory takes 2 bytes of count, 12 per entry and 4 for the link to the next; the extra
    // entry in IFD0 is the Exif pointer, which `ifd0` must not already contain. With two entries
    // in `ifd0` and one in `exif`, IFD0 takes 2 + 36 + 4 = 42 bytes, the Exif IFD starts at 50 and
    // the data at 68.
    QByteArray write(const std::map<quint16, Value> &ifd0, const std::map<quint16, Value> &exif) const
    {
        // IFD0 at 8, the Exif IFD right after it, the out-of-line data after both.
        const quint32 ifd0Size = 2 + 12 * quint32(ifd0.size() + 1) + 4;
        const quint32 exifAt = 8 + ifd0Size;
        quint32 dataAt = exifAt + 2 + 12 * quint32(exif.size()) + 4;
        // The explicit length keeps the NUL bytes of the header, which a plain C string would end
        // at.
        QByteArray tiff("II*\0\x08\0\0\0", 8), data;
        auto directory = [&](std::map<quint16, Value> entries) {
            tiff += le16(quint16(entries.size()));
            // The map iterates in ascending tag order, as TIFF requires of a directory.
            for (const auto &[tag, value] : entries) {
                tiff += le16(tag) + le16(value.type) + le32(value.count);
                if (value.bytes.size() <= 4) {
                    // Short values sit in the entry itself, padded to four bytes, matching the
                    // rule by which `TiffReader::values` finds them.
                    tiff += value.bytes + QByteArray(4 - value.bytes.size(), '\0');
                } else {
                    tiff += le32(dataAt + quint32(data.size()));
                    data += value.bytes;
                    // Pads to an even length so that the next value starts on a word boundary, as
                    // TIFF asks; `dataAt` is even already.
                    if (data.size() % 2)
                        data += '\0';
                }
            }
            // A zero link ends the chain; the Exif IFD is reached through its pointer entry
            // instead.
            tiff += le32(0);
        };
        std::map<quint16, Value> first = ifd0;
        first[ExifPointer] = longValue(exifAt);
        directory(first);
        directory(exif);
        return tiff + data;
    }

private:
    static QByteArray le16(quint16 v) { return QByteArray(1, char(v & 0xFF)) + char(v >> 8); }
    static QByteArray le32(quint32 v) { return le16(quint16(v & 0xFFFF)) + le16(quint16(v >> 16)); }
};

} // namespace

// Fixed decimals make equal focal lengths give equal text, and a missing one counts as 0, so a key
// may end in "|4.25|0.0". Photos without any camera data all share one key.
QString Exif::cameraKey() const
{
    return make + QLatin1Char('|') + model + QLatin1Char('|') + lens + QLatin1Char('|')
        + QString::number(focalMillimetres.value_or(0), 'f', 2) + QLatin1Char('|') + QString::number(focal35mm.value_or(0), 'f', 1);
}

std::optional<double> Exif::focalPixels(int width, int height) const
{
    if (width <= 0 || height <= 0)
        return std::nullopt;
    if (focalMillimetres && pixelsPerMillimetre && pixelSize.isValid() && !pixelSize.isEmpty()) {
        // The pitch refers to the stored image; ours may be turned and scaled.
        const double scale = double(std::max(width, height)) / double(std::max(pixelSize.width(), pixelSize.height()));
        return *focalMillimetres * *pixelsPerMillimetre * scale;
    }
    if (focal35mm)
        return PhotoMetadata::focalPixels(*focal35mm, width, height);
    return std::nullopt;
}

Exif fromTiff(const QByteArray &tiff)
{
    Exif exif;
    if (tiff.size() < 8 || !(tiff.startsWith("II") || tiff.startsWith("MM")))
        return exif;
    // The first two bytes state the byte order, "II" for little-endian and "MM" for big-endian;
    // the offset of IFD0 follows at byte 4 in that order.
    const TiffReader r(tiff, tiff.startsWith("II"));
    const auto ifd0 = r.u32(4);
    if (!ifd0)
        return exif;
    exif.make = r.text(*ifd0, Make);
    exif.model = r.text(*ifd0, Model);
    const int orientation = int(r.number(*ifd0, Orientation).value_or(1));
    exif.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    const auto pointer = r.number(*ifd0, ExifPointer);
    // Without an Exif directory the names and orientation found so far are still returned.
    if (!pointer)
        return exif;
    const qsizetype ifd = qsizetype(*pointer);
    exif.lens = r.text(ifd, LensModel);
    exif.focal35mm = positive(r.number(ifd, FocalLengthIn35mmFilm));
    exif.focalMillimetres = positive(r.number(ifd, FocalLength));
    const auto resolution = positive(r.number(ifd, FocalPlaneXResolution));
    // Inches are the Exif default when the unit is absent. A resolution of 12700 per inch becomes
    // 12700 / 25.4 = 500 pixels per millimetre; a unit not in the table leaves the pitch unset.
    const int unit = int(r.number(ifd, FocalPlaneResolutionUnit).value_or(2));
    const std::map<int, double> millimetresPerUnit{{2, 25.4}, {3, 10.0}, {4, 1.0}, {5, 0.001}};
    if (resolution && millimetresPerUnit.count(unit))
        exif.pixelsPerMillimetre = *resolution / millimetresPerUnit.at(unit);
    const auto w = positive(r.number(ifd, PixelXDimension)), h = positive(r.number(ifd, PixelYDimension));
    // The size is taken only when both sides are usable, and the limit keeps the conversion to int
    // in range. Otherwise `pixelSize` stays invalid and `focalPixels` falls back to the 35 mm
    // value.
    if (w && h && *w < 1e6 && *h < 1e6)
        exif.pixelSize = QSize(int(*w), int(*h));
    return exif;
}

Exif fromJpeg(const QByteArray &jpeg)
{
    if (jpeg.size() < 4 || uchar(jpeg[0]) != 0xFF || uchar(jpeg[1]) != 0xD8)
        return {};
    qsizetype at = 2;
    // Segments up to the start of the image data.
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        const uchar marker = uchar(jpeg[at + 1]);
        // Start of scan or end of image: metadata segments come before these, and what follows a
        // scan header is compressed data.
        if (marker == 0xDA || marker == 0xD9)
            break;
        // The length is big-endian and counts its own two bytes but not the marker. A length of 16
        // means 14 bytes of body at `at + 4` and the next segment at `at + 18`.
        const qsizetype length = qsizetype(uchar(jpeg[at + 2])) << 8 | uchar(jpeg[at + 3]);
        if (length < 2 || at + 2 + length > jpeg.size())
            break;
        const QByteArray body = jpeg.mid(at + 4, length - 2);
        // APP1 is also used for other metadata such as XMP, so the signature decides; the first
        // Exif segment ends the search.
        if (marker == 0xE1 && body.startsWith(QByteArray("Exif\0\0", 6)))
            return fromTiff(body.mid(6));
        at += 2 + length;
    }
    return {};
}

Exif read(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    // The suffix, not the content, chooses the route. A HEIC yields its TIFF block directly, while
    // everything else is tried as a JPEG and comes back empty if it does not start like one.
    if (suffix == QLatin1String("heic") || suffix == QLatin1String("heif"))
        return fromTiff(HeicImage::exif(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A segment can hold no more than 64 KB, so the head normally covers the metadata; one cut off
    // at its end is treated as absent.
    return fromJpeg(file.read(256 * 1024));
}

std::optional<double> focalLength35mm(const QByteArray &jpeg)
{
    return fromJpeg(jpeg).focal35mm;
}

std::optional<double> focalLength35mm(const QString &path)
{
    return read(path).focal35mm;
}

QByteArray tiffBlock(const Exif &exif)
{
    using W = TiffWriter;
    std::map<quint16, W::Value> ifd0, sub;
    if (!exif.make.isEmpty())
        ifd0[Make] = W::ascii(exif.make);
    if (!exif.model.isEmpty())
        ifd0[Model] = W::ascii(exif.model);
    // Upright is what `fromTiff` assumes when the tag is missing, so it is not written.
    if (exif.orientation != 1)
        ifd0[Orientation] = W::shortValue(quint16(exif.orientation));
    if (exif.focalMillimetres)
        sub[FocalLength] = W::rational(*exif.focalMillimetres);
    if (exif.pixelSize.isValid()) {
        sub[PixelXDimension] = W::longValue(quint32(exif.pixelSize.width()));
        sub[PixelYDimension] = W::longValue(quint32(exif.pixelSize.height()));
    }
    if (exif.pixelsPerMillimetre) {
        sub[FocalPlaneXResolution] = W::rational(*exif.pixelsPerMillimetre);
        // Unit 4 is millimetres, so the reader divides by 1.0 and gets the same pitch back.
        sub[FocalPlaneResolutionUnit] = W::shortValue(4);
    }
    if (exif.focal35mm)
        sub[FocalLengthIn35mmFilm] = W::shortValue(quint16(std::clamp(std::lround(*exif.focal35mm), 0L, 65535L)));
    if (!exif.lens.isEmpty())
        sub[LensModel] = W::ascii(exif.lens);
    return TiffWriter().write(ifd0, sub);
}

// Inserts right after the two-byte start marker, so `jpeg` must begin with one, and ahead of any
// Exif already there, so `fromJpeg` finds the new block first. The length field has 16 bits and
// includes itself, which limits `tiff` to 65527 bytes; a block of 100 gives a body of 106 and a
// length of 108.
QByteArray withExif(const QByteArray &jpeg, const QByteArray &tiff)
{
    const QByteArray body = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1", 2);
    segment.append(char((body.size() + 2) >> 8)).append(char((body.size() + 2) & 0xFF)).append(body);
    QByteArray out = jpeg;
    out.insert(2, segment);
    return out;
}

// A focal length of 0 is written as 0 and reads back as none.
QByteArray withFocalLength35mm(const QByteArray &jpeg, int focal35mm)
{
    Exif exif;
    exif.focal35mm = double(focal35mm);
    return withExif(jpeg, tiffBlock(exif));
}

namespace {
constexpr double kFilmDiagonalMillimetres = 43.27;
}

// At 26 mm a 4000 x 3000 image has a diagonal of 5000 pixels, giving 26 / 43.27 * 5000, about
// 3004. Swapping width and height changes nothing.
double focalPixels(double focal35mm, int width, int height)
{
    return focal35mm / kFilmDiagonalMillimetres * std::hypot(double(width), double(height));
}

// The image must have a non-zero size, since its diagonal is the divisor.
double focal35mm(double focalPixels, int width, int height)
{
    return focalPixels * kFilmDiagonalMillimetres / std::hypot(double(width), double(height));
}

} // namespace PhotoMetadata
