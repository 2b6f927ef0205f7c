#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

// The pieces standing on a support (Z up, the support at z = 0), told apart where they
// come within millimetres of each other: measured points fill voxels, each piece rises
// from a foot of its own on the support, and where two pieces touch they are parted along
// the cut through the fewest views' worth of surface. A handle or a thin part joins its
// object through surface every view sees; the gap to a neighbour is seen by few, as the
// neighbour hides it.
class StandingPieces {
public:
    // `voxel` in metres; points at or below `clearance` are the support's.
    StandingPieces(double voxel, double clearance);

    // A point one view measured; add a view's points together, before the next view's.
    void add(const Eigen::Vector3d &point, int view);

    // Keeps the piece whose foot lies nearest `axis` (within `reach`); false when none does.
    bool separate(const Eigen::Vector2d &axis, double reach);

    // After separate(): whether a point added before is of that piece (never one of the
    // support).
    bool isObject(const Eigen::Vector3d &point) const;

private:
    struct Voxel {
        int views = 0;
        int lastView = -1;
    };
    using Key = std::int64_t;
    Key keyOf(const Eigen::Vector3d &point) const;
    bool bordersOthers(Key key) const;

    double voxel_;
    double clearance_;
    std::unordered_map<Key, Voxel> voxels_;
    std::unordered_set<Key> object_;
    std::unordered_set<Key> others_;
};
