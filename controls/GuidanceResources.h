#pragma once

#include <QDir>
#include <QString>
#include <QUrl>

// The application's pictures and pass tutorial videos, looked up by name in a resource
// folder. A missing resource gives an empty address, so screens can fall back.
class GuidanceResources {
public:
    explicit GuidanceResources(QString folder = QString()) : folder_(std::move(folder)) {}

    // "<name>.<extension>" in the folder, or an empty address when there is no such file.
    QUrl url(const QString &name, const QString &extension) const;
    const QString &folder() const { return folder_; }

    // The folder shipped next to the executable (or the build's resource folder).
    static QString defaultFolder();

private:
    QString folder_;
};
