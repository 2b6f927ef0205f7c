#include "DepthObjectFinder.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <random>
#include <unordered_map>

namespace DepthObjectFinder {

namespace {

float horizontalDistance(const QVector3D &a, const QVector3D &b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

// Takes v by value because nth_element reorders it. v must not be empty, as size() - 1 would wrap;
// detect passes at least 50 values. The index is rounded down: 50 values at q = 0.98 give index
// 48.
float percentile(std::vector<float> v, double q)
{
    const size_t n = std::min(v.size() - 1, size_t(q * double(v.size() - 1)));
    std::nth_element(v.begin(), v.begin() + long(n), v.end());
    return v[n];
}

} // namespace

std::vector<Point> pointsOf(const DepthMap &depth, const CameraIntrinsics &k, const QMatrix4x4 &frameFromCamera)
{
    std::vector<Point> points;
    points.reserve(depth.metres.size());
    for (int y = 0; y < depth.height; ++y)
        for (int x = 0; x < depth.width; ++x) {
            const float z = depth.at(x, y);
            // Zero or less means no measurement, so the result can be shorter than the map and the
            // pixel has to travel with its point.
            if (z <= 0)
                continue;
            // The half moves from the pixel's corner to its centre. z is measured along the
            // camera's axis, not along the ray, so it scales both offsets: 50 pixels off cx with
            // fx 500 at 2 m is 0.2 m sideways.
            const QVector3D camera(float((x + 0.5 - k.cx) / k.fx) * z, float((y + 0.5 - k.cy) / k.fy) * z, z);
            points.push_back({frameFromCamera.map(camera), x, y});
        }
    return points;
}

std::optional<float> supportHeight(const std::vector<Point> &points, const QVector3D &centre, float minRadius,
                                   float maxRadius, float nearHeight, float heightRange)
{
    // Millimetre bins; the 5 mm window holding most points is the support, refined by
    // the mean of the points in it.
    constexpr float bin = 0.001f;
    const int bins = int(2 * heightRange / bin) + 1;
    std::vector<int> counts(size_t(bins), 0);
    for (const Point &p : points) {
        const float r = horizontalDistance(p.position, centre);
        const float dz = p.position.z() - nearHeight;
        if (r < minRadius || r > maxRadius || std::abs(dz) > heightRange)
            continue;
        // Bins count up from nearHeight - heightRange. The clamp keeps a point at the very top of
        // the range, or one moved by rounding, inside the array.
        ++counts[size_t(std::clamp(int((dz + heightRange) / bin), 0, bins - 1))];
    }
    int best = -1, bestCount = 0;
    for (int b = 0; b + 5 <= bins; ++b) {
        int count = 0;
        for (int i = b; i < b + 5; ++i)
            count += counts[size_t(i)];
        if (count > bestCount) {
            bestCount = count;
            best = b;
        }
    }
    // Too few points to call a surface; this also covers empty input, where best is still -1.
    if (bestCount < 30)
        return std::nullopt;
    const float low = nearHeight - heightRange + float(best) * bin, high = low + 5 * bin;
    double sum = 0;
    int n = 0;
    for (const Point &p : points) {
        const float r = horizontalDistance(p.position, centre);
        if (r >= minRadius && r <= maxRadius && p.position.z() >= low && p.position.z() < high) {
            sum += p.position.z();
            ++n;
        }
    }
    return float(sum / n);
}

namespace {

// How finely what stands on the support is looked at: dense depth in 1 cm cells, sparse
// features in coarser ones, each cell needing a few points to count as occupied.
struct Density {
    float cell = 0.01f;
    int pointsPerCell = 3;
    float clearance = 0.01f;     // above the support, a point stands on it
    double nearestShare = 0.02;  // the share of the object's points taken as its near face
    int fewestPoints = 50;
};

// The object the camera is aimed at, standing on `support`: the connected points nearest
// the image's centre.
std::optional<Detection> objectOn(const std::vector<Point> &points, const Plane &support, const CameraIntrinsics &k,
                                  double yawDegrees, const Density &density)
{
    const float cell = density.cell;
    auto key = [](int x, int y) { return (qint64(x) << 32) ^ qint64(quint32(y)); };
    std::unordered_map<qint64, int> occupied;
    const Point *seed = nullptr;
    double seedDistance = INFINITY;
    for (const Point &p : points) {
        if (support.heightOf(p.position) <= density.clearance)
            continue;
        ++occupied[key(int(std::floor(p.position.x() / cell)), int(std::floor(p.position.y() / cell)))];
        const double d = std::hypot(p.x + 0.5 - k.cx, p.y + 0.5 - k.cy);
        if (d < seedDistance && d < 0.2 * k.width) {
            seedDistance = d;
            seed = &p;
        }
    }
    if (!seed)
        return std::nullopt;
    const int sx = int(std::floor(seed->position.x() / cell)), sy = int(std::floor(seed->position.y() / cell));
    std::unordered_map<qint64, bool> object;
    std::queue<std::pair<int, int>> open;
    open.push({sx, sy});
    object[key(sx, sy)] = true;
    while (!open.empty()) {
        const auto [x, y] = open.front();
        open.pop();
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const qint64 next = key(x + dx, y + dy);
                const auto it = occupied.find(next);
                // Lone points between surfaces (mixed pixels, wrong matches) do not join things up.
                if (it == occupied.end() || it->second < density.pointsPerCell || object.count(next)
                    || std::hypot(x + dx - sx, y + dy - sy) * cell > 0.4)
                    continue;
                object[next] = true;
                open.push({x + dx, y + dy});
            }
    }
    std::vector<QVector3D> found;
    for (const Point &p : points)
        if (support.heightOf(p.position) > density.clearance
            && object.count(key(int(std::floor(p.position.x() / cell)), int(std::floor(p.position.y() / cell)))))
            found.push_back(p.position);
    if (int(found.size()) < density.fewestPoints)
        return std::nullopt;

