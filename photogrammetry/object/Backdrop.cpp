/*
 * Finds dominant planes by random sampling: three points propose a plane, and the one with the
 * most points near it wins the round. An accepted plane's points are removed before the next
 * round, so later planes are judged on what is left. Queries then use only the stored planes and
 * the tolerance.
 */
#include "Backdrop.h"

#include <Eigen/Dense>

#include <algorithm>
#include <random>

namespace {
constexpr double kMinimumShare = 0.2;  // of the points left, on the plane
constexpr int kTrials = 400;
} // namespace

Backdrop::Backdrop(const std::vector<Eigen::Vector3d> &points, const std::vector<Eigen::Vector3d> &cameraCentres,
                   double tolerance, int maxPlanes, double minimumReach)
    : tolerance_(tolerance)
{
    if (cameraCentres.empty())
        return;
    std::vector<Eigen::Vector3d> left = points;
    std::mt19937 random(11); // the same planes on every run
    for (int found = 0; found < maxPlanes && left.size() >= 30; ++found) {
        std::uniform_int_distribution<size_t> pick(0, left.size() - 1);
        Plane best;
        size_t bestCount = 0;
        for (int trial = 0; trial < kTrials; ++trial) {
            const Eigen::Vector3d &a = left[pick(random)], &b = left[pick(random)], &c = left[pick(random)];
            const Eigen::Vector3d n = (b - a).cross(c - a);
            // Repeated or collinear picks span no plane.
            if (n.norm() < 1e-12)
                continue;
            Plane plane{n.normalized(), 0};
            plane.offset = -plane.normal.dot(a);
            // Every camera on one side: a wall or a table, not a face of the object seen round.
            int front = 0;
            for (const Eigen::Vector3d &camera : cameraCentres)
                front += plane.distance(camera) > 0 ? 1 : 0;
            if (front != int(cameraCentres.size()) && front != 0)
                continue;
            // Negating both parts keeps the same plane but makes distances positive on the
            // cameras' side, which holds relies on.
            if (front == 0) {
                plane.normal = -plane.normal;
                plane.offset = -plane.offset;
            }
            const size_t count = size_t(std::count_if(left.begin(), left.end(), [&](const Eigen::Vector3d &p) {
                return std::abs(plane.distance(p)) < tolerance;
            }));
            if (count > bestCount) {
                bestCount = count;
                best = plane;
            }
        }
        if (double(bestCount) < kMinimumShare * double(left.size()))
            break;
        // It must reach well beyond what stands in front of it, measured along the plane.
        std::vector<Eigen::Vector3d> on, off;
        for (const Eigen::Vector3d &p : left)
            (std::abs(best.distance(p)) < tolerance ? on : off).push_back(p);
        // Root mean square distance from the mean, with the part along the normal removed; fewer
        // than three points count as no spread.
        auto spread = [&](const std::vector<Eigen::Vector3d> &set) {
            if (set.size() < 3)
                return 0.0;
            Eigen::Vector3d mean = Eigen::Vector3d::Zero();
            for (const auto &p : set)
                mean += p / double(set.size());
            double sum = 0;
            for (const auto &p : set) {
                const Eigen::Vector3d d = p - mean;
                sum += (d - best.normal * best.normal.dot(d)).squaredNorm();
            }
            return std::sqrt(sum / double(set.size()));
        };
        const double reach = spread(on), object = spread(off);
        // With the default 1.5, an object spread of 1 needs a reach of at least 1.5. Failing ends
        // the search, and planes found earlier stay.
        if (off.size() >= 10 && reach < minimumReach * object)
            break;
        planes_.push_back(best);
        left = std::move(off);
    }
}

bool Backdrop::holds(const Eigen::Vector3d &p) const
{
    // The distance is signed, so points far behind a plane count as well.
    return std::any_of(planes_.begin(), planes_.end(), [&](const Plane &plane) { return plane.distance(p) < tolerance_; });
}
