#pragma once

#include "Device.h"

#include <QVariantList>

#include <optional>

// Presents the platform share sheet for a list of items (images, addresses, texts).
struct ActivityViewController {
    QVariantList activityItems;
    std::optional<QVariantList> applicationActivities; // none: the platform's own only

    // What the share did, for the screen to say; nothing when no item could be shared.
    ShareOutcome present(Device &device) const;
};
