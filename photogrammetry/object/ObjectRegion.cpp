#include "ObjectRegion.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

// The footprint's cell, as a share of the cameras' distance (a centimetre at arm's length),
// and the gap in cells that still joins two parts of one object (some five centimetres).
constexpr double footprintCell = 0.02;
constexpr int footprintReach = 5;

// Points most cameras have in view: what the capture was aimed at, not the room.
std::vector<Eigen::Vector3d> inViewOfMost(const std::vector<ObjectRegion::Camera> &cameras,
                                          const std::vector<Eigen::Vector3d> &points)
{
    std::vector<Eigen::Matrix4d> worldToCamera;
    for (const auto &c : cameras)
        worldToCamera.push_back(c.cameraToWorld.inverse());
    std::vector<Eigen::Vector3d> kept;
    for (const Eigen::Vector3d &p : points) {
        int seen = 0;
        for (size_t i = 0; i < cameras.size(); ++i) {
            const Eigen::Vector4d q = worldToCamera[i] * p.homogeneous();
            const CameraIntrinsics &k = cameras[i].intrinsics;
            if (q.z() <= 0)
                continue;
            const double u = k.fx * q.x() / q.z() + k.cx, v = k.fy * q.y() / q.z() + k.cy;
            seen += u >= 0.05 * k.width && u <= 0.95 * k.width && v >= 0.05 * k.height && v <= 0.95 * k.height ? 1 : 0;
        }
        if (2 * seen >= int(cameras.size()))
            kept.push_back(p);
    }
    return kept;
}

// The points of the one thing standing at `axis`: their footprint on the support, in cells
// of `cell`. A handle with few points on its joint stands a little apart from the body;
// other things on the table stand farther.
std::vector<Eigen::Vector3d> standingAt(const std::vector<Eigen::Vector3d> &points, const Eigen::Vector2d &axis, double cell)
{
    if (points.empty() || !(cell > 0))
        return points;
    Eigen::Vector2d low = points.front().head<2>(), high = low;
    for (const Eigen::Vector3d &p : points) {
        low = low.cwiseMin(p.head<2>());
        high = high.cwiseMax(p.head<2>());
    }
    const int width = int((high.x() - low.x()) / cell) + 1, height = int((high.y() - low.y()) / cell) + 1;
    if (double(width) * double(height) > 4e6)
        return points; // a cloud so spread out says nothing of where the object stands
    auto cellOf = [&](const Eigen::Vector3d &p) {
        return int((p.y() - low.y()) / cell) * width + int((p.x() - low.x()) / cell);
    };
    std::vector<int> count(size_t(width) * size_t(height), 0);
    for (const Eigen::Vector3d &p : points)
        ++count[size_t(cellOf(p))];
    // Components over the occupied cells, joined across gaps up to the reach.
    std::vector<int> component(count.size(), -1);
    std::vector<int> pointsIn;
    for (size_t start = 0; start < count.size(); ++start) {
        if (count[start] == 0 || component[start] >= 0)
            continue;
        const int id = int(pointsIn.size());
        pointsIn.push_back(0);
        std::vector<size_t> stack{start};
        component[start] = id;
        while (!stack.empty()) {
            const size_t c = stack.back();
            stack.pop_back();
            pointsIn[size_t(id)] += count[c];
            const int cx = int(c % size_t(width)), cy = int(c / size_t(width));
            for (int dy = -footprintReach; dy <= footprintReach; ++dy)
                for (int dx = -footprintReach; dx <= footprintReach; ++dx) {
                    const int x = cx + dx, y = cy + dy;
                    if (x < 0 || y < 0 || x >= width || y >= height)
                        continue;
                    const size_t n = size_t(y) * size_t(width) + size_t(x);
                    if (count[n] > 0 && component[n] < 0) {
                        component[n] = id;
                        stack.push_back(n);
                    }
                }
        }
    }
    if (pointsIn.empty())
        return points;
    // The object is the component nearest the axis; a speck there does not count as one.
    const int largest = *std::max_element(pointsIn.begin(), pointsIn.end());
    int chosen = -1;
    double nearest = std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < count.size(); ++c) {
        if (component[c] < 0 || 20 * pointsIn[size_t(component[c])] < largest)
            continue;
        const Eigen::Vector2d centre = low + cell * Eigen::Vector2d(double(c % size_t(width)) + 0.5, double(c / size_t(width)) + 0.5);
        const double d = (centre - axis).norm();
        if (d < nearest) {
            nearest = d;
            chosen = component[c];
        }
    }
    std::vector<Eigen::Vector3d> kept;
    for (const Eigen::Vector3d &p : points)
        if (component[size_t(cellOf(p))] == chosen)
            kept.push_back(p);
    return kept;
}

