/*
 * Decodes and encodes HEIF files through libheif, exchanging pixels with QImage as 8-bit
 * interleaved RGB. read() goes from the file's bytes through context, primary image handle and
 * decoded image to a QImage with its own copy of the pixels. write() goes the other way and
 * creates the file only after encoding has succeeded. The libheif objects sit in unique_ptrs with
 * matching release calls, so an early return frees whatever was obtained so far. Failures set the
 * error text, so that pointer must not be null.
 */
#include "HeifImage.h"

#include <QFile>
#include <QFileInfo>

#include <libheif/heif.h>

#include <cstring>
#include <memory>

namespace HeifImage {

namespace {

// Each kind of libheif object has its own release function. A unique_ptr does not call its deleter
// on null, so a call that fails and leaves its pointer null needs no special handling.
struct ContextDeleter { void operator()(heif_context *c) const { heif_context_free(c); } };
struct HandleDeleter { void operator()(heif_image_handle *h) const { heif_image_handle_release(h); } };
struct ImageDeleter { void operator()(heif_image *i) const { heif_image_release(i); } };
struct EncoderDeleter { void operator()(heif_encoder *e) const { heif_encoder_release(e); } };

QString describe(const heif_error &err)
{
    return QString::fromUtf8(err.message ? err.message : "unknown error");
}

} // namespace

QImage read(const QString &path, QString *error)
{
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the image %1").arg(name);
        return {};
    }
    const QByteArray bytes = file.readAll();
    std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    // The context refers to the buffer instead of copying it, so the bytes must outlive the
    // context. They do because they are declared first and therefore destroyed last.
    heif_error err = heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()), nullptr);
    if (err.code != heif_error_Ok) {
        *error = QStringLiteral("unreadable image %1: %2").arg(name, describe(err));
        return {};
    }
    heif_image_handle *rawHandle = nullptr;
    err = heif_context_get_primary_image_handle(context.get(), &rawHandle);
    // Ownership is taken before the error check, so that each way out releases the handle.
    std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);
    if (err.code != heif_error_Ok) {
        *error = QStringLiteral("unreadable image %1: %2").arg(name, describe(err));
        return {};
    }
    heif_image *rawImage = nullptr;
    // Asking for interleaved RGB makes libheif convert from the colour format stored in the file,
    // which gives the three bytes per pixel that the copy below counts on.
    err = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
    std::unique_ptr<heif_image, ImageDeleter> image(rawImage);
    if (err.code != heif_error_Ok) {
        *error = QStringLiteral("unreadable image %1: %2").arg(name, describe(err));
        return {};
    }
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t *data = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!data || width <= 0 || height <= 0) {
        *error = QStringLiteral("unreadable image %1").arg(name);
        return {};
    }
    QImage result(width, height, QImage::Format_RGB888);
    // Copied row by row because the padding can differ: QImage aligns rows to 4 bytes, so 101
    // pixels are 303 bytes of data in a row of 304, while libheif reports its own stride.
    for (int y = 0; y < height; ++y)
        std::memcpy(result.scanLine(y), data + size_t(y) * size_t(stride), size_t(width) * 3);
    return result;
}

bool write(const QImage &source, const QString &path, int quality, QString *error)
{
    // Brings the source to three bytes per pixel, as the row copy below assumes; an alpha channel
    // is dropped.
    const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
    std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    heif_encoder *rawEncoder = nullptr;
    heif_error err = heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder);
    std::unique_ptr<heif_encoder, EncoderDeleter> encoder(rawEncoder);
    if (err.code != heif_error_Ok) {
        *error = QStringLiteral("no HEVC encoder: %1").arg(describe(err));
        return false;
    }
    // libheif takes a quality from 0 to 100, where higher keeps more detail.
    heif_encoder_set_lossy_quality(encoder.get(), quality);
    heif_image *rawImage = nullptr;
    err = heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawImage);
    std::unique_ptr<heif_image, ImageDeleter> image(rawImage);
    if (err.code != heif_error_Ok) {
        *error = describe(err);
        return false;
    }
    // Creating the image allocates no pixels. The plane has to be added, here with 8 bits per
    // channel, before it can be fetched and filled.
    err = heif_image_add_plane(image.get(), heif_channel_interleaved, rgb.width(), rgb.height(), 8);
    if (err.code != heif_error_Ok) {
        *error = describe(err);
        return false;
    }
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(plane + size_t(y) * size_t(stride), rgb.constScanLine(y), size_t(rgb.width()) * 3);
    // Encoding adds the result to the context, which is what gets written below, so no handle to
    // the encoded image is requested.
    err = heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, nullptr);
    if (err.code != heif_error_Ok) {
        *error = QStringLiteral("cannot encode %1: %2").arg(QFileInfo(path).fileName(), describe(err));
        return false;
    }
    // libheif takes the path as a char pointer; the temporary byte array behind it lasts until the
    // call has returned.
    err = heif_context_write_to_file(context.get(), QFile::encodeName(path).constData());
    if (err.code != heif_error_Ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(QFileInfo(path).fileName(), describe(err));
        return false;
    }
    return true;
}

} // namespace HeifImage
