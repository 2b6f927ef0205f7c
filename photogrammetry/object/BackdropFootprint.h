#pragma once

#include "Backdrop.h"

#include <Eigen/Core>

#include <unordered_set>
#include <vector>

// What of the room lies close to a backdrop plane without being flat on it: a picture
// frame on the wall, a board on the table. The object casts a footprint on each plane, the
// cells over which its points stand clearly off it; near the plane, only what lies over
// that footprint (and a margin round it) is the object's: the plaque behind a head, the
// foot of a vase. Elsewhere near the plane is the room's, and so is all of a piece near it
// that lies mostly out past the footprint: the board a head stands on, under the head too.
class BackdropFootprint {
public:
    struct Settings {
        double near = 0;   // how close to a plane a point is near it
        double cell = 0;   // the footprint's cells, along the plane
        double margin = 0; // around the footprint, along the plane, still the object's
    };

    // `objectPoints`: the points taken for the object's, off the planes.
    BackdropFootprint(const Backdrop &backdrop, const std::vector<Eigen::Vector3d> &objectPoints, const Settings &settings);

    // Whether `p` lies near a plane, away from the object's footprint on it.
    bool isRoom(const Eigen::Vector3d &p) const;

private:
    struct Footprint {
        Backdrop::Plane plane;
        Eigen::Vector3d u, v; // along the plane
        std::unordered_set<long long> cells;
        std::unordered_set<long long> roomCells; // of pieces near the plane reaching out past the object
    };
    long long cellOf(const Footprint &f, const Eigen::Vector3d &p) const;

    std::vector<Footprint> footprints_;
    Settings settings_;
};
