/*
 * Makes a time-named scan folder with three subfolders and returns an object that holds their
 * paths. create() first makes the scan folder through makeScanFolder, which gets the parent path
 * from scansFolder, and then passes each subfolder to makeFolder. The first folder that fails ends
 * the run with null, and folders made before it stay on disk. File system errors come back as
 * empty or false results, not as exceptions.
 */
#include "CaptureFolderManager.h"

#include "DateFormats.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace {
bool isDirectory(const QString &path)
{
    // With an error code the query returns false for a missing path or a failed lookup instead of
    // throwing. The code itself is dropped, since both cases mean there is no directory to use.
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(path.toStdString()), ec);
}
} // namespace

std::unique_ptr<CaptureFolderManager> CaptureFolderManager::create(const DocumentsFolder &documents,
                                                                   QSettings &settings, const Scheduler &clock,
                                                                   const Logging &logging)
{
    const Logger logger = logging.logger(QStringLiteral("CaptureFolderManager"));
    // One clock reading serves both the setting and the folder name, so they describe the same
    // moment. The setting stays written even if the folders then fail.
    const QDateTime now = clock.now();
    settings.setValue(QStringLiteral("timestamp"), now.toSecsSinceEpoch());

    const std::optional<QString> scanFolder = makeScanFolder(documents, now, logger);
    if (!scanFolder) {
        logger.error(QStringLiteral("Unable to create a new scan directory."));
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<CaptureFolderManager> manager(new CaptureFolderManager);
    manager->logger_ = logger;
    manager->rootScanFolder_ = *scanFolder;
    const QDir root(*scanFolder);
    manager->imagesFolder_ = root.filePath(QStringLiteral("Images"));
    manager->snapshotsFolder_ = root.filePath(QStringLiteral("Snapshots"));
    manager->modelsFolder_ = root.filePath(QStringLiteral("Models"));
    // makeFolder refuses a path that exists. If two calls get the same folder name, the second
    // passes makeScanFolder but fails here at "Images" and returns null.
    for (const QString &folder : {manager->imagesFolder_, manager->snapshotsFolder_, manager->modelsFolder_}) {
        if (!makeFolder(folder, logger))
            return nullptr;
    }
    return manager;
}

std::optional<QString> CaptureFolderManager::scansFolder(const DocumentsFolder &documents, const Logger &logger)
{
    const QString documentsPath = documents.path();
    if (documentsPath.isEmpty()) {
        logger.error(QStringLiteral("Can't get user document dir!"));
        return std::nullopt;
    }
    // Only builds the path. The folder is created later, together with the scan folder below it.
    return QDir(documentsPath).filePath(QStringLiteral("Scans"));
}

std::optional<QString> CaptureFolderManager::makeScanFolder(const DocumentsFolder &documents, const QDateTime &time,
                                                            const Logger &logger)
{
    const std::optional<QString> scans = scansFolder(documents, logger);
    if (!scans)
        return std::nullopt;
    const QString folder = QDir(*scans).filePath(DateFormats::iso8601(time));
    logger.notice(QStringLiteral("Creating capture path: \"%s\""), {folder});
    std::error_code ec;
    // Makes "Scans" too when it is missing. A directory that is already there is no error, so an
    // existing scan folder is accepted.
    std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), ec);
    if (ec) {
        logger.error(QStringLiteral("Failed to create capturepath=\"%s\" error=%s"),
                     {folder, QString::fromStdString(ec.message())});
        return std::nullopt;
    }
    if (!isDirectory(folder))
        return std::nullopt;
    return folder;
}

bool CaptureFolderManager::makeFolder(const QString &path, const Logger &logger)
{
    // A relative path would be resolved against the process's working directory, so it is refused
    // before anything is touched.
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    std::error_code ec;
    const std::filesystem::path fsPath(path.toStdString());
    // symlink_status does not follow links, so even a dangling link counts as existing. The call
    // fills ec before the right side of && reads it; a failed lookup is not treated as an existing
    // file and goes on to the creation step.
    if (std::filesystem::symlink_status(fsPath, ec).type() != std::filesystem::file_type::not_found && !ec) {
        logger.error(QStringLiteral("File already exists at %{private}s"), {path});
        return false;
    }
    logger.notice(QStringLiteral("Creating dir recursively: \"%{private}s\""), {path});
    ec.clear();
    std::filesystem::create_directories(fsPath, ec);
    if (ec)
        return false;
    if (isDirectory(path)) {
        logger.notice(QStringLiteral("... success creating dir."));
        return true;
    }
    logger.error(QStringLiteral("Dir \"%{private}s\" doesn't exist after creation!"), {path});
    return false;
}
