#pragma once

#include <QObject>
#include <QString>

// The capture flow's enumerations, usable from QML. Text forms equal the case names.
namespace ElomirCore {
Q_NAMESPACE

enum class ModelState {
    notSet,
    ready,
    capturing,
    prepareToReconstruct,
    reconstructing,
    viewing,
    completed,
    restart,
    failed,
    videoCapture
};
Q_ENUM_NS(ModelState)

// The capture pass; ordered by raw value.
enum class Orbit { orbit1 = 0, orbit2 = 1, orbit3 = 2 };
Q_ENUM_NS(Orbit)

enum class OrbitState { initial, capturing };
Q_ENUM_NS(OrbitState)

QString text(ModelState state);
QString text(Orbit orbit);
QString text(OrbitState state);

// The following pass; the last pass stays the last.
Orbit next(Orbit orbit);
constexpr Orbit allOrbits[] = {Orbit::orbit1, Orbit::orbit2, Orbit::orbit3};

} // namespace ElomirCore

using ElomirCore::ModelState;
using ElomirCore::Orbit;
using ElomirCore::OrbitState;