double percentile(std::vector<double> v, double q)
{
    const size_t n = std::min(v.size() - 1, size_t(q * double(v.size() - 1)));
    std::nth_element(v.begin(), v.begin() + long(n), v.end());
    return v[n];
}

// The point nearest to every camera's optical axis: where the capture looked.
Eigen::Vector3d lookedAt(const std::vector<ObjectRegion::Camera> &cameras)
{
    Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (const auto &c : cameras) {
        const Eigen::Vector3d axis = c.cameraToWorld.block<3, 1>(0, 2).normalized();
        const Eigen::Matrix3d m = Eigen::Matrix3d::Identity() - axis * axis.transpose();
        a += m;
        b += m * c.cameraToWorld.block<3, 1>(0, 3);
    }
    return a.ldlt().solve(b);
}

double medianDistance(const std::vector<ObjectRegion::Camera> &cameras, const Eigen::Vector3d &centre)
{
    std::vector<double> d;
    for (const auto &c : cameras)
        d.push_back((c.cameraToWorld.block<3, 1>(0, 3) - centre).norm());
    return percentile(d, 0.5);
}

} // namespace

Eigen::Matrix4d ObjectRegion::cameraToObject(const Eigen::Matrix4d &cameraToWorld) const
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = rotation_ * cameraToWorld.block<3, 3>(0, 0);
    m.block<3, 1>(0, 3) = toObject(cameraToWorld.block<3, 1>(0, 3));
    return m;
}

bool ObjectRegion::contains(const Eigen::Vector3d &p) const
{
    const Eigen::Vector3d margin = Eigen::Vector3d::Constant(0.08 * (boundsMax_ - boundsMin_).maxCoeff());
    return (p.array() >= (boundsMin_ - margin).array()).all() && (p.array() <= (boundsMax_ + margin).array()).all()
        && (!hasSupport_ || heightAboveSupport(p) > clearance_)
        && (!limit_ || ((p.head<2>().array() >= limit_->min().head<2>().array()).all()
                        && (p.head<2>().array() <= limit_->max().head<2>().array()).all() && p.z() <= limit_->max().z()));
}

void ObjectRegion::keepWithin(const Eigen::AlignedBox3d &box)
{
    limit_ = box;
    for (int k = 0; k < 3; ++k) {
        boundsMin_[k] = std::clamp(boundsMin_[k], box.min()[k], box.max()[k]);
        boundsMax_[k] = std::clamp(boundsMax_[k], box.min()[k], box.max()[k]);
    }
    if (hasSupport_)
        boundsMin_.z() = std::min(boundsMin_.z(), 0.0);
}

void ObjectRegion::scaleBy(double factor)
{
    scale_ *= factor;
    boundsMin_ *= factor;
    boundsMax_ *= factor;
    clearance_ *= factor;
    if (limit_)
        limit_ = Eigen::AlignedBox3d(limit_->min() * factor, limit_->max() * factor);
}

double ObjectRegion::ringRadius(const std::vector<Camera> &cameras) const
{
    std::vector<double> d;
    for (const auto &c : cameras)
        d.push_back((toObject(c.cameraToWorld.block<3, 1>(0, 3)).head<2>() - axis_).norm());
    return percentile(d, 0.5);
}

