/*
 * Derives the application's own folder from the documents path given at construction; the folder
 * is made on disk by ensureCreated alone, so path and filePath can be called without side effects.
 */
#include "DocumentsFolder.h"

#include <QDir>
#include <QStandardPaths>

DocumentsFolder::DocumentsFolder(QString userDocumentsPath) : userDocumentsPath_(std::move(userDocumentsPath)) {}

DocumentsFolder DocumentsFolder::platformDefault()
{
    return DocumentsFolder(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

QString DocumentsFolder::path() const
{
    // QDir treats an empty path as the current directory, so without this check the result would
    // be a folder under wherever the process was started.
    if (userDocumentsPath_.isEmpty())
        return {};
    return QDir::cleanPath(QDir(userDocumentsPath_).absoluteFilePath(QStringLiteral("Elomir")));
}

QString DocumentsFolder::ensureCreated() const
{
    const QString folder = path();
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return {};
    return folder;
}

QString DocumentsFolder::filePath(const QString &name) const
{
    const QString folder = path();
    return folder.isEmpty() ? QString() : QDir(folder).filePath(name);
}
