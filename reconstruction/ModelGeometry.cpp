/*
 * Turns a USDZ file into what Qt Quick 3D draws. Setting a source on the geometry reads the file,
 * splits its faces into triangles, and publishes one vertex buffer with its bounds, centre and
 * size, or an error text. The texture class reads the same path on its own and uploads the image
 * as RGBA bytes. Both do the work inside setSource, and setting the same path again does not
 * reread the file.
 */
#include "ModelGeometry.h"

#include "Usdz.h"

#include <QImage>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {
// One interleaved vertex, copied byte for byte into the vertex buffer. The stride and the
// attribute offsets in load() are taken from this layout, so a new field also needs its own
// addAttribute call.
struct Vertex {
    float position[3];
    float normal[3];
    float uv[2];
};
} // namespace

ModelGeometry::ModelGeometry(QQuick3DObject *parent) : QQuick3DGeometry(parent) {}

void ModelGeometry::setSource(const QString &path)
{
    if (source_ == path)
        return;
    source_ = path;
    // Directly connected handlers of this signal still see the previous mesh; loadedChanged tells
    // them when the new results are in place.
    emit sourceChanged();
    load();
}

void ModelGeometry::load()
{
    // Drops the old buffer and attributes first; otherwise the attributes added below would pile
    // up with each load, and a failed load would keep the old mesh.
    clear();
    loaded_ = false;
    triangles_ = 0;
    error_.clear();
    const std::optional<Usdz::Model> model = source_.isEmpty() ? std::nullopt : Usdz::read(source_, &error_);
    std::vector<Vertex> vertices;
    // The box starts inside out, so the first point replaces both corners.
    QVector3D low(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
    QVector3D high = -low;
    if (model) {
        const auto &points = model->points;
        // Normals are looked up by point index, so they are used only when there is one for each
        // point; otherwise every vertex gets (0, 1, 0).
        const bool hasNormals = model->normals.size() == points.size();
        const bool hasUv = !model->st.empty();
        size_t corner = 0; // index into the face-varying texture coordinates
        auto vertexAt = [&](size_t faceCorner) {
            Vertex v{};
            const int index = model->faceVertexIndices[faceCorner];
            const QVector3D p = points[size_t(index)];
            const QVector3D n = hasNormals ? model->normals[size_t(index)] : QVector3D(0, 1, 0);
            const QVector2D st = hasUv ? model->faceVertexUv(faceCorner) : QVector2D();
            v.position[0] = p.x(); v.position[1] = p.y(); v.position[2] = p.z();
            v.normal[0] = n.x(); v.normal[1] = n.y(); v.normal[2] = n.z();
            v.uv[0] = st.x(); v.uv[1] = st.y();
            return v;
        };
        for (const int count : model->faceVertexCounts) {
            // The test for at least 3 comes first, so a negative count never reaches the
            // conversion to size_t. A face that runs past the index list or names a point that
            // does not exist is left out whole.
            bool valid = count >= 3 && corner + size_t(count) <= model->faceVertexIndices.size();
            for (int k = 0; valid && k < count; ++k) {
                const int index = model->faceVertexIndices[corner + size_t(k)];
                valid = index >= 0 && size_t(index) < points.size();
            }
            if (valid) {
                // A fan of triangles over the face.
                for (int k = 1; k + 1 < count; ++k) {
                    // A face with corners 0 to 3 gives the triangles 0, 1, 2 and 0, 2, 3. Vertices
                    // are not shared between triangles, since texture coordinates belong to face
                    // corners and not to points.
                    for (const size_t c : {corner, corner + size_t(k), corner + size_t(k) + 1}) {
                        const Vertex v = vertexAt(c);
                        vertices.push_back(v);
                        const QVector3D p(v.position[0], v.position[1], v.position[2]);
                        low = QVector3D(std::min(low.x(), p.x()), std::min(low.y(), p.y()), std::min(low.z(), p.z()));
                        high = QVector3D(std::max(high.x(), p.x()), std::max(high.y(), p.y()), std::max(high.z(), p.z()));
                    }
                    ++triangles_;
                }
            }
            // Moves on for skipped faces too, so that the next face finds its own indices and
            // texture coordinates. A negative count moves nothing.
            corner += size_t(std::max(count, 0));
        }
    }
    if (!vertices.empty()) {
        QByteArray data(reinterpret_cast<const char *>(vertices.data()), qsizetype(vertices.size() * sizeof(Vertex)));
        setVertexData(data);
        setStride(sizeof(Vertex));
        setPrimitiveType(QQuick3DGeometry::PrimitiveType::Triangles);
        addAttribute(QQuick3DGeometry::Attribute::PositionSemantic, offsetof(Vertex, position), QQuick3DGeometry::Attribute::F32Type);
        addAttribute(QQuick3DGeometry::Attribute::NormalSemantic, offsetof(Vertex, normal), QQuick3DGeometry::Attribute::F32Type);
        addAttribute(QQuick3DGeometry::Attribute::TexCoord0Semantic, offsetof(Vertex, uv), QQuick3DGeometry::Attribute::F32Type);
        setBounds(low, high);
        // With corners (0, 0, 0) and (2, 4, 6) the centre is (1, 2, 3) and the size is 6.
        center_ = (low + high) / 2;
        const QVector3D extent = high - low;
        size_ = std::max({extent.x(), extent.y(), extent.z()});
        loaded_ = true;
    } else {
        center_ = QVector3D();
        size_ = 0;
        // The reader's own message is kept if there is one, and an empty source is no error.
        if (error_.isEmpty() && !source_.isEmpty())
            error_ = QStringLiteral("The model has no faces.");
    }
    update();
    emit loadedChanged();
}

ModelTextureData::ModelTextureData(QQuick3DObject *parent) : QQuick3DTextureData(parent) {}

void ModelTextureData::setSource(const QString &path)
{
    if (source_ == path)
        return;
    source_ = path;
    emit sourceChanged();
    QString error;
    const std::optional<Usdz::Model> model = path.isEmpty() ? std::nullopt : Usdz::read(path, &error);
    QImage image = model && !model->texture.isNull() ? model->texture : QImage(2, 2, QImage::Format_RGBA8888);
    if (!model || model->texture.isNull())
        image.fill(QColor(200, 200, 200));
    // Texture coordinates start at the bottom left; images at the top left.
    image = image.convertToFormat(QImage::Format_RGBA8888).mirrored(false, true);
    setSize(image.size());
    setFormat(QQuick3DTextureData::RGBA8);
    setHasTransparency(false);
    // Four bytes per pixel leave no padding between rows, so the image can be handed over as one
    // block; QByteArray copies it before the image goes away.
    setTextureData(QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes()));
    update();
}
