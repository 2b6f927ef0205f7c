/*
 * Turns resource names into local file addresses, giving an empty one for whatever can't be found.
 */
#include "GuidanceResources.h"

#include <QCoreApplication>
#include <QFileInfo>

QUrl GuidanceResources::url(const QString &name, const QString &extension) const
{
    // An empty folder must stop here, since QDir would take it as the current directory.
    if (folder_.isEmpty() || name.isEmpty())
        return QUrl();
    const QString path = QDir(folder_).filePath(name + QLatin1Char('.') + extension);
    // A resource name never reaches outside the folder.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1String("..")) || !QFileInfo(path).isFile())
        return QUrl();
    return QUrl::fromLocalFile(path);
}

QString GuidanceResources::defaultFolder()
{
    // A folder beside the executable wins over the one set at build time.
    const QString besideExecutable = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("resources"));
    if (QFileInfo(besideExecutable).isDir())
        return besideExecutable;
#ifdef ELOMIR_GUIDANCE_RESOURCES_DIR
    return QStringLiteral(ELOMIR_GUIDANCE_RESOURCES_DIR);
#else
    return QString();
#endif
}
