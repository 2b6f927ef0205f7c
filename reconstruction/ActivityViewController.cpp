/*
 * Passes the item list on to the device, which does the sharing.
 */
#include "ActivityViewController.h"

#include "Device.h"

void ActivityViewController::present(Device &device) const
{
    device.share(activityItems);
}
