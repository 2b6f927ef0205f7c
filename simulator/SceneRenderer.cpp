/*
 * Draws the simulated world from a given camera pose by software rasterisation, giving a colour
 * image and a depth map like those of a phone. Both outputs begin the same way: rasterise()
 * projects the scene's meshes into a GBuffer that keeps the nearest surface for each pixel, and a
 * second pass turns that buffer into shaded colour or metres. The faults of real sensors (dim
 * light, motion blur, grain, holes, mixed depths, noise) are added afterwards as the settings ask,
 * from seeded generators, so equal seeds and settings repeat the same picture. Camera space has +Z
 * forward and +Y down the image, and pixel centres lie at half-integer coordinates.
 */
#include "SceneRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Metres. Clipping here keeps z positive, so the division by z in the projection can neither blow
// up nor mirror points from behind the camera.
constexpr float nearPlane = 0.01f;
constexpr float maxDepthRange = 5.0f; // metres a phone's depth sensor reaches

// Per pixel: nothing, the object, the table, the turntable's plate, or
// surroundings()[material - firstSurrounding].
enum Material : uint8_t { background = 0, objectSurface = 1, tableSurface = 2, plateSurface = 3, firstSurrounding = 4 };

// A triangle corner before projection. Clipping interpolates all three fields linearly, which is
// valid because it happens in camera space, before the perspective division.
struct ClipVertex {
    QVector3D p;  // camera space
    QVector2D uv;
    QVector3D n;  // camera space
};

ClipVertex lerp(const ClipVertex &a, const ClipVertex &b, float t)
{
    return {a.p + (b.p - a.p) * t, a.uv + (b.uv - a.uv) * t, a.n + (b.n - a.n) * t};
}

// Small, fast, deterministic noise per pixel.
struct Noise {
    uint64_t state;
    explicit Noise(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    float uniform()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 24 bits are what a float holds exactly, so the result lies in [0, 1) and is not
        // rounded up to 1.
        return float(state >> 40) / float(1 << 24);
    }
    // Four uniforms sum to mean 2 and variance 4/12 = 1/3; subtracting 2 and scaling by the square
    // root of 3 gives mean 0 and variance 1. The tails end at about ±3.46, so there are no extreme
    // outliers.
    float gaussian() { return (uniform() + uniform() + uniform() + uniform() - 2.0f) * 1.7320508f; }
};

// Blends the four texels around uv, repeating the texture beyond its edges. The rows are read as
// QRgb, so the texture must be a non-empty image with 32-bit pixels.
QRgb sampleBilinear(const QImage &texture, QVector2D uv)
{
    const int w = texture.width(), h = texture.height();
    // Texel centres sit at half-integers, hence the shift. With w = 4 and u = 0, x is -0.5, so
    // texels -1 (wrapped to 3) and 0 are mixed half and half.
    float x = uv.x() * w - 0.5f, y = uv.y() * h - 0.5f;
    const float fx = std::floor(x), fy = std::floor(y);
    const float ax = x - fx, ay = y - fy;
    // The % operator keeps the sign of a negative v, so n is added and the remainder taken again:
    // v = -1, n = 4 gives 3.
    auto wrap = [](int v, int n) { return ((v % n) + n) % n; };
    const int x0 = wrap(int(fx), w), x1 = wrap(int(fx) + 1, w), y0 = wrap(int(fy), h), y1 = wrap(int(fy) + 1, h);
    const auto *r0 = reinterpret_cast<const QRgb *>(texture.constScanLine(y0));
    const auto *r1 = reinterpret_cast<const QRgb *>(texture.constScanLine(y1));
    auto mix = [&](auto channel) {
        const float top = channel(r0[x0]) * (1 - ax) + channel(r0[x1]) * ax;
        const float bottom = channel(r1[x0]) * (1 - ax) + channel(r1[x1]) * ax;
        return int(top * (1 - ay) + bottom * ay + 0.5f);
    };
    return qRgb(mix([](QRgb c) { return float(qRed(c)); }), mix([](QRgb c) { return float(qGreen(c)); }),
                mix([](QRgb c) { return float(qBlue(c)); }));
}

} // namespace

