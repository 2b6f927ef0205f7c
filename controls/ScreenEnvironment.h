#pragma once

#include "GuidanceResources.h"
#include "Logging.h"
#include "ServiceSettings.h"
#include "ControlTypes.h"

class AppDataModel;
class Device;
class Scheduler;

// What a screen finds in its environment: the shared capture model, the platform
// services it calls, and the presentation facts. Handed down from the root screen.
struct ScreenEnvironment {
    AppDataModel *appModel = nullptr;
    const Logging *logging = nullptr;
    Scheduler *scheduler = nullptr;
    Device *device = nullptr;
    const GuidanceResources *resources = nullptr;
    ServiceSettings serviceSettings;
    ColorScheme colorScheme = ColorScheme::light;

    Logger logger(const QString &category) const { return logging ? logging->logger(category) : Logger(); }
    bool isTablet() const;
    // Tablets are regular width, phones compact.
    SizeClass horizontalSizeClass() const { return isTablet() ? SizeClass::regular : SizeClass::compact; }
};
