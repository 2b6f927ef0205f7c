/*
 * Solves one reference photo's depth and normals scale by scale, coarse to fine. At each scale the
 * photos are resized and each neighbour's plane-independent terms are computed once; a field of
 * per-pixel planes is then started, at random with sparse points or from the coarser field, and
 * improved by checkerboard sweeps. Matching takes one path: a window is prepared, a plane becomes
 * one homography per neighbour, and the best correlations are averaged. Threads share the field
 * without locks, because a sweep writes one colour and takes planes only from the other.
 */
#include "PatchMatchStereo.h"

#include "Parallel.h"

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace {

// Must stay odd, so that the grid has a centre sample. With 5, offsets run from -2 to 2 and 13 of
// the 25 positions are kept.
constexpr int kSide = 5; // the window's grid of samples per side
// Every other sample of the grid, as a checkerboard: the window's extent at half the cost.
constexpr int kSamples = (kSide * kSide + 1) / 2;
struct Offset {
    int dx, dy;
};
// Keeping the even index sums keeps the centre (entry 6 of 0..12) and all four corners, the same
// corners linkCost tests to bound the window.
constexpr std::array<Offset, kSamples> offsets()
{
    std::array<Offset, kSamples> out{};
    int k = 0;
    for (int iy = 0; iy < kSide; ++iy)
        for (int ix = 0; ix < kSide; ++ix)
            if ((ix + iy) % 2 == 0)
                out[size_t(k++)] = {ix - kSide / 2, iy - kSide / 2};
    return out;
}
constexpr std::array<Offset, kSamples> kOffsets = offsets();
// Each neighbour owns one bit of a byte in Field::views, so going past 8 needs a wider type there
// and in `chosen`, not just a larger number here.
constexpr int kMaxNeighbours = 8;
// The largest value 1 - correlation can reach, also given to planes that cannot be matched. Sweeps
// take a plane only when it is strictly cheaper, so one with this cost never spreads.
constexpr float kUnmatched = 2.0f;
// Window deviations (grey 0..1): below the first a window samples twice as far out; below
// the second it is plain and takes the plane of its best neighbour unmatched.
constexpr float kTextured = 0.006f, kPlain = 0.0018f;
// What a plain pixel adds to the cost of the plane it takes over, so that planes found
// on texture spread through plain parts and fade with distance from it.
constexpr float kInheritPenalty = 0.01f;

// splitmix64: a reproducible stream per row and sweep, whatever the thread.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // The top 24 bits fit a float exactly, so the result lies in [0, 1) and is never rounded up to
    // 1.
    float uniform() { return float(next() >> 40) * (1.0f / 16777216.0f); }
    float symmetric() { return 2.0f * uniform() - 1.0f; }
};

// Folds two numbers into one seed. The multiplication makes the order of the arguments count, so
// nested calls can keep sweep and row apart.
uint64_t mix(uint64_t a, uint64_t b)
{
    return Random(a * 0x100000001b3ULL ^ b).next();
}

// One neighbour at one scale: the homography through the plane n.X = c is a + b m^T with
// m = K_ref^-T n / c.
struct Link {
    // A neighbour sees X at R X + t, and n.X / c is 1 on the plane, so the same point is (R + t
    // n^T / c) X. With the intrinsics applied, a and b do not depend on the plane: trying another
    // one costs only an outer product.
    Eigen::Matrix3f a;
    Eigen::Vector3f b;
    cv::Mat grey;
};

// A link's position in `links` is its bit number in Field::views. Bits are carried from one scale
// to the next, so every level must list the neighbours in the same order.
struct Level {
    int width = 0, height = 0;
    float fx = 0, fy = 0, cx = 0, cy = 0;
    cv::Mat grey;   // CV_32F
    cv::Mat active; // CV_8U
    cv::Mat step;   // CV_8U: window step in pixels, 0 where plain
    std::vector<Link> links;
    // Only the neighbours a pixel's plane matched best at the coarser scale are matched
    // again: occlusion seldom changes between scales, and matching costs most here.
    bool restricted = false;

    // The 0.5 sends the ray through the pixel's centre. It is not normalised: its z is 1, so depth
    // * ray is the point whose z equals depth.
    Eigen::Vector3f ray(int x, int y) const { return {(x + 0.5f - cx) / fx, (y + 0.5f - cy) / fy, 1.0f}; }
};

// The planes of one level, in maps of that level's size. Depth stays 0 at pixels outside the mask,
// which is how sweeps and the next scale know there is no plane to take.
struct Field {
    cv::Mat depth, normals, cost;
    cv::Mat views; // CV_8U: the neighbours (bits) the pixel's plane matched best
};

