/*
 * Turns the enumerations into their case names through Qt's meta-object data, and steps through
 * the orbits.
 */
#include "CaptureTypes.h"

#include <QMetaEnum>

namespace ElomirCore {

namespace {
template <typename E>
QString enumText(E value)
{
    // A value without a case gives a null key and so a null string.
    return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(int(value)));
}
} // namespace

QString text(ModelState state) { return enumText(state); }
QString text(Orbit orbit) { return enumText(orbit); }
QString text(OrbitState state) { return enumText(state); }

Orbit next(Orbit orbit)
{
    switch (orbit) {
    case Orbit::orbit1: return Orbit::orbit2;
    case Orbit::orbit2: return Orbit::orbit3;
    case Orbit::orbit3: return Orbit::orbit3;
    }
    return Orbit::orbit3;
}

} // namespace ElomirCore
