#pragma once

#include <QString>

// The buttons every alert shares. The alert drawings look the same entries up by id
// (qsTrId), so the catalogue carries them from here.
namespace AlertTexts {
// Closes an alert.
QString ok();
// Closes an alert that offers a choice, choosing nothing.
QString cancel();
} // namespace AlertTexts
