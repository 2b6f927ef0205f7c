#include "DownloadDestination.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace DownloadDestination {

namespace {

// Characters that separate or could pass for path separators on some platform.
bool isSeparator(QChar c)
{
    switch (c.unicode()) {
    case '/':
    case '\\':
    case ':':
    case 0x2044: // fraction slash
    case 0x2215: // division slash
    case 0x29F5: // reverse solidus operator
    case 0xFF0F: // fullwidth solidus
    case 0xFF3C: // fullwidth reverse solidus
        return true;
    default:
        return false;
    }
}

constexpr int maximumNameBytes = 255;
const QString fallbackName = QStringLiteral("download");

// Cuts `name` to the byte limit, keeping its extension when it has a short one.
QString limitLength(const QString &name)
{
    if (name.toUtf8().size() <= maximumNameBytes)
        return name;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
    QString stem = name.left(name.size() - extension.size());
    while (!stem.isEmpty() && (stem + extension).toUtf8().size() > maximumNameBytes) {
        stem.chop(1);
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return stem.isEmpty() ? fallbackName : stem + extension;
}

} // namespace

QString safeFileName(const QString &suggestedName)
{
    // Only the last component counts: whatever folders the name carries are dropped.
    QString last;
    QString current;
    for (const QChar c : suggestedName) {
        if (isSeparator(c)) {
            if (!current.trimmed().isEmpty())
                last = current;
            current.clear();
        } else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
                   || c.category() == QChar::Other_NotAssigned) {
            continue; // control, bidirectional override and unassigned characters
        } else {
            current.append(c);
        }
    }
    if (!current.trimmed().isEmpty())
        last = current;

    QString name = last.trimmed();
    // No hidden files, and so never "." or "..".
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    // Trailing dots and spaces are dropped by some file systems, making names collide.
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    name = name.trimmed();
    if (name.isEmpty())
        return fallbackName;
    return limitLength(name);
}

QString freePath(const QString &folder, const QString &suggestedName, const QSet<QString> &reserved)
{
    const QString name = safeFileName(suggestedName);
    const QDir dir(folder);
    const int dot = name.indexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? name.mid(dot) : QString(); // "archive.tar.gz" keeps ".tar.gz"
    const QString stem = name.left(name.size() - extension.size());
    const auto taken = [&reserved](const QString &path) {
        return QFileInfo::exists(path) || QFileInfo(path).isSymLink() || reserved.contains(path);
    };
    QString candidate = dir.filePath(name);
    for (int n = 1; taken(candidate); ++n) {
        const QString suffix = QStringLiteral("-%1").arg(n) + extension;
        // Shorten the stem, never the counter, so every candidate differs.
        QString shortStem = stem;
        while (!shortStem.isEmpty() && (shortStem + suffix).toUtf8().size() > maximumNameBytes) {
            shortStem.chop(1);
            if (!shortStem.isEmpty() && shortStem.back().isHighSurrogate())
                shortStem.chop(1);
        }
        candidate = dir.filePath((shortStem.isEmpty() ? fallbackName : shortStem) + suffix);
    }
    return candidate;
}

} // namespace DownloadDestination
