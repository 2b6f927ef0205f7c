// A model file as the preview opens it. A model that reads is one the preview can draw
// without looking outside its arrays. An input that starts like a text layer is first
// packaged with a texture, so the layer's reader is reached past the package's checksums.
#include "Usdz.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

namespace {
void require(bool condition)
{
    if (!condition)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (bytes.startsWith("#usda")) {
        static const QByteArray png = [] {
            QImage image(2, 2, QImage::Format_RGB32);
            image.fill(Qt::gray);
            QByteArray encoded;
            QBuffer buffer(&encoded);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            return encoded;
        }();
        bytes = Usdz::package({{QStringLiteral("model.usda"), bytes}, {QStringLiteral("textures/diffuse.png"), png}});
    }
    QString error;
    const auto model = Usdz::readBytes(bytes, &error);
    if (!model) {
        require(!error.isEmpty());
        return 0;
    }
    size_t corners = 0;
    for (const int count : model->faceVertexCounts) {
        require(count >= 3);
        corners += size_t(count);
    }
    require(corners == model->faceVertexIndices.size());
    for (const int index : model->faceVertexIndices)
        require(index >= 0 && size_t(index) < model->points.size());
    require(model->st.empty() || model->st.size() == corners);
    require(model->normals.empty() || model->normals.size() == model->points.size());
    (void)model->triangleCount();
    return 0;
}
