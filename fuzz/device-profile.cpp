// A device profile file as the simulator reads it: a profile that reads has values the
// simulated phone can run with.
#include "DeviceProfile.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {
void require(bool condition)
{
    if (!condition)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray json(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    const auto profile = DeviceProfile::fromJson(json, &error);
    if (!profile) {
        require(!error.isEmpty());
        return 0;
    }
    require(std::isfinite(profile->lightLevel));
    require(profile->shotsPerPass > 0);
    if (profile->autopilot) {
        require(std::isfinite(profile->autopilot->distanceMetres) && profile->autopilot->distanceMetres > 0);
        require(std::isfinite(profile->autopilot->degreesPerSecond));
        require(!profile->autopilot->passElevationDegrees.empty());
        for (const double elevation : profile->autopilot->passElevationDegrees)
            require(std::isfinite(elevation));
    }
    return 0;
}
