#include "TextureFidelity.h"

#include "SceneRenderer.h"
#include "SimulatedPhone.h"
#include "SimulatedWorld.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

const QSize kViewSize(640, 480);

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

// The model as a viewer shows it: its texture unlit (the photos' light is in it),
// z-buffered, perspective-correct. Pixels it leaves empty are marked in `covered`.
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
            inFront = inFront && p.z() > 0.01f;
            iz[j] = 1.0f / p.z();
            sx[j] = float(k.fx) * p.x() * iz[j] + float(k.cx);
            sy[j] = float(k.fy) * p.y() * iz[j] + float(k.cy);
            uv[j] = model.faceVertexUv(f + size_t(j));
        }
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
                const float z = 1.0f / (w0 * iz[0] + w1 * iz[1] + w2 * iz[2]);
                const size_t i = size_t(y) * size_t(k.width) + size_t(x);
                if (z >= depth[i])
                    continue;
                depth[i] = z;
                (*covered)[i] = true;
                const QVector2D t = (uv[0] * (w0 * iz[0]) + uv[1] * (w1 * iz[1]) + uv[2] * (w2 * iz[2])) * z;
                const QVector3D c = bilinearClamped(texture, t.x(), t.y());
                image.setPixel(x, y, qRgb(int(c.x() + 0.5f), int(c.y() + 0.5f), int(c.z() + 0.5f)));
            }
    }
    return image;
}

std::vector<float> luma(const QImage &image)
{
    std::vector<float> y(size_t(image.width()) * size_t(image.height()));
    for (int r = 0; r < image.height(); ++r)
        for (int c = 0; c < image.width(); ++c) {
            const QRgb p = image.pixel(c, r);
            y[size_t(r) * size_t(image.width()) + size_t(c)] = 0.299f * float(qRed(p)) + 0.587f * float(qGreen(p))
                + 0.114f * float(qBlue(p));
        }
    return y;
}

// The usual 11 x 11 Gaussian window (sigma 1.5), separable, clamped at the border.
std::vector<float> gaussianBlur(const std::vector<float> &in, int w, int h)
{
    float kernel[11];
    float sum = 0;
    for (int i = 0; i < 11; ++i)
        sum += kernel[i] = std::exp(-float((i - 5) * (i - 5)) / (2 * 1.5f * 1.5f));
    for (float &v : kernel)
        v /= sum;
    std::vector<float> rows(in.size()), out(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = 0;
            for (int i = 0; i < 11; ++i)
                v += kernel[i] * in[size_t(y) * size_t(w) + size_t(std::clamp(x + i - 5, 0, w - 1))];
            rows[size_t(y) * size_t(w) + size_t(x)] = v;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = 0;
            for (int i = 0; i < 11; ++i)
                v += kernel[i] * rows[size_t(std::clamp(y + i - 5, 0, h - 1)) * size_t(w) + size_t(x)];
            out[size_t(y) * size_t(w) + size_t(x)] = v;
        }
    return out;
}

double meanSsim(const QImage &a, const QImage &b, const QImage &mask)
{
    const int w = a.width(), h = a.height();
    const std::vector<float> ya = luma(a), yb = luma(b);
    std::vector<float> aa(ya.size()), bb(ya.size()), ab(ya.size());
    for (size_t i = 0; i < ya.size(); ++i) {
        aa[i] = ya[i] * ya[i];
        bb[i] = yb[i] * yb[i];
        ab[i] = ya[i] * yb[i];
    }
    const auto ma = gaussianBlur(ya, w, h), mb = gaussianBlur(yb, w, h);
    const auto saa = gaussianBlur(aa, w, h), sbb = gaussianBlur(bb, w, h), sab = gaussianBlur(ab, w, h);
    constexpr double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
    double total = 0;
    int count = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (mask.constScanLine(y)[x] <= 127)
                continue;
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const double va = saa[i] - ma[i] * ma[i], vb = sbb[i] - mb[i] * mb[i], cov = sab[i] - ma[i] * mb[i];
            total += ((2 * ma[i] * mb[i] + c1) * (2 * cov + c2))
                / ((double(ma[i]) * ma[i] + double(mb[i]) * mb[i] + c1) * (va + vb + c2));
            ++count;
        }
    return count ? total / count : 0;
}

} // namespace

TextureFidelity::TextureFidelity(const SimulatedWorld &world) : world_(world) {}

std::vector<QMatrix4x4> TextureFidelity::heldOutViewpoints(const SimulatedWorld &world, int count)
{
    // The autopilot's passes circle at 20 and 45 degrees, 0.5 m out; these views lie
    // between its shots, lower, higher and nearer.
    static const double elevations[] = {12.0, 32.0, 55.0, 28.0};
    const QVector3D centre = world.scene().objectCentreWorld();
    std::vector<QMatrix4x4> views;
    for (int i = 0; i < count; ++i) {
        const double azimuth = (22.5 + 360.0 * i / count + 7.0 * (i % 3)) * M_PI / 180.0;
        const double elevation = elevations[i % 4] * M_PI / 180.0;
        const double distance = 0.42;
        const QVector3D eye = centre
            + float(distance) * QVector3D(float(std::cos(azimuth) * std::cos(elevation)),
                                          float(std::sin(azimuth) * std::cos(elevation)), float(std::sin(elevation)));
        views.push_back(PhonePose::lookingAt(eye, centre).worldFromCamera());
    }
    return views;
}

TextureFidelity::View TextureFidelity::compare(const Usdz::Model &model, const QMatrix4x4 &worldFromCamera,
                                               const QMatrix4x4 &correction) const
{
    const CameraIntrinsics k = SceneRenderer::intrinsics(kViewSize);
    RenderSettings noiseFree;
    noiseFree.colourFaults = false;
    noiseFree.depthNoise = false;
    noiseFree.depthHoles = false;
    const QImage truth = world_.renderer().renderColour(worldFromCamera, k, noiseFree);
    DepthMap depth;
    QImage mask;
    world_.renderer().renderDepth(worldFromCamera, k, noiseFree, &depth, &mask);

    std::vector<bool> covered;
    QImage rendered = renderModel(model, worldFromCamera.inverted() * world_.scene().worldFromObject() * correction, k, &covered);
    double squared = 0;
    int pixels = 0;
    for (int y = 0; y < k.height; ++y)
        for (int x = 0; x < k.width; ++x) {
            // Around the object the model shows what lies behind it, as in the truth.
            if (!covered[size_t(y) * size_t(k.width) + size_t(x)] && mask.constScanLine(y)[x] <= 127)
                rendered.setPixel(x, y, truth.pixel(x, y));
            if (mask.constScanLine(y)[x] <= 127)
                continue;
            const QRgb a = rendered.pixel(x, y), b = truth.pixel(x, y);
            for (const int d : {qRed(a) - qRed(b), qGreen(a) - qGreen(b), qBlue(a) - qBlue(b)})
                squared += double(d) * d;
            ++pixels;
        }
    View view;
    const double mse = pixels ? squared / (3.0 * pixels) : 0;
    view.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
    view.ssim = meanSsim(rendered, truth, mask);
    view.model = QImage(2 * k.width, k.height, QImage::Format_RGB32);
    QPainter painter(&view.model);
    painter.drawImage(0, 0, rendered);
    painter.drawImage(k.width, 0, truth);
    return view;
}