// The reference's window around a pixel: samples, their bilateral weights and moments.
struct Window {
    // Padded to a multiple of four with zero weights, for the sums' lanes.
    alignas(32) std::array<float, kSamples + 3> grey{}, weight{};
    // Mean and variance are weighted and refer to greys with `centre` already subtracted.
    float centre = 0, weightSum = 0, mean = 0, variance = 0;
    int step = 0;
};

struct Weights {
    std::array<float, kSamples> spatial;
    std::array<float, 256> colour; // by |difference| in 1/255 steps
    Weights()
    {
        for (int i = 0; i < kSamples; ++i) {
            const float dx = float(kOffsets[size_t(i)].dx), dy = float(kOffsets[size_t(i)].dy);
            // Distance is counted in grid steps, not pixels, so the weights hold for any window
            // step. A corner sample gets exp(-8 / 4.5), about 0.17.
            spatial[size_t(i)] = std::exp(-(dx * dx + dy * dy) / (2.0f * 1.5f * 1.5f));
        }
        // A sample 13 grey levels from the centre keeps about 0.36 of its weight and one 50 levels
        // away about 0.02, so what lies across an edge hardly counts.
        for (int i = 0; i < 256; ++i)
            colour[size_t(i)] = std::exp(-float(i) / 255.0f / 0.05f);
    }
};
const Weights &weights()
{
    // Built on first use. Rows run in parallel, and the language lets one thread build a local
    // static while the others wait.
    static const Weights w;
    return w;
}

// Computes the reference's half of the correlation once, for all the planes tried at the pixel.
// With step 0 it stops after `centre` and the weights stay zero, so callers must test `step`
// before asking for a cost.
void prepareWindow(const Level &level, int x, int y, Window &w)
{
    w.step = level.step.at<uchar>(y, x);
    const float *row = level.grey.ptr<float>(y);
    w.centre = row[x];
    if (w.step == 0)
        return;
    const Weights &table = weights();
    float sw = 0, swr = 0, swrr = 0;
    for (int i = 0; i < kSamples; ++i) {
        // Near the border the edge pixels are repeated, so the reference's window always has its
        // 13 samples.
        const int sx = std::clamp(x + kOffsets[size_t(i)].dx * w.step, 0, level.width - 1);
        const int sy = std::clamp(y + kOffsets[size_t(i)].dy * w.step, 0, level.height - 1);
        // Correlation ignores a constant offset. Removing the centre's grey keeps the sums small,
        // so that the variance, a difference of two close numbers, loses less precision.
        const float g = level.grey.ptr<float>(sy)[sx] - w.centre;
        const float weight = table.spatial[size_t(i)] * table.colour[size_t(std::min(255, int(std::abs(g) * 255.0f)))];
        w.grey[size_t(i)] = g;
        w.weight[size_t(i)] = weight;
        sw += weight;
        swr += weight * g;
        swrr += weight * g * g;
    }
    // Never zero: the centre sample differs from itself by 0 and has weight 1.
    w.weightSum = sw;
    w.mean = swr / sw;
    // The floor keeps linkCost from dividing by zero or taking the root of a negative rounding
    // error.
    w.variance = std::max(swrr / sw - w.mean * w.mean, 1e-9f);
}

