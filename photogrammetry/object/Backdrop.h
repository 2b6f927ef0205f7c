#pragma once

#include <Eigen/Core>

#include <vector>

// The large planes behind and under an object (a wall it hangs on or stands before, the
// table it stands on), found among the points seen: a plane every camera looks at from the
// same side, holding a large share of the points and reaching well beyond what stands off
// it. Its points are the room's, never the object's, even inside the object's region.
class Backdrop {
public:
    struct Plane {
        Eigen::Vector3d normal; // towards the cameras
        double offset = 0;      // normal . x + offset = 0 on the plane
        double distance(const Eigen::Vector3d &p) const { return normal.dot(p) + offset; }
    };

    // `tolerance`: how near a plane a point lies to be on it. `minimumReach`: how much
    // farther along it than what stands off it a plane's points spread.
    Backdrop(const std::vector<Eigen::Vector3d> &points, const std::vector<Eigen::Vector3d> &cameraCentres,
             double tolerance, int maxPlanes = 2, double minimumReach = 1.5);

    const std::vector<Plane> &planes() const { return planes_; }
    // Whether `p` lies on one of the planes, or behind it (seen from the cameras).
    bool holds(const Eigen::Vector3d &p) const;

private:
    std::vector<Plane> planes_;
    double tolerance_;
};
