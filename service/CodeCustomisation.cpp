/*
 * Checks, loads and stores the look and size settings of one code as a JSON file in its folder.
 * scannability() rests on luminance() and contrast() and is applied by read() as well, so a pair
 * of colours it refuses never comes back from disk. write() stores the values unchecked; the
 * limits are enforced on reading.
 */
#include "CodeCustomisation.h"

#include "CodeStore.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {
// WCAG's relative luminance: each channel is made linear before weighting, giving 0 for black and
// 1 for white.
double luminance(const QColor &c)
{
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
} // namespace

double CodeCustomisation::contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    // The order of the colours does not matter. Black and white give 1.05 / 0.05 = 21; equal
    // colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString CodeCustomisation::scannability(const QColor &foreground, const QColor &background)
{
    if (!foreground.isValid() || !background.isValid())
        return QStringLiteral("The colours must be given as #rrggbb.");
    // contrast() is symmetric and would pass white on black, so the direction is tested first.
    if (luminance(foreground) >= luminance(background))
        return QStringLiteral("The code's colour must be darker than its background: most phones cannot read a light code on a dark ground.");
    const double ratio = contrast(foreground, background);
    // On white, #767676 (about 4.54) passes and #777777 (about 4.48) does not.
    if (ratio < minContrast)
        return QStringLiteral("The colours are too close for a phone to scan the code (contrast %1:1, at least %2:1 needed).")
            .arg(ratio, 0, 'f', 1)
            .arg(minContrast, 0, 'f', 1);
    return {};
}

std::optional<CodeCustomisation> CodeCustomisation::read(const QString &codeFolder)
{
    QFile file(QDir(codeFolder).filePath(fileName()));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Malformed JSON gives an empty object, and with it the defaults; only a file that cannot be
    // opened gives nullopt.
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    CodeCustomisation c;
    c.heightCm = o.value(QStringLiteral("heightCm")).toDouble();
    // Written as a negation so that NaN fails too. A missing height reads as 0 and stays "as
    // captured".
    if (!(c.heightCm >= minHeightCm && c.heightCm <= maxHeightCm))
        c.heightCm = 0;
    c.title = o.value(QStringLiteral("title")).toString().left(maxTitleLength);
    c.callToAction = o.value(QStringLiteral("callToAction")).toString().left(maxCallToActionLength);
    const QColor fg(o.value(QStringLiteral("foreground")).toString());
    const QColor bg(o.value(QStringLiteral("background")).toString());
    // Colours that would make the code unreadable are never taken from disk either.
    if (scannability(fg, bg).isEmpty()) {
        // Both colours are taken or neither: one of them beside a default could be unreadable.
        c.foreground = fg;
        c.background = bg;
    }
    return c;
}

bool CodeCustomisation::write(const QString &codeFolder) const
{
    // name() writes #rrggbb, which read() parses back; an alpha value is not kept.
    const QJsonObject o{{QStringLiteral("heightCm"), heightCm},
                        {QStringLiteral("title"), title},
                        {QStringLiteral("callToAction"), callToAction},
                        {QStringLiteral("foreground"), foreground.name()},
                        {QStringLiteral("background"), background.name()}};
    return CodeStore::writeWhole(QDir(codeFolder).filePath(fileName()), QJsonDocument(o).toJson());
}