// 1 - weighted NCC of the window against one neighbour through homography `h` (row-major).
float linkCost(const Link &link, const Window &w, int x, int y, const float *h)
{
    const float s = float(w.step), half = float(kSide / 2) * s;
    const float x0 = x + 0.5f - half, y0 = y + 0.5f - half;
    // The homography is linear before the division, so it is applied once, at the top-left sample,
    // and the others follow by adding its columns. For x = 100 and step 2 the samples span 96.5 to
    // 104.5.
    const float ox = h[0] * x0 + h[1] * y0 + h[2], oy = h[3] * x0 + h[4] * y0 + h[5], oz = h[6] * x0 + h[7] * y0 + h[8];
    const float ux = h[0] * s, uy = h[3] * s, uz = h[6] * s; // one sample right
    const float vx = h[1] * s, vy = h[4] * s, vz = h[7] * s; // one sample down
    const int cols = link.grey.cols, rows = link.grey.rows;
    // The window's image is convex while it stays in front: its corners bound it.
    const float span = float(kSide - 1);
    for (int corner = 0; corner < 4; ++corner) {
        const float a = corner & 1 ? span : 0.0f, b = corner & 2 ? span : 0.0f;
        const float cz = oz + a * uz + b * vz;
        // The third coordinate is linear across the window: positive at the four corners means
        // positive at every sample, so the divisions below hold.
        if (cz <= 1e-6f)
            return kUnmatched;
        const float u = (ox + a * ux + b * vx) / cz - 0.5f, v = (oy + a * uy + b * vy) / cz - 0.5f;
        // Bilinear sampling also reads the next column and row, hence the margin: with 640 columns
        // u stays below 638.99 and the last column read is 639. Written as a negation, the test
        // rejects NaN too.
        if (!(u >= 0 && v >= 0 && u < cols - 1.01f && v < rows - 1.01f))
            return kUnmatched;
    }
    const size_t stride = link.grey.step1();
    const float *image = link.grey.ptr<float>();
    // The samples first, then their sums in independent lanes: the sums' chains of
    // additions, not the arithmetic, bound the time otherwise.
    alignas(32) float g[kSamples + 3] = {};
    for (int i = 0; i < kSamples; ++i) {
        const float a = float(kOffsets[size_t(i)].dx + kSide / 2), b = float(kOffsets[size_t(i)].dy + kSide / 2);
        const float pz = 1.0f / (oz + a * uz + b * vz);
        const float u = (ox + a * ux + b * vx) * pz - 0.5f, v = (oy + a * uy + b * vy) * pz - 0.5f;
        // Truncation acts as floor here, since the corner test has ruled out negative positions.
        const int u0 = int(u), v0 = int(v);
        const float fu = u - float(u0), fv = v - float(v0);
        const float *top = image + size_t(v0) * stride + size_t(u0);
        const float *bottom = top + stride;
        const float upper = top[0] + fu * (top[1] - top[0]), lower = bottom[0] + fu * (bottom[1] - bottom[0]);
        // The reference's centre is subtracted from the neighbour's greys as well. Any constant
        // would do for the correlation; this one keeps the values small when the photos agree.
        g[i] = upper + fv * (lower - upper) - w.centre;
    }
    // Per lane: the sums of w*g, w*g*g and w*g*reference. The 13 samples and 3 zero-weight pads
    // make four rounds of four.
    float lanes[3][4] = {};
    for (int i = 0; i < kSamples + 3; i += 4)
        for (int l = 0; l < 4; ++l) {
            const float wg = w.weight[size_t(i + l)] * g[i + l];
            lanes[0][l] += wg;
            lanes[1][l] += wg * g[i + l];
            lanes[2][l] += wg * w.grey[size_t(i + l)];
        }
    const float swn = lanes[0][0] + lanes[0][1] + lanes[0][2] + lanes[0][3];
    const float swnn = lanes[1][0] + lanes[1][1] + lanes[1][2] + lanes[1][3];
    const float swrn = lanes[2][0] + lanes[2][1] + lanes[2][2] + lanes[2][3];
    const float inverse = 1.0f / w.weightSum;
    const float mean = swn * inverse;
    const float variance = swnn * inverse - mean * mean;
    // A nearly constant patch has no meaningful correlation and would make the division below blow
    // up.
    if (variance < 1e-8f)
        return kUnmatched;
    // Weighted covariance over the product of the deviations. Rounding can push it slightly past 1
    // or -1, which the clamp absorbs.
    const float correlation = (swrn * inverse - w.mean * mean) / std::sqrt(w.variance * variance);
    return std::clamp(1.0f - correlation, 0.0f, kUnmatched);
}

// Its methods are const and write only to the field they are given, so threads share one solver.
// It keeps references to the settings and the cancel callback, which must outlive it, and needs 0
// < near < far, which solve checks beforehand.
class Solver {
public:
    Solver(const PatchMatchStereo::Settings &settings, const std::function<bool()> &cancelled)
        : settings_(settings), cancelled_(cancelled),
          inverseNear_(float(1.0 / settings.nearDepth)), inverseFar_(float(1.0 / settings.farDepth))
    {
    }

