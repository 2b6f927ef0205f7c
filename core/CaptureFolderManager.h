#pragma once

#include "DocumentsFolder.h"
#include "Logging.h"
#include "Scheduler.h"

#include <QSettings>
#include <QString>

#include <memory>
#include <optional>

// The folders of one scan: "Scans/<ISO 8601 time>/" below the application's documents
// folder, with "Images/", "Snapshots/" and "Models/". Owns nothing on disk.
class CaptureFolderManager {
public:
    // Writes the "timestamp" setting first, then makes the folders; none on failure.
    static std::unique_ptr<CaptureFolderManager> create(const DocumentsFolder &documents, QSettings &settings,
                                                        const Scheduler &clock, const Logging &logging);

    // "<documents>/Scans", or none when there is no documents folder.
    static std::optional<QString> scansFolder(const DocumentsFolder &documents, const Logger &logger);
    static bool makeFolder(const QString &path, const Logger &logger);

    const QString &rootScanFolder() const { return rootScanFolder_; }
    const QString &imagesFolder() const { return imagesFolder_; }
    const QString &snapshotsFolder() const { return snapshotsFolder_; }
    const QString &modelsFolder() const { return modelsFolder_; }

private:
    CaptureFolderManager() = default;
    static std::optional<QString> makeScanFolder(const DocumentsFolder &documents, const QDateTime &time,
                                                 const Logger &logger);

    Logger logger_;
    QString rootScanFolder_;
    QString imagesFolder_;
    QString snapshotsFolder_;
    QString modelsFolder_;
};
