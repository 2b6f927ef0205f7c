#pragma once

#include "PhotogrammetrySession.h"

#include <QString>

#include <limits>

// What each detail level may spend: the model's triangles, its texture atlas's side and
// the file it should fit in. Reduced is what the app uploads: slow uplinks and AR-code
// services' limits want it under 5 MB.
struct DetailBudget {
    const char *name;
    int triangles;     // at most; Raw keeps every triangle of the surface
    int textureSide;   // pixels, at most
    double fileMB;     // the USDZ should stay under this (0: no bound)

    static DetailBudget of(Photogrammetry::Detail detail)
    {
        using Photogrammetry::Detail;
        switch (detail) {
        case Detail::Preview: return {"preview", 10000, 1024, 1.5};
        case Detail::Reduced: return {"reduced", 40000, 2048, 5};
        case Detail::Medium: return {"medium", 100000, 4096, 20};
        case Detail::Full: return {"full", 400000, 4096, 60};
        case Detail::Raw: return {"raw", std::numeric_limits<int>::max(), 4096, 0};
        }
        return of(Detail::Reduced);
    }

    // One line for a help text or a summary: "reduced: 40,000 triangles, 2048 x 2048 texture, under 5 MB".
    QString describe() const
    {
        const QString triangleText = triangles == std::numeric_limits<int>::max()
                                         ? QStringLiteral("every triangle")
                                         : QStringLiteral("%L1 triangles").arg(triangles);
        const QString fileText = fileMB > 0 ? QStringLiteral(", under %1 MB").arg(fileMB) : QString();
        return QStringLiteral("%1: %2, %3 x %3 texture%4").arg(QLatin1String(name), triangleText).arg(textureSide).arg(fileText);
    }
};