    // Only the near side is seen: across the view the extent gives the centre and the
    // width; along it the object is taken as deep as it is wide.
    const double yaw = yawDegrees * M_PI / 180.0;
    const QVector3D along(float(std::cos(yaw)), float(std::sin(yaw)), 0), across(-along.y(), along.x(), 0);
    std::vector<float> a, c, z;
    for (const QVector3D &p : found) {
        a.push_back(QVector3D::dotProduct(p, along));
        c.push_back(QVector3D::dotProduct(p, across));
        z.push_back(support.heightOf(p));
    }
    const float left = percentile(c, 0.02), right = percentile(c, 0.98);
    const float halfWidth = 0.5f * (right - left);
    const float centreAlong = percentile(a, density.nearestShare) + halfWidth, centreAcross = 0.5f * (left + right);
    const float height = percentile(z, 0.99);
    if (halfWidth <= 0 || height <= 0.01f)
        return std::nullopt;
    const QVector3D centre = along * centreAlong + across * centreAcross;

    Detection detection;
    detection.worldFromFrame.translate(centre.x(), centre.y(), support.heightAt(centre.x(), centre.y()));
    detection.worldFromFrame.rotate(float(yawDegrees), 0, 0, 1);
    // A margin around what was seen; the user drags the handles where it is off.
    const float radius = halfWidth * 1.1f + 0.01f;
    detection.box = {QVector3D(0, 0, height / 2), QVector3D(radius, radius, height * 0.55f)};
    return detection;
}

} // namespace

std::optional<Detection> detect(const DepthMap &depth, const CameraIntrinsics &k, const QMatrix4x4 &worldFromCamera,
                                double yawDegrees)
{
    const std::vector<Point> points = pointsOf(depth, k, worldFromCamera);
    if (points.size() < 100)
        return std::nullopt;
    // Where the view's centre meets the scene: the support is the level surface around it.
    const QVector3D eye = worldFromCamera.column(3).toVector3D();
    const auto support = supportHeight(points, eye, 0.f, 1.5f, eye.z() - 0.6f, 0.6f);
    if (!support)
        return std::nullopt;
    return objectOn(points, Plane{0, 0, *support}, k, yawDegrees, Density{});
}

std::optional<Plane> supportPlane(const std::vector<Point> &points, const QVector3D &eye, float tolerance)
{
    // Near the phone and below it: the table, the floor, what stands on them. The plane
    // holding the most points within `tolerance`, nearly level (gravity is known, up to
    // tracking's tilt), refined by least squares on those points.
    std::vector<QVector3D> low;
    for (const Point &p : points)
        if (horizontalDistance(p.position, eye) <= 1.5f && p.position.z() < eye.z() && p.position.z() > eye.z() - 1.2f)
            low.push_back(p.position);
    if (low.size() < 30)
        return std::nullopt;
    auto inliers = [&](const Plane &plane) {
        std::vector<QVector3D> in;
        for (const QVector3D &p : low)
            if (std::abs(plane.heightOf(p)) < tolerance)
                in.push_back(p);
        return in;
    };
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> pick(0, low.size() - 1);
    const float steepest = std::tan(float(8.0 * M_PI / 180.0));
    std::optional<Plane> best;
    size_t bestCount = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const QVector3D a = low[pick(random)], b = low[pick(random)], c = low[pick(random)];
        const QVector3D n = QVector3D::crossProduct(b - a, c - a);
        if (std::abs(n.z()) < 1e-9f)
            continue;
        // z = sx x + sy y + h through the three points.
        const Plane plane{-n.x() / n.z(), -n.y() / n.z(), a.z() + (n.x() * a.x() + n.y() * a.y()) / n.z()};
        if (std::hypot(plane.slopeX, plane.slopeY) > steepest)
            continue;
        const size_t count = inliers(plane).size();
        if (count > bestCount) {
            bestCount = count;
            best = plane;
        }
    }
    if (!best || bestCount < 30)
        return std::nullopt;
    for (int round = 0; round < 3; ++round) {
        const std::vector<QVector3D> in = inliers(*best);
        // Least squares of z = sx x + sy y + h, about the points' mean.
        double mx = 0, my = 0, mz = 0;
        for (const QVector3D &p : in)
            mx += p.x(), my += p.y(), mz += p.z();
        mx /= double(in.size()), my /= double(in.size()), mz /= double(in.size());
        double xx = 0, xy = 0, yy = 0, xz = 0, yz = 0;
        for (const QVector3D &p : in) {
            const double dx = p.x() - mx, dy = p.y() - my, dz = p.z() - mz;
            xx += dx * dx, xy += dx * dy, yy += dy * dy, xz += dx * dz, yz += dy * dz;
        }
        const double det = xx * yy - xy * xy;
        if (std::abs(det) < 1e-12)
            break;
        const double sx = (xz * yy - yz * xy) / det, sy = (yz * xx - xz * xy) / det;
        best = Plane{float(sx), float(sy), float(mz - sx * mx - sy * my)};
    }
    return best;
}

