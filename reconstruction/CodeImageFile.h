#pragma once

#include <QImage>
#include <QString>

class Console;

// The code image kept in the documents folder as a PNG, named after the capture's
// timestamp, so the user finds it among the files.
namespace CodeImageFile {
// Empty when there is no documents folder.
QString path(const QString &documentsFolder, const QString &timestamp);
// Writes `image` to `path` and tells the console how it went.
void write(const QImage &image, const QString &path, Console &console);
} // namespace CodeImageFile
