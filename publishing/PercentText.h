#pragma once

#include <QLocale>
#include <QString>

// A fraction as the locale writes a percentage, whole numbers only: "42%" in English,
// "42 %" in French, "%42" in Turkish. The sign's place and spacing are the locale's.
namespace PercentText {
QString of(double fraction, const QLocale &locale = QLocale());
}
