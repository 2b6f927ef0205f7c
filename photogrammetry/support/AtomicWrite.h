#pragma once

#include <QByteArray>
#include <QSaveFile>
#include <QString>

// Writes `bytes` to `path` whole or not at all: a reader never sees half a model.
inline bool writeAtomically(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