// Row-major buffers with one entry per pixel. uv and normal mean something only where material is
// not background.
struct SceneRenderer::GBuffer {
    int width = 0, height = 0;
    std::vector<float> z; // camera z, metres; +inf = nothing
    std::vector<QVector2D> uv;
    std::vector<QVector3D> normal; // camera space, unnormalised
    std::vector<uint8_t> material;

    GBuffer(int w, int h)
        : width(w), height(h), z(size_t(w) * h, INFINITY), uv(size_t(w) * h), normal(size_t(w) * h),
          material(size_t(w) * h, background)
    {
    }
};

// Pinhole model with square pixels and the principal point in the middle. Half the width divided
// by the tangent of half the angle gives the focal length: 640 pixels at 90 degrees give f = 320.
CameraIntrinsics SceneRenderer::intrinsics(QSize size, double horizontalFovDegrees)
{
    const double f = 0.5 * size.width() / std::tan(0.5 * horizontalFovDegrees * M_PI / 180.0);
    return {size.width(), size.height(), f, f, 0.5 * size.width(), 0.5 * size.height()};
}

// Exposure grows as the light falls, between two limits: level 1 gives 1/120 s, 0.5 gives 1/60 s,
// and from 0.125 downwards it stays at 1/15 s. The floor of 0.01 avoids dividing by zero in the
// dark.
double SceneRenderer::exposureSeconds(double lightLevel)
{
    return std::clamp(1.0 / (120.0 * std::max(lightLevel, 0.01)), 1.0 / 120.0, 1.0 / 15.0);
}

