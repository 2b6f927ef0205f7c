#include "Device.h"

#include <QPointer>

Device::AwakeHold Device::keepAwake()
{
    if (awakeHolds_++ == 0)
        setIdleTimerDisabled(true);
    QPointer<Device> self(this);
    // Never read through: the pointer only makes the hold a non-empty handle.
    return AwakeHold(static_cast<void *>(this), [self](void *) {
        if (self && --self->awakeHolds_ == 0)
            self->setIdleTimerDisabled(false);
    });
}
