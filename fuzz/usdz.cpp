// A model file as the preview opens it. A model that reads is one the preview can draw
// without looking outside its arrays. An input that starts like a text layer is first
// packaged with a texture, so the layer's reader is reached past the package's checksums.
#include "Usdz.h"
#include "Require.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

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
        REQUIRE(!error.isEmpty());
        return 0;
    }
    size_t corners = 0;
    for (const int count : model->faceVertexCounts) {
        REQUIRE(count >= 3);
        corners += size_t(count);
    }
    REQUIRE(corners == model->faceVertexIndices.size());
    for (const int index : model->faceVertexIndices)
        REQUIRE(index >= 0 && size_t(index) < model->points.size());
    REQUIRE(model->st.empty() || model->st.size() == (model->stPerPoint ? model->points.size() : corners));
    REQUIRE(model->normals.empty() || model->normals.size() == model->points.size());
    (void)model->triangleCount();
    return 0;
}