// Fills g with the nearest surface per pixel. It expects g freshly constructed, with z at
// infinity, and of the same size as k describes.
void SceneRenderer::rasterise(const QMatrix4x4 &worldFromCamera, const CameraIntrinsics &k, GBuffer &g) const
{
    const QMatrix4x4 cameraFromWorld = worldFromCamera.inverted();
    const float fx = float(k.fx), fy = float(k.fy), cx = float(k.cx), cy = float(k.cy);

    auto drawMesh = [&](const SceneMesh &mesh, const QMatrix4x4 &worldFromMesh, Material material) {
        const QMatrix4x4 cameraFromMesh = cameraFromWorld * worldFromMesh;
        // Vertices are transformed once and then shared by the triangles that index them. The
        // normals and uvs of a mesh must run parallel to its positions, as one index is used for
        // all three.
        std::vector<QVector3D> p(mesh.positions.size()), n(mesh.normals.size());
        for (size_t i = 0; i < p.size(); ++i) {
            p[i] = cameraFromMesh.map(mesh.positions[i]);
            n[i] = cameraFromMesh.mapVector(mesh.normals[i]);
        }
        for (const auto &t : mesh.triangles) {
            ClipVertex in[3];
            for (int j = 0; j < 3; ++j)
                in[j] = {p[size_t(t[j])], mesh.uvs[size_t(t[j])], n[size_t(t[j])]};
            if (in[0].p.z() < nearPlane && in[1].p.z() < nearPlane && in[2].p.z() < nearPlane)
                continue;
            // Clip against the near plane (Sutherland-Hodgman, one plane).
            ClipVertex poly[4];
            // Cutting a triangle with one plane leaves three or four corners: one corner behind
            // gives a quad, two behind give a smaller triangle.
            int count = 0;
            for (int j = 0; j < 3; ++j) {
                const ClipVertex &a = in[j], &b = in[(j + 1) % 3];
                const bool aIn = a.p.z() >= nearPlane, bIn = b.p.z() >= nearPlane;
                if (aIn)
                    poly[count++] = a;
                // The edge crosses the plane, so the two depths differ and the division is sound.
                // From z = 0.03 to z = -0.01, t = (0.01 - 0.03) / -0.04 = 0.5.
                if (aIn != bIn)
                    poly[count++] = lerp(a, b, (nearPlane - a.p.z()) / (b.p.z() - a.p.z()));
            }
            for (int fan = 1; fan + 1 < count; ++fan) {
                const ClipVertex *v[3] = {&poly[0], &poly[fan], &poly[fan + 1]};
                float sx[3], sy[3], invZ[3];
                for (int j = 0; j < 3; ++j) {
                    // Unlike z, 1/z varies linearly across the screen, so it is the quantity
                    // interpolated per pixel below.
                    invZ[j] = 1.0f / v[j]->p.z();
                    sx[j] = fx * v[j]->p.x() * invZ[j] + cx;
                    sy[j] = fy * v[j]->p.y() * invZ[j] + cy;
                }
                // Twice the signed area. Its sign follows the winding, and dividing the weights by
                // it makes them positive inside for either winding, so back faces are drawn too;
                // the inside of an open vessel relies on that. Slivers seen edge-on are skipped
                // before the division.
                const float area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
                if (std::abs(area) < 1e-9f)
                    continue;
                const int x0 = std::max(0, int(std::floor(std::min({sx[0], sx[1], sx[2]}))));
                const int x1 = std::min(g.width - 1, int(std::ceil(std::max({sx[0], sx[1], sx[2]}))));
                const int y0 = std::max(0, int(std::floor(std::min({sy[0], sy[1], sy[2]}))));
                const int y1 = std::min(g.height - 1, int(std::ceil(std::max({sy[0], sy[1], sy[2]}))));
                if (x0 > x1 || y0 > y1)
                    continue;
                const float invArea = 1.0f / area;
                for (int y = y0; y <= y1; ++y) {
                    const float py = float(y) + 0.5f;
                    for (int x = x0; x <= x1; ++x) {
                        const float px = float(x) + 0.5f;
                        const float w0 = ((sx[1] - px) * (sy[2] - py) - (sx[2] - px) * (sy[1] - py)) * invArea;
                        const float w1 = ((sx[2] - px) * (sy[0] - py) - (sx[0] - px) * (sy[2] - py)) * invArea;
                        const float w2 = 1.0f - w0 - w1;
                        // Pixel centres exactly on an edge count as inside, so neighbouring
                        // triangles leave no cracks; where both cover a pixel, the depth test
                        // settles it.
                        if (w0 < 0 || w1 < 0 || w2 < 0)
                            continue;
                        const float iz = w0 * invZ[0] + w1 * invZ[1] + w2 * invZ[2];
                        const float z = 1.0f / iz;
                        const size_t index = size_t(y) * size_t(g.width) + size_t(x);
                        // On equal depth the surface drawn first stays, so the order of the
                        // drawMesh calls decides ties.
                        if (z >= g.z[index])
                            continue;
                        // Perspective-correct weights.
                        const float b0 = w0 * invZ[0] * z, b1 = w1 * invZ[1] * z, b2 = w2 * invZ[2] * z;
                        g.z[index] = z;
                        g.uv[index] = v[0]->uv * b0 + v[1]->uv * b1 + v[2]->uv * b2;
                        g.normal[index] = v[0]->n * b0 + v[1]->n * b1 + v[2]->n * b2;
                        g.material[index] = material;
                    }
                }
            }
        }
    };
    // The table and the surroundings are already in the world frame, hence the identity matrix;
    // the plate and the object go through their current poses.
    drawMesh(scene_.tableMesh(), QMatrix4x4(), tableSurface);
    const auto &surroundings = scene_.surroundings();
    for (size_t i = 0; i < surroundings.size(); ++i)
        drawMesh(surroundings[i].mesh, QMatrix4x4(), Material(firstSurrounding + i));
    if (!scene_.plate().mesh.triangles.empty())
        drawMesh(scene_.plate().mesh, scene_.worldFromPlate(), plateSurface);
    drawMesh(scene_.objectMesh(), scene_.worldFromObject(), objectSurface);
}

