#pragma once

#include <QColor>
#include <QString>

#include <optional>

// What the owner of a code set on its customisation pages: the model's real height, the
// page's and Quick Look's banner (title, call to action) and the code image's colours.
// Kept in the code's folder as "customisation.json".
struct CodeCustomisation {
    double heightCm = 0; // 0: as captured
    QString title;
    QString callToAction;
    QColor foreground = Qt::black;
    QColor background = Qt::white;

    static constexpr int maxTitleLength = 60;
    static constexpr int maxCallToActionLength = 40;
    static constexpr double minHeightCm = 1;
    static constexpr double maxHeightCm = 1000;
    // Dark modules on a light ground with at least this contrast (as WCAG measures it):
    // phone cameras read codes below it badly, and many readers never try them inverted.
    static constexpr double minContrast = 4.5;

    // WCAG's contrast ratio of two colours, 1...21.
    static double contrast(const QColor &a, const QColor &b);
    // Empty when a phone can scan dark `foreground` modules on `background`, else why not.
    static QString scannability(const QColor &foreground, const QColor &background);

    static std::optional<CodeCustomisation> read(const QString &codeFolder);
    bool write(const QString &codeFolder) const;
    static QString fileName() { return QStringLiteral("customisation.json"); }
};