    // The plane's cost at a pixel: the mean over its best-matching neighbours among those
    // `allowed` (bits), which `chosen` receives.
    float cost(const Level &level, const Window &w, int x, int y, float depth, const Eigen::Vector3f &n, unsigned allowed,
               uint8_t *chosen) const
    {
        // The early returns leave `chosen` untouched. Callers therefore preset it or read it only
        // after a cost has won.
        if (!inRange(depth))
            return kUnmatched;
        const Eigen::Vector3f ray = level.ray(x, y);
        const float facing = n.dot(ray);
        // Normals point towards the camera, so the product is negative for a visible plane. The
        // factor 0.1 rejects planes whose normal is more than about 84 degrees from the line of
        // sight.
        if (facing > -0.1f * ray.norm())
            return kUnmatched; // seen edge-on, or from behind
        const float c = depth * facing; // n . X for the pixel's point X = depth * ray
        // K_ref^-T n / c written out, which spares a matrix product per plane. c is nonzero
        // because the depth is in range and the facing test has passed.
        const Eigen::Vector3f m(n.x() / level.fx / c, n.y() / level.fy / c,
                                (n.z() - n.x() * level.cx / level.fx - n.y() * level.cy / level.fy) / c);
        std::array<std::pair<float, int>, kMaxNeighbours> costs;
        int count = 0;
        float h[9];
        for (int j = 0; j < int(level.links.size()); ++j) {
            if (!(allowed >> j & 1u))
                continue;
            const Link &link = level.links[size_t(j)];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    h[r * 3 + c] = link.a(r, c) + link.b[r] * m[c];
            costs[size_t(count++)] = {linkCost(link, w, x, y, h), j};
        }
        if (count == 0)
            return kUnmatched;
        // Failed neighbours still count when too few match: costs 0.2, 0.4 and 2.0 with three best
        // views give 0.87, so a plane seen by more neighbours is preferred.
        const int best = std::min(settings_.bestViews, count);
        std::partial_sort(costs.begin(), costs.begin() + best, costs.begin() + count);
        float sum = 0;
        unsigned bits = 0;
        for (int j = 0; j < best; ++j) {
            sum += costs[size_t(j)].first;
            bits |= 1u << costs[size_t(j)].second;
        }
        if (chosen)
            *chosen = uint8_t(bits);
        return sum / float(best);
    }

    // A depth of zero or less fails the first comparison, so pixels without a plane are never in
    // range.
    bool inRange(float depth) const { return depth * inverseNear_ >= 1.0f && depth * inverseFar_ <= 1.0f; }

    // Scatters around the direction to the camera. A draw that ends up nearly edge-on is replaced
    // by that direction, since cost would reject it anyway.
    Eigen::Vector3f randomNormal(const Eigen::Vector3f &ray, Random &random) const
    {
        const Eigen::Vector3f towards = -ray.normalized();
        Eigen::Vector3f n = towards + 1.5f * Eigen::Vector3f(random.symmetric(), random.symmetric(), random.symmetric());
        n.normalize();
        return n.dot(towards) > 0.1f ? n : towards;
    }

    float randomDepth(Random &random) const
    {
        // Uniform in inverse depth, which follows the shift seen in a neighbour's photo better
        // than depth does. With near 1 and far 3, a draw of 0.5 gives 1.5, not 2.
        return 1.0f / (inverseFar_ + (inverseNear_ - inverseFar_) * random.uniform());
    }

    // The depth at pixel (x, y) of the plane through `point` with normal `n`; 0 when the ray misses it.
    static float depthOnPlane(const Level &level, int x, int y, const Eigen::Vector3f &point, const Eigen::Vector3f &n)
    {
        const float facing = n.dot(level.ray(x, y));
        if (facing > -1e-4f)
            return 0;
        // For a point at (0, 0, 2) and normal (0, 0, -1) both products are negative and their
        // ratio is 2. A plane tilted away can still give a result that is not positive, so callers
        // test the sign.
        return n.dot(point) / facing;
    }

    void startCoarsest(const Level &level, Field &field, const std::vector<Eigen::Vector3f> &seeds) const
    {
        field.depth = cv::Mat(level.height, level.width, CV_32F, cv::Scalar(0));
        field.normals = cv::Mat(level.height, level.width, CV_32FC3, cv::Scalar(0, 0, 0));
        field.cost = cv::Mat(level.height, level.width, CV_32F, cv::Scalar(kUnmatched));
        field.views = cv::Mat(level.height, level.width, CV_8U, cv::Scalar(0xFF));
        parallelEach(level.height, [&](int y) {
            // Seeded by row and width, not by thread, so the same photos give the same start
            // however rows are scheduled.
            Random random(mix(settings_.seed, 1000003ULL * uint64_t(level.width) + uint64_t(y)));
            for (int x = 0; x < level.width; ++x)
                if (level.active.at<uchar>(y, x)) {
                    const float d = randomDepth(random);
                    const Eigen::Vector3f n = randomNormal(level.ray(x, y), random);
                    set(level, field, x, y, d, n);
                }
        }, cancelled_);
        // A sparse point is where the surface is: its pixel starts from it, facing the camera.
        for (const Eigen::Vector3f &p : seeds) {
            if (p.z() <= 0)
                continue;
            // Pixel centres lie at +0.5, so cutting off the fraction gives the pixel that contains
            // the point.
            const int x = int(level.fx * p.x() / p.z() + level.cx), y = int(level.fy * p.y() / p.z() + level.cy);
            if (x < 0 || y < 0 || x >= level.width || y >= level.height || !level.active.at<uchar>(y, x))
                continue;
            Window w;
            prepareWindow(level, x, y, w);
            if (w.step == 0)
                continue;
            const Eigen::Vector3f n = -level.ray(x, y).normalized();
            uint8_t chosen = 0xFF;
            const float c = cost(level, w, x, y, p.z(), n, 0xFFu, &chosen);
            // The seed competes with the random plane already there, and with any earlier seed on
            // the same pixel; the cheapest stays.
            if (c < field.cost.at<float>(y, x))
                store(field, x, y, p.z(), n, c, chosen);
        }
    }

