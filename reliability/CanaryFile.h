#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A file that nothing may touch, watched by the kernel (inotify): every open, read,
// write, change of its attributes, move or removal is recorded, by the app or anyone.
class CanaryFile {
public:
    CanaryFile(QString path, const QByteArray &content);
    ~CanaryFile();
    CanaryFile(const CanaryFile &) = delete;
    CanaryFile &operator=(const CanaryFile &) = delete;

    bool isWatched() const { return watch_ >= 0; }
    QString path() const { return path_; }
    // What was done to the file since it was planted (or since the last call).
    QStringList touches();

private:
    QString path_;
    int fd_ = -1;
    int watch_ = -1;
};