// Shades the visible surfaces first, then applies gain, blur and grain. The brightness follows
// settings.lightLevel, not the light level held by the scene, and only when colourFaults is on.
QImage SceneRenderer::renderColour(const QMatrix4x4 &worldFromCamera, const CameraIntrinsics &k,
                                   const RenderSettings &settings) const
{
    GBuffer g(k.width, k.height);
    rasterise(worldFromCamera, k, g);

    const QVector3D lightWorld = Scene::lightDirection();
    // The normals are in camera space, so the light is turned into it once here. mapVector leaves
    // out the translation, as a direction needs.
    const QVector3D light = worldFromCamera.inverted().mapVector(lightWorld).normalized();
    const float fx = float(k.fx), fy = float(k.fy), cx = float(k.cx), cy = float(k.cy);

    std::vector<QVector3D> linear(size_t(k.width) * k.height);
    for (int y = 0; y < k.height; ++y)
        for (int x = 0; x < k.width; ++x) {
            const size_t i = size_t(y) * size_t(k.width) + size_t(x);
            if (g.material[i] == background) {
                const float t = float(y) / float(k.height);
                // Empty pixels get a grey-blue that darkens by up to 30% towards the bottom; they
                // skip the shading but still go through gain, blur and grain.
                linear[i] = QVector3D(150, 155, 165) * (1.0f - 0.3f * t);
                continue;
            }
            const uint8_t material = g.material[i];
            const QImage &texture = material == objectSurface  ? scene_.objectTexture()
                                    : material == tableSurface ? scene_.tableTexture()
                                    : material == plateSurface ? scene_.plate().texture
                                                               : scene_.surroundings()[material - firstSurrounding].texture;
            const QRgb texel = sampleBilinear(texture, g.uv[i]);
            QVector3D n = g.normal[i].normalized();
            const QVector3D ray((float(x) + 0.5f - cx) / fx, (float(y) + 0.5f - cy) / fy, 1.0f);
            if (QVector3D::dotProduct(n, ray) > 0)
                n = -n; // two-sided: the inside of the mug faces the viewer through the opening
            // The ambient share of 0.35 keeps faces turned from the light visible; a face square
            // to the light reaches 1.0. No shadows are cast.
            const float shade = 0.35f + 0.65f * std::max(0.0f, QVector3D::dotProduct(n, light));
            linear[i] = QVector3D(qRed(texel), qGreen(texel), qBlue(texel)) * shade;
        }

    const float lightLevel = float(std::clamp(settings.lightLevel, 0.0, 1.0));
    float gain = 1.0f, noiseSigma = 0.0f;
    int blurSteps = 1;
    QVector2D blur;
    if (settings.colourFaults) {
        // Level 0.5 and above gives full gain, 0.25 gives half.
        gain = std::min(1.0f, lightLevel * 2.0f); // auto-exposure makes up for half the light
        // Grain in 8-bit steps: 1 at full light, 10 at level 0.25, and capped at 40 from roughly
        // level 0.07 down.
        noiseSigma = std::min(40.0f, 1.0f + 3.0f * (1.0f / std::max(lightLevel, 0.05f) - 1.0f));
        blur = settings.motionBlurPixels;
        if (blur.length() > 60.0f)
            blur = blur.normalized() * 60.0f;
        // About one sample per pixel of blur, with the length capped at 60 to bound the cost. A
        // blur of one pixel or less gives one step, which means no blur.
        blurSteps = std::max(1, int(std::ceil(blur.length())));
    }

    QImage image(k.width, k.height, QImage::Format_RGB32);
    Noise noise(settings.seed);
    for (int y = 0; y < k.height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < k.width; ++x) {
            QVector3D c;
            if (blurSteps == 1) {
                c = linear[size_t(y) * size_t(k.width) + size_t(x)];
            } else {
                for (int s = 0; s < blurSteps; ++s) {
                    // Samples run from -0.5 to 0.5 along the blur, centred on the pixel: a length
                    // of 4 gives offsets -2, -0.67, 0.67 and 2. The branch for one step above
                    // keeps the divisor from being zero.
                    const float t = float(s) / float(blurSteps - 1) - 0.5f;
                    const int sx = std::clamp(int(std::lround(float(x) + blur.x() * t)), 0, k.width - 1);
                    const int sy = std::clamp(int(std::lround(float(y) + blur.y() * t)), 0, k.height - 1);
                    c += linear[size_t(sy) * size_t(k.width) + size_t(sx)];
                }
                c /= float(blurSteps);
            }
            c *= gain;
            // Grain comes after the blur, so it stays sharp in a smeared picture. Most of it is
            // shared by the three channels, with a weaker part of its own for each.
            if (noiseSigma > 0) {
                const float grain = noise.gaussian() * noiseSigma;
                c += QVector3D(grain, grain, grain) + QVector3D(noise.gaussian(), noise.gaussian(), noise.gaussian()) * (0.4f * noiseSigma);
            }
            row[x] = qRgb(std::clamp(int(c.x()), 0, 255), std::clamp(int(c.y()), 0, 255), std::clamp(int(c.z()), 0, 255));
        }
    }
    return image;
}