    // Each plane of the coarser field carried to the pixels it covers at this scale.
    void startFrom(const Level &coarse, const Field &from, const Level &level, Field &field) const
    {
        field.depth = cv::Mat(level.height, level.width, CV_32F, cv::Scalar(0));
        field.normals = cv::Mat(level.height, level.width, CV_32FC3, cv::Scalar(0, 0, 0));
        field.cost = cv::Mat(level.height, level.width, CV_32F, cv::Scalar(kUnmatched));
        field.views = cv::Mat(level.height, level.width, CV_8U, cv::Scalar(0xFF));
        parallelEach(level.height, [&](int y) {
            Random random(mix(settings_.seed ^ 0x5bd1e995ULL, 1000003ULL * uint64_t(level.width) + uint64_t(y)));
            // Both sizes are used rather than a halving, because levels are rounded: with 320
            // coarse rows for 640, row 101 reads row 50.
            const int yc = std::min(coarse.height - 1, y * coarse.height / level.height);
            for (int x = 0; x < level.width; ++x) {
                if (!level.active.at<uchar>(y, x))
                    continue;
                const int xc = std::min(coarse.width - 1, x * coarse.width / level.width);
                const float dc = from.depth.at<float>(yc, xc);
                // The coarser pixel lay outside the mask and has no plane, so this one starts at
                // random with all neighbours allowed.
                if (dc <= 0) {
                    set(level, field, x, y, randomDepth(random), randomNormal(level.ray(x, y), random));
                    continue;
                }
                // Must come before `set`, which reads these bits to decide which neighbours to
                // match when the level is restricted.
                field.views.at<uchar>(y, x) = from.views.at<uchar>(yc, xc);
                const cv::Vec3f nc = from.normals.at<cv::Vec3f>(yc, xc);
                const Eigen::Vector3f n(nc[0], nc[1], nc[2]);
                // The plane is kept, not the depth: the finer pixel's own ray is cut with it, so a
                // slanted surface stays slanted instead of turning into steps. If the ray misses,
                // the coarse depth serves.
                const float d = depthOnPlane(level, x, y, dc * coarse.ray(xc, yc), n);
                set(level, field, x, y, d > 0 ? d : dc, n);
            }
        }, cancelled_);
    }

    // One red-black sweep: the pixels of one colour, reading only those of the other.
    void sweep(const Level &level, Field &field, int colour, int iteration, bool coarsest, int levelIndex) const
    {
        // How far random tries may stray, halved with each iteration. The depth scale is a share
        // of the inverse depth range: 0.25, 0.125, 0.0625 and so on at the coarsest scale, but
        // from 0.03 at finer ones, which only correct a plane they were given.
        const float depthScale = coarsest ? 0.25f * std::pow(0.5f, float(iteration)) : 0.03f * std::pow(0.5f, float(iteration));
        const float normalScale = coarsest ? 0.5f * std::pow(0.5f, float(iteration)) : 0.15f * std::pow(0.5f, float(iteration));
        parallelEach(level.height, [&](int y) {
            // Level, iteration and colour give distinct numbers as long as there are at most 32
            // iterations per level; beyond that, streams would repeat between levels.
            Random random(mix(mix(settings_.seed, uint64_t(levelIndex * 64 + iteration * 2 + colour)), uint64_t(y)));
            // Starts on the row's first pixel of this colour; steps of two stay on it.
            for (int x = (y + colour) & 1; x < level.width; x += 2)
                if (level.active.at<uchar>(y, x))
                    update(level, field, x, y, depthScale, normalScale, coarsest, random);
        }, cancelled_);
    }

private:
    void store(Field &field, int x, int y, float d, const Eigen::Vector3f &n, float c, uint8_t chosen) const
    {
        field.views.at<uchar>(y, x) = chosen;
        field.depth.at<float>(y, x) = d;
        field.normals.at<cv::Vec3f>(y, x) = cv::Vec3f(n.x(), n.y(), n.z());
        field.cost.at<float>(y, x) = c;
    }

