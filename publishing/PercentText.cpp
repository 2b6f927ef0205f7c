#include "PercentText.h"

#include <unicode/unum.h>

#include <cmath>
#include <memory>

QString PercentText::of(double fraction, const QLocale &locale)
{
    UErrorCode status = U_ZERO_ERROR;
    const QByteArray name = locale.name().toLatin1(); // "fr_FR": an ICU locale id
    std::unique_ptr<UNumberFormat, decltype(&unum_close)> format(
        unum_open(UNUM_PERCENT, nullptr, 0, name.constData(), nullptr, &status), &unum_close);
    if (U_SUCCESS(status)) {
        unum_setAttribute(format.get(), UNUM_MAX_FRACTION_DIGITS, 0);
        UChar buffer[64];
        const int32_t length = unum_formatDouble(format.get(), fraction, buffer, 64, nullptr, &status);
        if (U_SUCCESS(status) && length < 64)
            return QString(reinterpret_cast<const QChar *>(buffer), length);
    }
    // Without the locale data: the number and the sign, as most locales write them.
    return locale.toString(std::round(fraction * 100.0), 'f', 0) + locale.percent();
}
