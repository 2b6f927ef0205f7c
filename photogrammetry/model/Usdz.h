#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVector2D>
#include <QVector3D>

#include <optional>
#include <utility>
#include <vector>

// The USDZ subset the reconstruction engine writes and the preview reads back: one
// textured mesh with a UsdPreviewSurface material, in a text layer (.usda) packaged
// with its texture (JPEG or PNG, whichever is smaller).
//
// Package rules (what every USDZ reader relies on): an uncompressed zip (stored entries,
// correct CRC-32, sizes in the local headers), the layer as the first entry, and the
// data of every entry starting at a multiple of 64 bytes (padded with the local header's
// extra field).
namespace Usdz {

struct Model {
    std::vector<QVector3D> points;
    std::vector<QVector3D> normals;      // one per point
    std::vector<int> faceVertexCounts;
    std::vector<int> faceVertexIndices;
    // Texture coordinates, origin bottom left: one per point when `stPerPoint` (shared
    // inside a chart, points split along its seams), else one per face vertex.
    std::vector<QVector2D> st;
    bool stPerPoint = false;
    std::vector<QVector3D> displayColor; // one per point, or a single constant colour
    QImage texture;                      // diffuse colour, read through `st`
    bool doubleSided = false;            // open surfaces show their inside
    double metersPerUnit = 1.0;
    QString upAxis = QStringLiteral("Y");

    int triangleCount() const;
    // The texture coordinate of face vertex `i` (an index into faceVertexIndices).
    QVector2D faceVertexUv(size_t i) const { return stPerPoint ? st[size_t(faceVertexIndices[i])] : st[i]; }
};

// The model's normals, each of unit length, as written to a file: a normal without length
// (a point only on faces without area) or not finite takes the area-weighted normal of the
// faces around its point, else the mean of its neighbours' normals, else the up axis.
// Renderers shade zero normals as NaN and glTF forbids them. Empty when the model has no
// normal per point.
std::vector<QVector3D> unitNormals(const Model &model);

// The texture as stored in a package: JPEG where it is smaller than PNG (photographic
// atlases), PNG otherwise.
struct EncodedTexture {
    QByteArray bytes;   // empty when the image cannot be encoded
    QString extension;  // "jpg" or "png"
    QString mimeType;
};
// `jpegQuality` below the default trades the atlas's finest detail for a smaller file.
EncodedTexture encodeTexture(const QImage &image, int jpegQuality = 92);

struct Entry {
    QString name;
    qint64 headerOffset = 0;
    qint64 dataOffset = 0;
    qint64 size = 0;
    quint32 crc = 0;
};

constexpr int kAlignment = 64;

quint32 crc32(const char *data, qint64 size);
inline quint32 crc32(const QByteArray &bytes) { return crc32(bytes.constData(), bytes.size()); }

// The zip container with the files in the given order.
QByteArray package(const std::vector<std::pair<QString, QByteArray>> &files);

// Checks the package rules; the entries in order, or none with `error` set.
std::optional<std::vector<Entry>> checkPackage(const QByteArray &bytes, QString *error);

// The text layer for `model`, its texture referenced as `textureName` inside the package.
QByteArray layer(const Model &model, const QString &textureName);

// Writes the package atomically (nothing at `path` on failure); false with `error` set.
// With `maxBytes`, a package over it has its texture encoded again at lower JPEG qualities
// until it fits (down to a floor past which the atlas visibly blocks; the smallest is kept).
bool write(const QString &path, const Model &model, QString *error, qint64 maxBytes = 0);

// Reads what `write` writes; none with `error` set when a rule or the layer is broken.
std::optional<Model> read(const QString &path, QString *error);
std::optional<Model> readBytes(const QByteArray &bytes, QString *error);

} // namespace Usdz