    // Sets a pixel's plane and its cost.
    void set(const Level &level, Field &field, int x, int y, float d, const Eigen::Vector3f &n) const
    {
        Window w;
        prepareWindow(level, x, y, w);
        // On a restricted level only the neighbours inherited from the coarser scale are matched.
        const unsigned allowed = level.restricted ? field.views.at<uchar>(y, x) : 0xFFu;
        // Preset so that a plane rejected before matching, or a plain pixel, keeps its allowed
        // neighbours instead of losing them.
        uint8_t chosen = uint8_t(allowed);
        store(field, x, y, d, n, w.step ? cost(level, w, x, y, d, n, allowed, &chosen) : kUnmatched, chosen);
    }

    // Improves one pixel in two stages: planes offered by pixels of the other colour, then random
    // variations of the winner. Changes stay in locals until the final store, and a plane is
    // replaced only by a cheaper one, so a pixel's cost never rises within a scale.
    void update(const Level &level, Field &field, int x, int y, float depthScale, float normalScale, bool coarsest,
                Random &random) const
    {
        Window w;
        prepareWindow(level, x, y, w);
        const unsigned allowed = level.restricted ? field.views.at<uchar>(y, x) : 0xFFu;
        uint8_t bestViews = field.views.at<uchar>(y, x), chosen = 0;
        float bestCost = field.cost.at<float>(y, x);
        float bestDepth = field.depth.at<float>(y, x);
        const cv::Vec3f current = field.normals.at<cv::Vec3f>(y, x);
        Eigen::Vector3f bestNormal(current[0], current[1], current[2]);

        // The cheapest plane in each direction, one, three or five pixels away.
        static constexpr int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
        for (int dir = 0; dir < 4; ++dir) {
            int bx = -1, by = -1;
            float lowest = kUnmatched;
            // Odd distances along a row or column always land on the other colour, which no thread
            // writes during this sweep. An even distance would read pixels that are being changed.
            for (int k = 1; k <= 5; k += 2) {
                const int qx = x + dx[dir] * k, qy = y + dy[dir] * k;
                if (qx < 0 || qy < 0 || qx >= level.width || qy >= level.height)
                    break;
                const float c = field.cost.at<float>(qy, qx);
                if (c < lowest && field.depth.at<float>(qy, qx) > 0) {
                    lowest = c;
                    bx = qx;
                    by = qy;
                }
            }
            if (bx < 0)
                continue;
            const cv::Vec3f nq = field.normals.at<cv::Vec3f>(by, bx);
            const Eigen::Vector3f n(nq[0], nq[1], nq[2]);
            // The neighbour's plane is extended to this pixel's ray. Copying its depth would be
            // right only for surfaces that face the camera squarely.
            const float d = depthOnPlane(level, x, y, field.depth.at<float>(by, bx) * level.ray(bx, by), n);
            if (d <= 0)
                continue;
            // The same plane as the pixel's own costs the same: no need to match it again.
            if (std::abs(d - bestDepth) < 1e-4f * bestDepth && n.dot(bestNormal) > 0.9995f)
                continue;
            if (w.step == 0) {
                // Plain: nothing to match, so the plane found nearby on texture is taken.
                if (lowest + kInheritPenalty < bestCost && inRange(d)) {
                    // Each hand-over adds the penalty: texture at 0.20 gives 0.21 to a plain
                    // pixel, which passes on 0.22. The range is tested above because cost, which
                    // normally does so, is not called here.
                    bestCost = lowest + kInheritPenalty;
                    bestDepth = d;
                    bestNormal = n;
                }
                continue;
            }
            const float c = cost(level, w, x, y, d, n, allowed, &chosen);
            if (c < bestCost) {
                bestCost = c;
                bestDepth = d;
                bestNormal = n;
                bestViews = chosen;
            }
        }
        // A plain pixel skips this stage, as it has no correlation to tell one random plane from
        // another.
        if (w.step != 0) {
            const Eigen::Vector3f ray = level.ray(x, y);
            auto tryPlane = [&](float d, const Eigen::Vector3f &n) {
                const float c = cost(level, w, x, y, d, n, allowed, &chosen);
                if (c < bestCost) {
                    bestCost = c;
                    bestDepth = d;
                    bestNormal = n;
                    bestViews = chosen;
                }
            };
            if (bestDepth > 0) {
                const float inverseRange = inverseNear_ - inverseFar_;
                // Varied in inverse depth, like the random start. With near 1, far 3 and scale
                // 0.03, a depth of 2 moves to between about 1.92 and 2.08. The floor keeps the
                // divisor positive; cost rejects whatever leaves the range.
                const float perturbed = 1.0f / std::max(1e-6f, 1.0f / bestDepth + depthScale * inverseRange * random.symmetric());
                Eigen::Vector3f n = bestNormal + normalScale * Eigen::Vector3f(random.symmetric(), random.symmetric(), random.symmetric());
                n.normalize();
                if (n.dot(ray) < 0) {
                    tryPlane(perturbed, n);
                    // `bestDepth` and `bestNormal` are read afresh for each try, so later tries
                    // build on an earlier one that won.
                    if (coarsest)
                        tryPlane(bestDepth, n);
                }
                tryPlane(perturbed, bestNormal);
            }
            // A wholly new plane lets a pixel leave a poor local match. Finer scales do without it
            // and rely on the planes handed down.
            if (coarsest)
                tryPlane(randomDepth(random), randomNormal(ray, random));
        }
        store(field, x, y, bestDepth, bestNormal, bestCost, bestViews);
    }

