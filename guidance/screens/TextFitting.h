#pragma once

#include <QFont>
#include <QString>

// The largest pixel size from `largest` down to `smallest` at which `text`, word-wrapped
// to `width`, takes at most `maximumLines` lines; `smallest` when none does.
int fittingPixelSize(const QString &text, QFont font, qreal width, int maximumLines, int largest, int smallest);
