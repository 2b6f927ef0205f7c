/*
 * Finds a font size by trial: each candidate size is laid out with QTextLayout and its lines are
 * counted, going down one pixel at a time until the count fits.
 */
#include "TextFitting.h"

#include <QTextLayout>
#include <QTextOption>

namespace {
int lineCount(const QString &text, const QFont &font, qreal width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}
} // namespace

int fittingPixelSize(const QString &text, QFont font, qreal width, int maximumLines, int largest, int smallest)
{
    // Without a positive width there is nothing to wrap against, so no size is tried.
    if (width <= 0)
        return largest;
    for (int size = largest; size > smallest; --size) {
        font.setPixelSize(size);
        if (lineCount(text, font, width) <= maximumLines)
            return size;
    }
    return smallest;
}