    const PatchMatchStereo::Settings &settings_;
    const std::function<bool()> &cancelled_;
    float inverseNear_, inverseFar_;
};

// The window step per pixel, from the reference's local deviation.
cv::Mat windowSteps(const cv::Mat &grey)
{
    cv::Mat mean9, sq9, mean17, sq17, squared;
    cv::multiply(grey, grey, squared);
    // The two box sizes equal the window's extent at its two steps: step 2 reaches 4 pixels each
    // way (9 x 9), step 4 reaches 8 (17 x 17). Texture is thus measured over the area that would
    // be sampled.
    cv::boxFilter(grey, mean9, CV_32F, cv::Size(9, 9), cv::Point(-1, -1), true, cv::BORDER_REFLECT);
    cv::boxFilter(squared, sq9, CV_32F, cv::Size(9, 9), cv::Point(-1, -1), true, cv::BORDER_REFLECT);
    cv::boxFilter(grey, mean17, CV_32F, cv::Size(17, 17), cv::Point(-1, -1), true, cv::BORDER_REFLECT);
    cv::boxFilter(squared, sq17, CV_32F, cv::Size(17, 17), cv::Point(-1, -1), true, cv::BORDER_REFLECT);
    cv::Mat steps(grey.size(), CV_8U);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x) {
            // Mean of squares less square of the mean. Rounding may leave it slightly negative on
            // flat areas, which fails both thresholds and counts as plain.
            const float m9 = mean9.at<float>(y, x), v9 = sq9.at<float>(y, x) - m9 * m9;
            const float m17 = mean17.at<float>(y, x), v17 = sq17.at<float>(y, x) - m17 * m17;
            steps.at<uchar>(y, x) = v9 >= kTextured * kTextured ? 2 : v17 >= kPlain * kPlain ? 4 : 0;
        }
    return steps;
}

// When the size already fits, the returned Mat shares its pixels with the input, so the result
// must not be written to.
cv::Mat resized(const cv::Mat &image, int width, int height)
{
    if (image.cols == width && image.rows == height)
        return image;
    cv::Mat out;
    cv::resize(image, out, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return out;
}

Level levelOf(const PatchMatchStereo::Camera &reference, const std::vector<PatchMatchStereo::Camera> &neighbours,
              const cv::Mat &active, int index)
{
    Level level;
    const double scale = std::ldexp(1.0, -index);
    level.width = std::max(8, int(std::lround(reference.grey.cols * scale)));
    level.height = std::max(8, int(std::lround(reference.grey.rows * scale)));
    // The true ratio after rounding, per axis: 1001 columns at half scale become 501, a factor of
    // 0.5005. Plain 0.5 would shift the projection towards the far edge.
    const double sx = double(level.width) / reference.grey.cols, sy = double(level.height) / reference.grey.rows;
    const CameraIntrinsics &k = reference.intrinsics;
    level.fx = float(k.fx * sx);
    level.fy = float(k.fy * sy);
    level.cx = float(k.cx * sx);
    level.cy = float(k.cy * sy);
    level.grey = resized(reference.grey, level.width, level.height);
    level.step = windowSteps(level.grey);
    if (active.empty()) {
        level.active = cv::Mat(level.height, level.width, CV_8U, cv::Scalar(255));
    } else {
        cv::Mat area = resized(active, level.width, level.height);
        // Averaging leaves a partly covered pixel above zero, so a coarse pixel is solved even
        // when the mask covers only some of it.
        level.active = area > 0;
    }
    Eigen::Matrix3d kRefInverse;
    kRefInverse << 1 / double(level.fx), 0, -double(level.cx) / level.fx, 0, 1 / double(level.fy), -double(level.cy) / level.fy, 0, 0, 1;
    for (const PatchMatchStereo::Camera &other : neighbours) {
        Link link;
        const int w = std::max(8, int(std::lround(other.grey.cols * scale)));
        const int h = std::max(8, int(std::lround(other.grey.rows * scale)));
        link.grey = resized(other.grey, w, h);
        const double ox = double(w) / other.grey.cols, oy = double(h) / other.grey.rows;
        Eigen::Matrix3d kOther;
        kOther << other.intrinsics.fx * ox, 0, other.intrinsics.cx * ox, 0, other.intrinsics.fy * oy, other.intrinsics.cy * oy, 0, 0, 1;
        // Goes through the world frame once, in double; the terms derived from it are cut to float
        // only at the end.
        const Eigen::Matrix4d refToOther = other.cameraToWorld.inverse() * reference.cameraToWorld;
        link.a = (kOther * refToOther.block<3, 3>(0, 0) * kRefInverse).cast<float>();
        link.b = (kOther * refToOther.block<3, 1>(0, 3)).cast<float>();
        level.links.push_back(std::move(link));
    }
    return level;
}

} // namespace

