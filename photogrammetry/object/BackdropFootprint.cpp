#include "BackdropFootprint.h"

#include <Eigen/Dense>

#include <cmath>

namespace {
constexpr int kMinimumPoints = 30; // fewer clearly off the plane: no footprint to tell by
constexpr long long kSpan = 1 << 20;
} // namespace

BackdropFootprint::BackdropFootprint(const Backdrop &backdrop, const std::vector<Eigen::Vector3d> &objectPoints,
                                     const Settings &settings)
    : settings_(settings)
{
    if (settings.cell <= 0)
        return;
    const int reach = int(std::ceil(settings.margin / settings.cell));
    for (const Backdrop::Plane &plane : backdrop.planes()) {
        Footprint f{plane, {}, {}, {}};
        f.u = plane.normal.unitOrthogonal();
        f.v = plane.normal.cross(f.u);
        std::unordered_set<long long> standing;
        size_t standingPoints = 0;
        for (const Eigen::Vector3d &p : objectPoints)
            if (plane.distance(p) > settings.near) {
                standing.insert(cellOf(f, p));
                ++standingPoints;
            }
        if (standingPoints < size_t(kMinimumPoints))
            continue;
        for (long long c : standing) {
            const long long cu = c / kSpan, cv = c % kSpan;
            for (int du = -reach; du <= reach; ++du)
                for (int dv = -reach; dv <= reach; ++dv)
                    if (du * du + dv * dv <= reach * reach)
                        f.cells.insert((cu + du) * kSpan + (cv + dv));
        }
        // The pieces near the plane, cells next to one another; one that lies mostly out
        // of the footprint lies under the object only by chance.
        std::unordered_set<long long> near;
        for (const Eigen::Vector3d &p : objectPoints)
            if (plane.distance(p) <= settings.near)
                near.insert(cellOf(f, p));
        std::unordered_set<long long> seen;
        for (long long start : near) {
            if (seen.count(start))
                continue;
            std::vector<long long> piece{start}, open{start};
            seen.insert(start);
            size_t out = 0;
            while (!open.empty()) {
                const long long c = open.back();
                open.pop_back();
                out += f.cells.count(c) ? 0 : 1;
                for (int du = -1; du <= 1; ++du)
                    for (int dv = -1; dv <= 1; ++dv) {
                        const long long next = c + du * kSpan + dv;
                        if (near.count(next) && seen.insert(next).second) {
                            piece.push_back(next);
                            open.push_back(next);
                        }
                    }
            }
            // Mostly out: a few stray points past a plaque's edge do not make it the room's.
            if (2 * out <= piece.size())
                continue;
            // Where the piece is hidden under the object no point of it was seen: its
            // cells are grown over the gaps.
            for (long long c : piece)
                for (int du = -reach; du <= reach; ++du)
                    for (int dv = -reach; dv <= reach; ++dv)
                        if (du * du + dv * dv <= reach * reach)
                            f.roomCells.insert(c + du * kSpan + dv);
        }
        footprints_.push_back(std::move(f));
    }
}

long long BackdropFootprint::cellOf(const Footprint &f, const Eigen::Vector3d &p) const
{
    const long long cu = (long long)(std::floor(f.u.dot(p) / settings_.cell)) + kSpan / 2;
    const long long cv = (long long)(std::floor(f.v.dot(p) / settings_.cell)) + kSpan / 2;
    return cu * kSpan + cv;
}

bool BackdropFootprint::isRoom(const Eigen::Vector3d &p) const
{
    for (const Footprint &f : footprints_)
        if (f.plane.distance(p) <= settings_.near && (!f.cells.count(cellOf(f, p)) || f.roomCells.count(cellOf(f, p))))
            return true;
    return false;
}
