#pragma once

#include <QVariantList>

#include <optional>

class Device;

// Presents the platform share sheet for a list of items (images, addresses, texts).
struct ActivityViewController {
    QVariantList activityItems;
    std::optional<QVariantList> applicationActivities; // none: the platform's own only

    void present(Device &device) const;
};
