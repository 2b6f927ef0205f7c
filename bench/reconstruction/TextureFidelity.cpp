/*
 * Scores how closely a textured model resembles the simulated object when both are seen from the
 * same camera. A caller takes camera poses from heldOutViewpoints and passes each to compare,
 * which renders the simulator's noise-free truth, its object mask and the model at one size. The
 * mask decides which pixels count, both for the PSNR summed in compare and for the SSIM averaged
 * in meanSsim. The SSIM works on luma and gets its local means, variances and covariance from one
 * Gaussian blur.
 */
#include "TextureFidelity.h"

#include "ModelRender.h"
#include "SceneRenderer.h"
#include "SimulatedPhone.h"
#include "SimulatedWorld.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

const QSize kViewSize(640, 480);

// Row-major, one value per pixel on the 0 to 255 scale, which the SSIM constants rely on.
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
    // Weights that sum to one keep a flat area at its own value; the variances in meanSsim, a
    // blurred square minus a squared blur, depend on that.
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

// Both images and the mask must have the same size, the mask with one byte per pixel. Two flat
// windows of luma 100 and 110 have no variance or covariance, so c2 cancels and the score is
// (22000 + 6.5) / (22100 + 6.5), about 0.995.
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
            // Only the window's centre must lie on the object; near the outline the window still
            // takes in background pixels.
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

// Only a reference is kept, so the world must outlive this object.
TextureFidelity::TextureFidelity(const SimulatedWorld &world) : world_(world) {}

std::vector<QMatrix4x4> TextureFidelity::heldOutViewpoints(const SimulatedWorld &world, int count)
{
    // The autopilot's passes circle at 20 and 45 degrees, 0.5 m out; these views lie
    // between its shots, lower, higher and nearer.
    static const double elevations[] = {12.0, 32.0, 55.0, 28.0};
    const QVector3D centre = world.scene().objectCentreWorld();
    std::vector<QMatrix4x4> views;
    for (int i = 0; i < count; ++i) {
        // With a count of 8 the steps are 45 degrees and the added 0, 7 or 14 degrees make them
        // uneven: 22.5, 74.5, 126.5, then 157.5.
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
    // Read right to left: the correction acts in the object frame, then the object is placed in
    // the world, then the world is brought into the camera.
    QImage rendered = renderModel(model, worldFromCamera.inverted() * world_.scene().worldFromObject() * correction, k, &covered);
    double squared = 0;
    int pixels = 0;
    // The background filled in here adds nothing to the squared error, but it enters the SSIM
    // windows along the object's outline. Object pixels the model fails to cover are left as
    // rendered and count.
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
    // An error of 0 would make the ratio infinite, so 99 stands in, also when the mask holds no
    // object pixel. A mean squared error of 100 gives about 28.1 dB.
    view.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
    view.ssim = meanSsim(rendered, truth, mask);
    view.model = QImage(2 * k.width, k.height, QImage::Format_RGB32);
    QPainter painter(&view.model);
    painter.drawImage(0, 0, rendered);
    painter.drawImage(k.width, 0, truth);
    return view;
}
