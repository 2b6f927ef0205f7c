/*
 * Files each shot's elevation under one of 24 azimuth sectors; isComplete then wants all sectors
 * filled and their latest elevations within one band.
 */
#include "PassCoverage.h"

#include <algorithm>
#include <cmath>

void PassCoverage::addShot(const QVector3D &direction)
{
    const double azimuth = std::atan2(direction.y(), direction.x()) * 180.0 / M_PI + 180.0;
    // Sectors are 15 degrees wide, so azimuth 200 falls in sector 13. The clamp puts 360 itself
    // into the last one.
    const size_t sector = size_t(std::clamp(int(azimuth / (360.0 / sectors)), 0, sectors - 1));
    seen_[sector] = true;
    elevations_[sector] = std::atan2(direction.z(), std::hypot(direction.x(), direction.y())) * 180.0 / M_PI;
}

bool PassCoverage::isComplete() const
{
    if (!std::all_of(seen_.begin(), seen_.end(), [](bool s) { return s; }))
        return false;
    const auto [low, high] = std::minmax_element(elevations_.begin(), elevations_.end());
    return *high - *low <= heightBandDegrees;
}

void PassCoverage::reset()
{
    seen_.fill(false);
    elevations_.fill(0.0);
}