std::optional<Detection> detectFromFeatures(const std::vector<Point> &features, const CameraIntrinsics &k,
                                            const QMatrix4x4 &worldFromCamera, double yawDegrees)
{
    const QVector3D eye = worldFromCamera.column(3).toVector3D();
    const auto support = supportPlane(features, eye, 0.006f);
    if (!support)
        return std::nullopt;
    // Features are few and their error lies mostly along the ray: coarser cells, two points
    // make a cell, and the near face is not the nearest few, which are wrong matches.
    Density sparse;
    sparse.cell = 0.02f;
    sparse.pointsPerCell = 2;
    sparse.clearance = featureClearance;
    sparse.nearestShare = 0.1;
    sparse.fewestPoints = 20;
    return objectOn(features, *support, k, yawDegrees, sparse);
}

QImage mask(const DepthMap &depth, const CameraIntrinsics &k, const QMatrix4x4 &frameFromCamera,
            const ObjectCapture::BoundingBox &box)
{
    QImage mask(depth.width, depth.height, QImage::Format_Grayscale8);
    mask.fill(0);
    const std::vector<Point> points = pointsOf(depth, k, frameFromCamera);
    // The support as this shot sees it, just outside the box's footprint: tracking drifts.
    const float footprint = std::hypot(box.halfExtent.x(), box.halfExtent.y());
    const QVector3D bottom = box.centre - QVector3D(0, 0, box.halfExtent.z());
    // The ring starts at the distance of the box's corners, which keeps points inside the box out
    // of the count. Height 0 is where detection put the support, so it is searched 3 cm either way
    // and used as it is when the ring shows too few points.
    const float support = supportHeight(points, box.centre, footprint, footprint + 0.15f, 0.f, 0.03f).value_or(0.f);
    for (const Point &p : points)
        if (box.contains(p.position) && p.position.z() > std::max(support + supportClearance, bottom.z()))
            mask.scanLine(p.y)[p.x] = 255;
    return mask;
}

} // namespace DepthObjectFinder
