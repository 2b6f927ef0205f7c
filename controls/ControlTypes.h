#pragma once

#include <QObject>

// Presentation facts every screen reads from its environment.
namespace ElomirControls {
Q_NAMESPACE

enum class ColorScheme { light, dark };
Q_ENUM_NS(ColorScheme)

// Width class of the screen: tablets are regular, phones compact.
enum class SizeClass { unknown, compact, regular };
Q_ENUM_NS(SizeClass)

} // namespace ElomirControls

using ElomirControls::ColorScheme;
using ElomirControls::SizeClass;
