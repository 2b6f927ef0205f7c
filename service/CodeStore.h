#pragma once

#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <optional>

// The codes the service has issued, in a folder of their own: one folder per code with
// the stored file and a meta.json that names it. Kept across restarts.
class CodeStore {
public:
    struct Code {
        QString name;       // the uploaded file's name
        QString filePath;   // stored file
        QString contentType;
        QString folder;     // the code's own folder
        QByteArray account; // SHA-256 of the key of the account it was saved to; empty: none

        // A video take (the service names their type itself); every other code is an upload.
        bool isTake() const { return contentType == QLatin1String("video/quicktime"); }
    };

    explicit CodeStore(QString folder);

    // Reads the codes stored before.
    void load();
    bool contains(const QString &id) const { return codes_.contains(id); }
    std::optional<Code> find(const QString &id) const;
    // A fresh path in the folder for a file about to be stored.
    QString incomingPath() const;
    // Makes a code for a file: moves `sourcePath` into the code's folder. Empty, with
    // `error`, on failure.
    QString store(const QString &name, const QString &contentType, const QString &sourcePath, QString *error);
    // Links a code to the account of `apiKey` (only the key's hash is kept). False when
    // the code is unknown or its meta.json cannot be written.
    bool saveToAccount(const QString &id, const QString &apiKey);
    // Whether `apiKey` is the key of the account the code was saved to.
    bool isOwner(const QString &id, const QString &apiKey) const;

    // Ten lower-case letters and digits.
    static bool isCodeId(const QString &text);
    // Writes `data` to `path` whole or not at all.
    static bool writeWhole(const QString &path, QByteArrayView data);

private:
    QString newCodeId() const;
    static QByteArray keyHash(const QString &apiKey);
    static bool writeMeta(const Code &code);

    QString folder_;
    QHash<QString, Code> codes_;
};
