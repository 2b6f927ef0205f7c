/*
 * Simulates the feature points of visual tracking: corners are picked from a colour image, given
 * the depth of the surface behind them, disturbed by random errors and placed in the tracked
 * world. `seenFrom` renders the image first and hands it to `seenIn`, which does the rest with the
 * help of `corners`. The errors come from a generator seeded per call, so equal input gives equal
 * points.
 */
#include "TrackedFeatures.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace TrackedFeatures {

namespace {

// Smallest eigenvalue of the mean structure tensor (grey levels per pixel, squared) below
// which a corner is too weak to follow: above the camera's noise, below any printed mark.
constexpr float weakestCorner = 30.f;

} // namespace

// Rates a pixel by the smaller eigenvalue of the gradients' structure tensor around it and keeps
// the best pixel of a cell. A null image gives an empty list.
std::vector<QPoint> corners(const QImage &image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    const int w = grey.width(), h = grey.height();
    std::vector<float> gx(size_t(w) * size_t(h), 0.f), gy(gx.size(), 0.f);
    auto at = [&](int x, int y) { return float(grey.constScanLine(y)[x]); };
    for (int y = 1; y + 1 < h; ++y)
        for (int x = 1; x + 1 < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            // Sobel weights; the division by 8 brings the result to grey levels per pixel. A ramp
            // rising by 10 per pixel gives 4 * 20 / 8 = 10.
            gx[i] = (at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1) - at(x - 1, y - 1) - 2 * at(x - 1, y)
                     - at(x - 1, y + 1)) / 8.f;
            gy[i] = (at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) - 2 * at(x, y - 1)
                     - at(x + 1, y - 1)) / 8.f;
        }
    std::vector<QPoint> out;
    constexpr int r = 2; // a 5 x 5 window
    // Strips narrower than a cell at the right and bottom edges are left out. A 640 x 480 image
    // has 40 x 30 cells, so at most 1200 corners.
    for (int cy = 0; cy + cellPixels <= h; cy += cellPixels)
        for (int cx = 0; cx + cellPixels <= w; cx += cellPixels) {
            float best = weakestCorner;
            QPoint found(-1, -1);
            // The margin is the window's radius plus one, because the outermost pixels have no
            // gradient and keep their zeros.
            for (int y = std::max(cy, r + 1); y < std::min(cy + cellPixels, h - r - 1); ++y)
                for (int x = std::max(cx, r + 1); x < std::min(cx + cellPixels, w - r - 1); ++x) {
                    float xx = 0, yy = 0, xy = 0;
                    for (int v = -r; v <= r; ++v)
                        for (int u = -r; u <= r; ++u) {
                            const size_t i = size_t(y + v) * size_t(w) + size_t(x + u);
                            xx += gx[i] * gx[i];
                            yy += gy[i] * gy[i];
                            xy += gx[i] * gy[i];
                        }
                    const float n = float((2 * r + 1) * (2 * r + 1));
                    xx /= n, yy /= n, xy /= n;
                    // Closed form for a symmetric 2 x 2 matrix. A straight edge with xx = 100 and
                    // yy = xy = 0 gives 0 and is dropped; a corner with xx = 100, yy = 64 and xy =
                    // 0 gives 64 and passes the threshold of 30.
                    const float smallest = 0.5f * (xx + yy - std::sqrt((xx - yy) * (xx - yy) + 4 * xy * xy));
                    if (smallest > best) {
                        best = smallest;
                        found = QPoint(x, y);
                    }
                }
            if (found.x() >= 0)
                out.push_back(found);
        }
    return out;
}

std::vector<DepthObjectFinder::Point> seenFrom(const SceneRenderer &renderer, const QMatrix4x4 &worldFromCamera,
                                               const QMatrix4x4 &trackedWorldFromCamera, const CameraIntrinsics &k,
                                               const RenderSettings &colour, quint32 seed, const Noise &noise)
{
    return seenIn(renderer.renderColour(worldFromCamera, k, colour), renderer, worldFromCamera, trackedWorldFromCamera, k, seed,
                  noise);
}

std::vector<DepthObjectFinder::Point> seenIn(const QImage &image, const SceneRenderer &renderer, const QMatrix4x4 &worldFromCamera,
                                             const QMatrix4x4 &trackedWorldFromCamera, const CameraIntrinsics &k, quint32 seed,
                                             const Noise &noise)
{
    // Where the scene is behind each corner: what tracking's triangulation converges to,
    // before its errors. Not a depth sensor's reading: no sensor is involved.
    RenderSettings geometry;
    // Sensor noise and holes are switched off so that the errors added below are the ones `noise`
    // describes.
    geometry.depthNoise = geometry.depthHoles = false;
    DepthMap surface;
    renderer.renderDepth(worldFromCamera, k, geometry, &surface);

    std::mt19937 random(seed * 2654435761u + 17u);
    std::normal_distribution<float> unit(0.f, 1.f);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    std::uniform_real_distribution<float> wrongMatch(0.7f, 1.3f);
    std::vector<DepthObjectFinder::Point> points;
    for (const QPoint &c : corners(image)) {
        float z = surface.at(c.x(), c.y());
        // No surface lies behind this corner. It is skipped before any random number is drawn for
        // it.
        if (z <= 0)
            continue;
        // The standard deviation grows with distance: with the default noise it is 4.5 mm at 0.5 m
        // and 42 mm at 2 m.
        z += unit(random) * (noise.baseMetres + noise.perSquareMetre * z * z);
        if (share(random) < noise.outlierShare)
            z *= wrongMatch(random);
        // The half pixel moves from the pixel's index to its centre. The shifted position shapes
        // the 3D point alone; the point still reports the corner's original pixel.
        const double u = c.x() + 0.5 + double(unit(random) * noise.pixels), v = c.y() + 0.5 + double(unit(random) * noise.pixels);
        const QVector3D camera(float((u - k.cx) / k.fx) * z, float((v - k.cy) / k.fy) * z, z);
        // Mapped through the tracked pose and not the true one, so the points share the tracking's
        // drift.
        points.push_back({trackedWorldFromCamera.map(camera), c.x(), c.y()});
    }
    return points;
}

} // namespace TrackedFeatures
