// A device profile file as the simulator reads it: a profile that reads has values the
// simulated phone can run with.
#include "DeviceProfile.h"
#include "Require.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray json(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    const auto profile = DeviceProfile::fromJson(json, &error);
    if (!profile) {
        REQUIRE(!error.isEmpty());
        return 0;
    }
    REQUIRE(std::isfinite(profile->lightLevel));
    REQUIRE(profile->shotsPerPass > 0);
    if (profile->autopilot) {
        REQUIRE(std::isfinite(profile->autopilot->distanceMetres) && profile->autopilot->distanceMetres > 0);
        REQUIRE(std::isfinite(profile->autopilot->degreesPerSecond));
        REQUIRE(!profile->autopilot->passElevationDegrees.empty());
        for (const double elevation : profile->autopilot->passElevationDegrees)
            REQUIRE(std::isfinite(elevation));
    }
    return 0;
}