PatchMatchStereo::Planes PatchMatchStereo::solve(const Camera &reference, const std::vector<Camera> &neighbours,
                                                 const cv::Mat &active, const std::vector<Eigen::Vector3d> &seeds,
                                                 const Settings &settings, const std::function<bool()> &cancelled)
{
    Planes planes;
    const int w = reference.grey.cols, h = reference.grey.rows;
    if (neighbours.empty() || settings.nearDepth <= 0 || settings.farDepth <= settings.nearDepth) {
        planes.depth = cv::Mat(h, w, CV_32F, cv::Scalar(0));
        planes.normals = cv::Mat(h, w, CV_32FC3, cv::Scalar(0, 0, 0));
        planes.cost = cv::Mat(h, w, CV_32F, cv::Scalar(kUnmatched));
        return planes;
    }
    // Neighbours beyond the eighth are ignored, so the caller's order decides which ones count.
    std::vector<Camera> used(neighbours.begin(), neighbours.begin() + std::min<size_t>(neighbours.size(), kMaxNeighbours));
    const Eigen::Matrix4d worldToRef = reference.cameraToWorld.inverse();
    std::vector<Eigen::Vector3f> inCamera;
    for (const Eigen::Vector3d &p : seeds)
        inCamera.push_back((worldToRef * p.homogeneous()).head<3>().cast<float>());

    const Solver solver(settings, cancelled);
    const int levels = std::max(1, settings.levels);
    Level coarse = levelOf(reference, used, active, levels - 1);
    Field field;
    solver.startCoarsest(coarse, field, inCamera);
    for (int index = levels - 1; index >= 0 && !cancelled(); --index) {
        Level level = index == levels - 1 ? std::move(coarse) : levelOf(reference, used, active, index);
        // Needs a coarser scale to have chosen the neighbours, and saves work only if there are
        // more than `bestViews`: with 8 neighbours and 3 best views, a plane costs 3 matches
        // instead of 8.
        level.restricted = index == 0 && levels > 1 && int(used.size()) > settings.bestViews;
        if (index != levels - 1) {
            Field finer;
            solver.startFrom(coarse, field, level, finer);
            field = std::move(finer);
        }
        const bool coarsest = index == levels - 1;
        const int iterations = coarsest ? settings.coarseIterations : index == 0 ? settings.fineIterations : settings.iterations;
        // Each iteration sweeps both colours in turn, so the second already sees the planes the
        // first has improved.
        for (int i = 0; i < iterations && !cancelled(); ++i)
            for (int colour = 0; colour < 2; ++colour)
                solver.sweep(level, field, colour, i, coarsest, index);
        // `coarse` and `field` must describe the same scale when startFrom reads them, so the
        // level moves on only after its sweeps.
        coarse = std::move(level);
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (!coarse.active.at<uchar>(y, x) || field.cost.at<float>(y, x) >= kUnmatched)
                field.depth.at<float>(y, x) = 0;
    // The maps are handed over without copying their pixels. Only depth marks what is unsolved;
    // normals and costs there keep their last values.
    planes.depth = field.depth;
    planes.normals = field.normals;
    planes.cost = field.cost;
    return planes;
}
