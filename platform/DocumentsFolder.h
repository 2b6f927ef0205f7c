#pragma once

#include <QString>

// The application's documents folder: "<user documents>/Elomir", never the user's
// documents folder itself, because the application deletes folders below it.
class DocumentsFolder {
public:
    // `userDocumentsPath` is the platform's documents folder; empty means none was found.
    explicit DocumentsFolder(QString userDocumentsPath);
    static DocumentsFolder platformDefault();

    // Looked up without creating it; empty when there is no documents folder.
    QString path() const;
    // Creates the folder if needed; empty when it cannot be found or made.
    QString ensureCreated() const;
    // `name` joined below the folder; empty when there is no documents folder.
    QString filePath(const QString &name) const;

private:
    QString userDocumentsPath_;
};
