/*
 * Forwards the item list to the device and returns its outcome unchanged.
 */
#include "ActivityViewController.h"

#include "Device.h"

ShareOutcome ActivityViewController::present(Device &device) const
{
    return device.share(activityItems);
}