bool ObjectRegion::fitBox(const std::vector<Eigen::Vector3d> &objectPoints)
{
    // What lies beyond the cameras (the room, points triangulated far off) is not the
    // object, and would spread the footprint too wide to find it in.
    std::vector<Eigen::Vector3d> near;
    for (const Eigen::Vector3d &p : objectPoints)
        if ((p.head<2>() - axis_).norm() < reach_)
            near.push_back(p);
    // Points of the support that rise above it by noise would widen the box far beyond the
    // object: its sides come from the points clearly above the support.
    double floor = -std::numeric_limits<double>::infinity();
    if (hasSupport_) {
        std::vector<double> heights;
        for (const Eigen::Vector3d &p : near)
            if (p.z() > clearance_)
                heights.push_back(p.z());
        if (heights.size() < 30)
            return false;
        floor = std::max(clearance_, 0.08 * percentile(heights, 0.99));
    }
    std::vector<Eigen::Vector3d> above;
    for (const Eigen::Vector3d &p : near)
        if (p.z() > floor)
            above.push_back(p);
    std::vector<double> axis[3];
    for (const Eigen::Vector3d &p : standingAt(above, axis_, cell_))
        for (int k = 0; k < 3; ++k)
            axis[k].push_back(p[k]);
    if (axis[0].size() < 30)
        return false;
    for (int k = 0; k < 3; ++k) {
        boundsMin_[k] = percentile(axis[k], 0.01);
        boundsMax_[k] = percentile(axis[k], 0.99);
    }
    if (hasSupport_)
        boundsMin_.z() = 0;
    return (boundsMax_ - boundsMin_).minCoeff() > 0;
}

std::optional<ObjectRegion> ObjectRegion::inKnownFrame(const std::vector<Camera> &cameras, const std::vector<Eigen::Vector3d> &points)
{
    if (cameras.empty())
        return std::nullopt;
    ObjectRegion region;
    // Sparse points on the support scatter by about a millimetre at arm's length.
    const Eigen::Vector3d centre = lookedAt(cameras);
    const double distance = medianDistance(cameras, centre);
    region.clearance_ = std::max(0.002, 0.005 * distance);
    region.axis_ = centre.head<2>();
    region.cell_ = footprintCell * distance;
    region.reach_ = region.ringRadius(cameras);
    const std::vector<Eigen::Vector3d> seen = inViewOfMost(cameras, points);
    region.fitSupport(seen);
    if (!region.fitBox(seen))
        return std::nullopt;
    return region;
}

// The support as its own points lie: within a few degrees and a centimetre of z = 0, the
// plane most of them fit; kept at z = 0 when too few points say otherwise.
void ObjectRegion::fitSupport(const std::vector<Eigen::Vector3d> &points)
{
    std::vector<Eigen::Vector3d> low;
    for (const auto &p : points)
        if (std::abs(p.z()) < 0.01)
            low.push_back(p);
    if (low.size() < 30)
        return;
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> pick(0, low.size() - 1);
    const double tolerance = clearance_;
    size_t best = 0;
    for (const auto &p : low)
        best += std::abs(p.z()) < tolerance ? 1 : 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Eigen::Vector3d a = low[pick(random)], b = low[pick(random)], c = low[pick(random)];
        Eigen::Vector3d n = (b - a).cross(c - a);
        if (n.norm() < 1e-12)
            continue;
        n.normalize();
        if (n.z() < 0)
            n = -n;
        if (n.z() < std::cos(5.0 * M_PI / 180.0))
            continue;
        const double d = -n.dot(a);
        size_t count = 0;
        for (const auto &p : low)
            count += std::abs(n.dot(p) + d) < tolerance ? 1 : 0;
        if (count > best) {
            best = count;
            support_ = Eigen::Vector4d(n.x(), n.y(), n.z(), d);
        }
    }
}

