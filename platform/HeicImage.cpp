/*
 * Writes and reads HEIC files through libheif, turning a QImage into an encoded file and back, and
 * pulling out the Exif block on its own. Writing copies pixels into a libheif image, encodes it
 * into a context, attaches the Exif to the encoded handle and then streams the context to disk;
 * reading runs from context to primary handle to decoded plane. Each call creates its own context
 * and shares no state with other calls. Raw pointers that libheif hands out go into unique_ptr as
 * soon as the call has succeeded, so early returns release them.
 */
#include "HeicImage.h"

#include <QFile>
#include <QSaveFile>

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// libheif has a separate release function for each kind of object, hence one deleter per type. A
// unique_ptr skips its deleter when it holds null.
struct ContextDeleter { void operator()(heif_context *c) const { heif_context_free(c); } };
struct ImageDeleter { void operator()(heif_image *i) const { heif_image_release(i); } };
struct EncoderDeleter { void operator()(heif_encoder *e) const { heif_encoder_release(e); } };
struct HandleDeleter { void operator()(heif_image_handle *h) const { heif_image_handle_release(h); } };

// Returns true on failure so that callers can leave at once. The text joins the caller's context
// and libheif's message, as in "no HEVC encoder: ..."; `error` is dereferenced without a check, so
// callers must pass a real pointer.
bool failed(const heif_error &e, const QString &what, QString *error)
{
    if (e.code == heif_error_Ok)
        return false;
    *error = QStringLiteral("%1: %2").arg(what, QString::fromUtf8(e.message));
    return true;
}

// Callback through which libheif delivers the encoded bytes; `userdata` is the QSaveFile passed to
// heif_context_write. A short write counts as an error, which makes the whole write fail before
// the commit.
heif_error writeToSaveFile(heif_context *, const void *data, size_t size, void *userdata)
{
    auto *file = static_cast<QSaveFile *>(userdata);
    if (file->write(static_cast<const char *>(data), qint64(size)) != qint64(size))
        return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "write failed"};
    return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

} // namespace

bool HeicImage::write(const QImage &source, const QString &path, int quality, QString *error, const QByteArray &exif)
{
    // Three bytes per pixel in R, G, B order, matching the interleaved RGB chroma and the 8 bits
    // declared for the plane below. An alpha channel in the source is dropped.
    const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
    std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    heif_image *rawImage = nullptr;
    if (failed(heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawImage),
               QStringLiteral("cannot create the image"), error))
        return false;
    std::unique_ptr<heif_image, ImageDeleter> image(rawImage);
    if (failed(heif_image_add_plane(image.get(), heif_channel_interleaved, rgb.width(), rgb.height(), 8),
               QStringLiteral("cannot create the image"), error))
        return false;
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    // Rows are copied one at a time because the two buffers may pad them differently. At a width
    // of 101 a row holds 303 bytes of pixels, QImage pads it to 304, and libheif reports its own
    // distance between rows in `stride`.
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(plane + size_t(y) * size_t(stride), rgb.constScanLine(y), size_t(rgb.width()) * 3);

    heif_encoder *rawEncoder = nullptr;
    if (failed(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder),
               QStringLiteral("no HEVC encoder"), error))
        return false;
    std::unique_ptr<heif_encoder, EncoderDeleter> encoder(rawEncoder);
    heif_encoder_set_lossy_quality(encoder.get(), quality);
    // x265's default preset costs ~0.6 s of CPU per shot; ultrafast ~0.1 s. Its own thread
    // pool only adds threads to the writers we already run. Other encoders ignore both.
    heif_encoder_set_parameter(encoder.get(), "preset", "ultrafast");
    heif_encoder_set_parameter(encoder.get(), "x265:pools", "none");
    heif_image_handle *rawHandle = nullptr;
    if (failed(heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, &rawHandle),
               QStringLiteral("cannot encode %1").arg(path), error))
        return false;
    std::unique_ptr<heif_image_handle, HandleDeleter> written(rawHandle);
    // The Exif block is attached to the encoded image's handle, so this has to come after encoding
    // and before the context is written out.
    if (!exif.isEmpty()
        && failed(heif_context_add_exif_metadata(context.get(), written.get(), exif.constData(), int(exif.size())),
                  QStringLiteral("cannot add the Exif block to %1").arg(path), error))
        return false;

    // QSaveFile collects the data in a temporary file and replaces `path` only on commit. The
    // early returns before that leave an existing file at `path` as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    heif_writer writer{1, &writeToSaveFile};
    if (failed(heif_context_write(context.get(), &writer, &file), QStringLiteral("cannot write %1").arg(path), error))
        return false;
    if (!file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

QImage HeicImage::read(const QString &path, QString *error, int maxSide, QSize *shownSize)
{
    std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    if (failed(heif_context_read_from_file(context.get(), QFile::encodeName(path).constData(), nullptr),
               QStringLiteral("cannot read %1").arg(path), error))
        return {};
    heif_image_handle *rawHandle = nullptr;
    if (failed(heif_context_get_primary_image_handle(context.get(), &rawHandle), QStringLiteral("no image in %1").arg(path), error))
        return {};
    std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);
    heif_image *rawImage = nullptr;
    if (failed(heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr),
               QStringLiteral("cannot decode %1").arg(path), error))
        return {};
    std::unique_ptr<heif_image, ImageDeleter> image(rawImage);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    // Set once decoding has succeeded and before scaling; on the failure paths above the caller's
    // value stays untouched.
    if (shownSize)
        *shownSize = QSize(width, height);
    // A view of the decoder's plane; copied only at the size asked for.
    const QImage decoded(plane, width, height, stride, QImage::Format_RGB888);
    // Only shrinks. With maxSide 1000, an 8000 x 6000 image becomes 1000 x 750, while an 800 x 600
    // one keeps its size.
    if (maxSide > 0 && std::max(width, height) > maxSide)
        return decoded.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    // The conversion to another format allocates new pixels, so the result stays valid after
    // `image` releases the plane that `decoded` points into.
    return decoded.convertToFormat(QImage::Format_RGB32);
}

// Reads the metadata without decoding pixels. Failures are not told apart from a file without
// Exif: both give an empty array.
QByteArray HeicImage::exif(const QString &path)
{
    std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    if (heif_context_read_from_file(context.get(), QFile::encodeName(path).constData(), nullptr).code != heif_error_Ok)
        return {};
    heif_image_handle *rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);
    heif_item_id id = 0;
    // Asks for one ID at most, so further Exif blocks in the file are ignored.
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1)
        return {};
    const size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
    // The lower bound keeps `size - 4` below from wrapping around; the upper one limits what a
    // file can make us allocate to 16 MiB.
    if (size < 4 || size > 16 * 1024 * 1024)
        return {};
    QByteArray data(qsizetype(size), Qt::Uninitialized);
    if (heif_image_handle_get_metadata(handle.get(), id, data.data()).code != heif_error_Ok)
        return {};
    // Four bytes give the offset of the TIFF header after them.
    const quint32 offset = quint32(uchar(data[0])) << 24 | quint32(uchar(data[1])) << 16 | quint32(uchar(data[2])) << 8
        | quint32(uchar(data[3]));
    // With 100 bytes of data and an offset of 6, the limit is 96, so the block starts at byte 10
    // and 90 bytes are returned. An offset of exactly 96 passes and yields an empty array.
    if (offset > quint32(size) - 4)
        return {};
    return data.mid(4 + qsizetype(offset));
}
