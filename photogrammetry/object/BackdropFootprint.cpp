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
        std::vector<long long> standing;
        for (const Eigen::Vector3d &p : objectPoints)
            if (plane.distance(p) > settings.near)
                standing.push_back(cellOf(f, p));
        if (int(standing.size()) < kMinimumPoints)
            continue;
        for (long long c : standing) {
            const long long cu = c / kSpan, cv = c % kSpan;
            for (int du = -reach; du <= reach; ++du)
                for (int dv = -reach; dv <= reach; ++dv)
                    if (du * du + dv * dv <= reach * reach)
                        f.cells.insert((cu + du) * kSpan + (cv + dv));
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
        if (f.plane.distance(p) <= settings_.near && !f.cells.count(cellOf(f, p)))
            return true;
    return false;
}