std::optional<ObjectRegion> ObjectRegion::inNewFrame(const std::vector<Camera> &cameras, const std::vector<Eigen::Vector3d> &points,
                                                     double heightMetres)
{
    if (cameras.size() < 2)
        return std::nullopt;
    const Eigen::Vector3d centre = lookedAt(cameras);
    const double distance = medianDistance(cameras, centre);
    const std::vector<Eigen::Vector3d> seen = inViewOfMost(cameras, points);
    if (seen.size() < 30)
        return std::nullopt;

    // Up: across the ring the cameras walk, towards the top of their pictures.
    Eigen::Vector3d mean = Eigen::Vector3d::Zero(), pictureUp = Eigen::Vector3d::Zero();
    for (const auto &c : cameras) {
        mean += c.cameraToWorld.block<3, 1>(0, 3) / double(cameras.size());
        pictureUp -= c.cameraToWorld.block<3, 1>(0, 1);
    }
    Eigen::Vector3d up = pictureUp.normalized();
    if (cameras.size() >= 4) {
        Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
        for (const auto &c : cameras) {
            const Eigen::Vector3d d = c.cameraToWorld.block<3, 1>(0, 3) - mean;
            scatter += d * d.transpose();
        }
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
        // Only a ring (two wide directions, one narrow) says where up is.
        if (solver.eigenvalues()[0] < 0.25 * solver.eigenvalues()[1]) {
            const Eigen::Vector3d normal = solver.eigenvectors().col(0);
            up = normal.dot(pictureUp) >= 0 ? normal : Eigen::Vector3d(-normal);
        }
    }

    // The support: the plane, nearly level, under the object that holds most points.
    ObjectRegion region;
    const double tolerance = 0.004 * distance;
    std::mt19937 random(11);
    std::uniform_int_distribution<size_t> pick(0, seen.size() - 1);
    int bestCount = 0;
    Eigen::Vector3d bestNormal = up;
    double bestOffset = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const Eigen::Vector3d a = seen[pick(random)], b = seen[pick(random)], c = seen[pick(random)];
        Eigen::Vector3d n = (b - a).cross(c - a);
        if (n.norm() < 1e-12)
            continue;
        n.normalize();
        if (n.dot(up) < 0)
            n = -n;
        if (n.dot(up) < std::cos(25.0 * M_PI / 180.0))
            continue;
        const double offset = -n.dot(a);
        if (n.dot(centre) + offset <= 0)
            continue; // the object stands above its support
        int count = 0;
        for (const auto &p : seen)
            count += std::abs(n.dot(p) + offset) < tolerance ? 1 : 0;
        if (count > bestCount) {
            bestCount = count;
            bestNormal = n;
            bestOffset = offset;
        }
    }
    std::vector<double> heights;
    region.hasSupport_ = bestCount >= int(0.15 * double(seen.size()));
    if (region.hasSupport_) {
        // Refined over its inliers.
        Eigen::Vector3d m = Eigen::Vector3d::Zero();
        std::vector<Eigen::Vector3d> inliers;
        for (const auto &p : seen)
            if (std::abs(bestNormal.dot(p) + bestOffset) < tolerance) {
                inliers.push_back(p);
                m += p;
            }
        m /= double(inliers.size());
        Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
        for (const auto &p : inliers)
            scatter += (p - m) * (p - m).transpose();
        Eigen::Vector3d n = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(scatter).eigenvectors().col(0);
        up = n.dot(bestNormal) >= 0 ? n : Eigen::Vector3d(-n);
        bestOffset = -up.dot(m);
    }
    for (const auto &p : seen)
        heights.push_back(up.dot(p - centre));
    const double ground = region.hasSupport_ ? -up.dot(centre) - bestOffset : percentile(heights, 0.01);
    const Eigen::Vector3d origin = centre + ground * up;

    // Axes: Z up, X along the first camera's right, as level as it goes.
    Eigen::Vector3d x = cameras.front().cameraToWorld.block<3, 1>(0, 0);
    x = (x - x.dot(up) * up).normalized();
    if (!x.allFinite())
        x = up.unitOrthogonal();
    const Eigen::Vector3d y = up.cross(x);
    region.rotation_.row(0) = x.transpose();
    region.rotation_.row(1) = y.transpose();
    region.rotation_.row(2) = up.transpose();
    region.translation_ = -region.rotation_ * origin;
    region.clearance_ = 1.5 * tolerance;
    region.axis_ = Eigen::Vector2d::Zero(); // the origin is below where the cameras looked
    region.cell_ = footprintCell * distance;
    region.reach_ = region.ringRadius(cameras);
    std::vector<Eigen::Vector3d> objectPoints;
    for (const auto &p : seen)
        objectPoints.push_back(region.toObject(p));
    if (!region.fitBox(objectPoints))
        return std::nullopt;

    // Scale so the object is as tall as stated.
    const double height = region.boundsMax_.z() - (region.hasSupport_ ? 0.0 : region.boundsMin_.z());
    if (height <= 0)
        return std::nullopt;
    const double s = heightMetres / height;
    region.scale_ = s;
    region.boundsMin_ *= s;
    region.boundsMax_ *= s;
    region.clearance_ *= s;
    if (!region.hasSupport_) {
        // No support: the frame's origin moves to the object's lowest point.
        region.translation_.z() -= region.boundsMin_.z() / s;
        region.boundsMax_.z() -= region.boundsMin_.z();
        region.boundsMin_.z() = 0;
    }
    return region;
}
