/*
 * A missing device counts as a phone, hence compact width.
 */
#include "ScreenEnvironment.h"

#include "Device.h"

bool ScreenEnvironment::isTablet() const
{
    return device && device->idiom() == Device::Idiom::Tablet;
}
