/*
 * Draws a textured triangle mesh in software, triangle by triangle. Points go to the camera frame
 * once; then each triangle is projected, tested at the pixel centres inside its bounding box, and
 * coloured through bilinearClamped where it beats the depth buffer. The depth buffer and the
 * coverage flags share one row-major index, so triangle order matters only at equal depth, where
 * the first drawn stays.
 */
#include "ModelRender.h"

#include <algorithm>
#include <cmath>

namespace {

// Texel centres lie at half positions, hence the 0.5: in a texture 4 wide, u = 0.5 gives x = 1.5,
// halfway between texels 1 and 2. v grows upward while image rows grow downward, so it is flipped.
QVector3D bilinearClamped(const QImage &texture, float u, float v)
{
    const float x = std::clamp(u * float(texture.width()) - 0.5f, 0.0f, float(texture.width() - 1));
    const float y = std::clamp((1.0f - v) * float(texture.height()) - 0.5f, 0.0f, float(texture.height() - 1));
    const int x0 = int(x), y0 = int(y);
    const int x1 = std::min(x0 + 1, texture.width() - 1), y1 = std::min(y0 + 1, texture.height() - 1);
    const float fx = x - float(x0), fy = y - float(y0);
    auto at = [&](int px, int py) {
        const QRgb c = texture.pixel(px, py);
        return QVector3D(float(qRed(c)), float(qGreen(c)), float(qBlue(c)));
    };
    return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

} // namespace

QImage renderModel(const Usdz::Model &model, const QMatrix4x4 &cameraFromObject, const CameraIntrinsics &k,
                   std::vector<bool> *covered)
{
    QImage image(k.width, k.height, QImage::Format_RGB32);
    image.fill(Qt::black);
    std::vector<float> depth(size_t(k.width) * size_t(k.height), INFINITY);
    covered->assign(depth.size(), false);
    std::vector<QVector3D> camera;
    camera.reserve(model.points.size());
    for (const QVector3D &p : model.points)
        camera.push_back(cameraFromObject.map(QVector3D(p.x(), -p.z(), p.y()))); // Y up back to Z up
    const QImage texture = model.texture.convertToFormat(QImage::Format_RGB32);
    for (size_t f = 0; f + 2 < model.faceVertexIndices.size(); f += 3) {
        float sx[3], sy[3], iz[3];
        QVector2D uv[3];
        bool inFront = true;
        for (int j = 0; j < 3; ++j) {
            const QVector3D &p = camera[size_t(model.faceVertexIndices[f + size_t(j)])];
            // One corner at 0.01 or nearer drops the whole triangle; nothing is clipped, and the
            // values projected from that corner go unused.
            inFront = inFront && p.z() > 0.01f;
            iz[j] = 1.0f / p.z();
            sx[j] = float(k.fx) * p.x() * iz[j] + float(k.cx);
            sy[j] = float(k.fy) * p.y() * iz[j] + float(k.cy);
            uv[j] = model.faceVertexUv(f + size_t(j));
        }
        // Twice the signed area. The sign cancels in the weights below, so both windings are
        // drawn.
        const float area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
        if (!inFront || std::abs(area) < 1e-9f)
            continue;
        const int x0 = std::max(0, int(std::floor(std::min({sx[0], sx[1], sx[2]}))));
        const int x1 = std::min(k.width - 1, int(std::ceil(std::max({sx[0], sx[1], sx[2]}))));
        const int y0 = std::max(0, int(std::floor(std::min({sy[0], sy[1], sy[2]}))));
        const int y1 = std::min(k.height - 1, int(std::ceil(std::max({sy[0], sy[1], sy[2]}))));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const float px = float(x) + 0.5f, py = float(y) + 0.5f;
                const float w0 = ((sx[1] - px) * (sy[2] - py) - (sx[2] - px) * (sy[1] - py)) / area;
                const float w1 = ((sx[2] - px) * (sy[0] - py) - (sx[0] - px) * (sy[2] - py)) / area;
                const float w2 = 1.0f - w0 - w1;
                if (w0 < 0 || w1 < 0 || w2 < 0)
                    continue;
                // 1/z, not z, is linear across the screen: halfway between depths 1 and 3 this
                // gives 1.5, not 2.
                const float z = 1.0f / (w0 * iz[0] + w1 * iz[1] + w2 * iz[2]);
                const size_t i = size_t(y) * size_t(k.width) + size_t(x);
                if (z >= depth[i])
                    continue;
                depth[i] = z;
                (*covered)[i] = true;
                // For the same reason uv is blended divided by depth, then multiplied back.
                const QVector2D t = (uv[0] * (w0 * iz[0]) + uv[1] * (w1 * iz[1]) + uv[2] * (w2 * iz[2])) * z;
                const QVector3D c = bilinearClamped(texture, t.x(), t.y());
                image.setPixel(x, y, qRgb(int(c.x() + 0.5f), int(c.y() + 0.5f), int(c.z() + 0.5f)));
            }
    }
    return image;
}

