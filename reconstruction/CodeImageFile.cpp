/*
 * Names and writes the PNG copy of a code image. The empty result of path() is accepted by
 * write(), which reports it as a missing documents folder, and each way out of write() leaves one
 * console line.
 */
#include "CodeImageFile.h"

#include "CodeImageData.h"
#include "Console.h"
#include "DownloadDestination.h"

#include <QDir>
#include <QSaveFile>
#include <QUrl>

QString CodeImageFile::path(const QString &documentsFolder, const QString &timestamp)
{
    if (documentsFolder.isEmpty())
        return {};
    // A timestamp of "1700" ends the name in "-1700.png", an empty one in "-default.png".
    const QString name = QStringLiteral("Elomir-Object-Capture-app-")
                         + (timestamp.isEmpty() ? QStringLiteral("default") : timestamp) + QStringLiteral(".png");
    // The setting is only ever a number; anything else must not lead out of the folder.
    return QDir(documentsFolder).filePath(DownloadDestination::safeFileName(name));
}

void CodeImageFile::write(const QImage &image, const QString &path, Console &console)
{
    if (path.isEmpty()) {
        console.writeLine(QStringLiteral("Error accessing documents directory"));
        return;
    }
    const QByteArray data = CodeImageData::png(image);
    if (data.isEmpty()) {
        console.writeLine(QStringLiteral("Error converting image to data"));
        return;
    }
    // QSaveFile puts the bytes in place only at commit(), so a failed write leaves an earlier file
    // at this path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        console.writeLine(QStringLiteral("Error saving image: ") + file.errorString());
        return;
    }
    console.writeLine(QStringLiteral("Image saved successfully to ") + QUrl::fromLocalFile(path).toString());
}