// Writes metres per pixel, where 0 means no reading. The mask, if wanted, marks the pixels where
// the object is the nearest surface, including those whose depth is then dropped.
void SceneRenderer::renderDepth(const QMatrix4x4 &worldFromCamera, const CameraIntrinsics &k,
                                const RenderSettings &settings, DepthMap *depth, QImage *mask) const
{
    GBuffer g(k.width, k.height);
    rasterise(worldFromCamera, k, g);
    const float fx = float(k.fx), fy = float(k.fy), cx = float(k.cx), cy = float(k.cy);

    depth->width = k.width;
    depth->height = k.height;
    depth->metres.assign(size_t(k.width) * k.height, 0.0f);
    if (mask) {
        *mask = QImage(k.width, k.height, QImage::Format_Grayscale8);
        mask->fill(0);
    }
    // The XOR constants give the pixel noise and the coarse field different streams from the same
    // shot seed.
    Noise noise(settings.seed ^ 0xD5A61266u);
    // Part of the sensor's error is shared by neighbouring pixels: a coarse field of
    // gaussians spread bilinearly over cells of 8 pixels.
    constexpr int cell = 8;
    // The two extra nodes keep the right and lower neighbours in spread() within the field: at
    // width 20 there are 4 nodes, and pixel 19 falls at 2.44, using nodes 2 and 3.
    const int fieldWidth = k.width / cell + 2, fieldHeight = k.height / cell + 2;
    std::vector<float> field(size_t(fieldWidth) * size_t(fieldHeight));
    Noise fieldNoise(settings.seed ^ 0x6A09E667u);
    // Averaged over a cell, the squared bilinear weights come to 2/3 per axis, so 4/9 for both;
    // the spread shrinks to 2/3, and 1.5 brings it back to 1.
    for (float &f : field)
        f = fieldNoise.gaussian() * 1.5f; // bilinear spreading takes about a third of the spread
    // What stays from shot to shot is the sensor's own: a per-pixel part (a tenth of the
    // noise, as a structured-light camera's recording shows) and a coarse part that bends
    // whole regions of the view alike.
    std::vector<float> fixedField;
    // fixedField stays empty without this setting, so it may be read only under the same
    // condition, as the noise step below does.
    if (settings.fixedPatternNoise) {
        Noise sensorNoise(uint64_t(settings.sensorSeed) * 0x100000001B3ull ^ 0xBB67AE85u);
        fixedField.resize(field.size());
        for (float &f : fixedField)
            f = sensorNoise.gaussian() * 1.5f;
    }
    auto fixedPixel = [&](int x, int y) {
        // A hash of the pixel and the sensor: the same value every shot.
        Noise at((uint64_t(settings.sensorSeed) << 32) ^ (uint64_t(y) * uint64_t(k.width) + uint64_t(x)));
        at.uniform();
        return at.gaussian();
    };
    // Interpolates a coarse field at a pixel centre. The local fx and fy are positions in cells
    // and hide the focal lengths of the same name.
    auto spread = [&](const std::vector<float> &values, int x, int y) {
        const float fx = (float(x) + 0.5f) / cell, fy = (float(y) + 0.5f) / cell;
        const int ix = int(fx), iy = int(fy);
        const float ax = fx - float(ix), ay = fy - float(iy);
        auto at = [&](int i, int j) { return values[size_t(j) * size_t(fieldWidth) + size_t(i)]; };
        return (at(ix, iy) * (1 - ax) + at(ix + 1, iy) * ax) * (1 - ay) + (at(ix, iy + 1) * (1 - ax) + at(ix + 1, iy + 1) * ax) * ay;
    };
    auto zAt = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= k.width || y >= k.height)
            return INFINITY;
        return g.z[size_t(y) * size_t(k.width) + size_t(x)];
    };
    for (int y = 0; y < k.height; ++y)
        for (int x = 0; x < k.width; ++x) {
            const size_t i = size_t(y) * size_t(k.width) + size_t(x);
            if (mask && g.material[i] == objectSurface)
                mask->scanLine(y)[x] = 255;
            float z = g.z[i];
            if (!std::isfinite(z) || z > maxDepthRange)
                continue;
            if (settings.depthHoles) {
                // Silhouettes: the sensor's spots straddle two surfaces and give nothing back,
                // or a depth between the two. The spot is wider than a pixel, so the band is
                // too: pixels up to three away from the jump, on either side, may mix.
                auto jumpTo = [&](int reach) {
                    float other = z;
                    for (const auto &d : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
                        const float o = zAt(x + reach * d.first, y + reach * d.second);
                        if (std::isfinite(o) && std::abs(o - z) > 0.03f * z / 0.5f && std::abs(o - z) > std::abs(other - z))
                            other = o;
                    }
                    return other;
                };
                const float beside = jumpTo(1);
                bool mixed = false;
                if (settings.mixedPixels) {
                    // As a structured-light camera's recording shows: a fifth of the jumps
                    // have a band of mixed depths, mostly one or two pixels wide at this
                    // resolution, sometimes three; the farther side mixes less.
                    constexpr float chance[] = {0.2f, 0.1f, 0.04f};
                    for (int reach = 1; reach <= 3 && !mixed; ++reach) {
                        const float other = jumpTo(reach);
                        if (other != z && noise.uniform() < chance[reach - 1] * (other > z ? 1.f : 0.5f)) {
                            // Moves the depth 15 to 85% of the way to the other surface, or half
                            // as far when this pixel is on the farther side. From 0.5 m towards
                            // 1.0 m, a draw of 0.5 gives 0.75 m.
                            z += (other - z) * (0.15f + 0.7f * noise.uniform()) * (other > z ? 1.f : 0.5f);
                            mixed = true;
                        }
                    }
                }
                const QVector3D ray = QVector3D((float(x) + 0.5f - cx) / fx, (float(y) + 0.5f - cy) / fy, 1.0f).normalized();
                const float facing = std::abs(QVector3D::dotProduct(g.normal[i].normalized(), ray));
                // Unmixed pixels are dropped on the near side of a jump, where the surface is seen
                // at more than about 78 degrees from its normal, and at random for 1%. Mixed ones
                // are exempt, or the band along silhouettes would vanish again.
                if (!mixed && (beside > z || facing < 0.2f || noise.uniform() < 0.01f))
                    continue;
            }
            if (settings.depthNoise) {
                const float sigma = depthNoiseSigma(z);
                // Since 0.6² + 0.8² = 1, splitting the error into a pixel part and a shared part
                // keeps its overall size the same as with independent noise.
                float e = settings.correlatedDepthNoise ? 0.6f * noise.gaussian() + 0.8f * spread(field, x, y) : noise.gaussian();
                if (settings.fixedPatternNoise)
                    e += 0.1f * fixedPixel(x, y) + 0.3f * spread(fixedField, x, y);
                z += sigma * e;
            }
            // The scale error multiplies the noisy depth. A negative result becomes 0 and so reads
            // as no measurement.
            depth->metres[i] = std::max(z * float(settings.depthScale), 0.0f);
        }
}

// Takes both pictures from one pose with the same settings, each at its own resolution, and
// returns the intrinsics that belong to each, so that pixels can be turned back into rays.
RenderedView SceneRenderer::render(const QMatrix4x4 &worldFromCamera, QSize colourSize, const RenderSettings &settings) const
{
    RenderedView view;
    view.colourIntrinsics = intrinsics(colourSize);
    view.depthIntrinsics = intrinsics(depthSize);
    view.colour = renderColour(worldFromCamera, view.colourIntrinsics, settings);
    renderDepth(worldFromCamera, view.depthIntrinsics, settings, &view.depth);
    return view;
}
