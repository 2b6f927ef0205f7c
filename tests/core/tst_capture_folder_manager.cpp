/*
 * Checks how CaptureFolderManager lays out a scan on disk: a root folder named after the current
 * second, with Images, Snapshots and Models below it. Each test works in the folders of its own
 * TestServices, where the clock starts at a known time, so paths and the stored timestamp can be
 * compared exactly. The failure table puts an obstacle in the way first and then checks the logged
 * errors and the folders left behind.
 */
#include "CaptureFolderManager.h"
#include "TestServices.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace {
const QString scanName = QStringLiteral("2024-05-01T12:34:56Z"); // the manual clock's start
// The same instant as scanName in seconds since 1970: 1714521600 for midnight of that day plus
// 45296 for 12:34:56. Change both together.
constexpr qint64 scanSeconds = 1714566896;

// Makes the parent folders first, because QFile does not. QVERIFY only returns from this helper,
// so the calling test runs on after a failure, though it is marked as failed.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

QStringList lines(const CapturingLogSink &sink, LogLevel level)
{
    QStringList out;
    for (const LogRecord &record : sink.records()) {
        if (record.category == QLatin1String("CaptureFolderManager") && record.level == level)
            out << record.message;
    }
    return out;
}
} // namespace

class CaptureFolderManagerTest : public QObject {
    Q_OBJECT

private slots:
    void createsFourEmptyFoldersAndTheTimestamp()
    {
        TestServices services;
        auto manager = CaptureFolderManager::create(services.documents, *services.settings, services.scheduler,
                                                    services.logging);
        QVERIFY(manager);
        const QString scans = QDir(services.documents.path()).filePath(QStringLiteral("Scans"));
        QCOMPARE(manager->rootScanFolder(), QDir(scans).filePath(scanName));
        // Guards the expected name itself: the time keeps its colons and ends in Z for UTC, with
        // no replacement for the file system.
        QVERIFY(scanName.contains(':') && scanName.endsWith('Z'));
        QCOMPARE(manager->imagesFolder(), manager->rootScanFolder() + "/Images");
        QCOMPARE(manager->snapshotsFolder(), manager->rootScanFolder() + "/Snapshots");
        QCOMPARE(manager->modelsFolder(), manager->rootScanFolder() + "/Models");
        for (const QString &folder : {manager->imagesFolder(), manager->snapshotsFolder(), manager->modelsFolder()}) {
            QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
            QVERIFY(QDir(folder).isEmpty());
        }
        // Counts files as well as folders, so anything extra in the scan folder would show up
        // here.
        QCOMPARE(QDir(manager->rootScanFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 3);
        QCOMPARE(services.settings->value("timestamp").toLongLong(), scanSeconds);

        // The root path is logged in full but the three subfolders appear as private, so the same
        // pair of lines comes three times.
        QCOMPARE(lines(*services.logSink, LogLevel::Default),
                 (QStringList{QStringLiteral("Creating capture path: \"%1\"").arg(manager->rootScanFolder()),
                              "Creating dir recursively: \"<private>\"", "... success creating dir.",
                              "Creating dir recursively: \"<private>\"", "... success creating dir.",
                              "Creating dir recursively: \"<private>\"", "... success creating dir."}));
        QVERIFY(lines(*services.logSink, LogLevel::Error).isEmpty());

        // Dropping the manager deletes nothing.
        const QString root = manager->rootScanFolder();
        manager.reset();
        QVERIFY(QFileInfo(root + "/Images").isDir());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("obstacle"); // what is in the way, below the documents folder
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<QStringList>("leftFolders");
        // A null string stands for having no documents folder at all, which is different from
        // having no obstacle.
        QTest::newRow("no documents folder") << QString()
            << QStringList{"Can't get user document dir!", "Unable to create a new scan directory."} << QStringList{};
        // The temporary path is not known when the table is built, so @SCAN@ holds its place until
        // the test replaces it.
        QTest::newRow("Scans is a file") << "Scans"
            << QStringList{"Failed to create capturepath=\"@SCAN@\" error=Not a directory",
                           "Unable to create a new scan directory."}
            << QStringList{};
        // The slash at the end asks for a folder instead of a file. Even an existing folder counts
        // as a collision, so two scans cannot share one.
        QTest::newRow("scan of the same second has Images") << "Scans/" + scanName + "/Images/"
            << QStringList{"File already exists at <private>"} << QStringList{};
        // The folders are made in the order Images, Snapshots, Models. The first obstacle stops
        // the work and nothing is rolled back, so Images remains.
        QTest::newRow("Snapshots is a file") << "Scans/" + scanName + "/Snapshots"
            << QStringList{"File already exists at <private>"} << QStringList{"Images"};
        QTest::newRow("Models is a file") << "Scans/" + scanName + "/Models"
            << QStringList{"File already exists at <private>"} << QStringList{"Images", "Snapshots"};
    }

    void failures()
    {
        QFETCH(QString, obstacle);
        QFETCH(QStringList, errors);
        QFETCH(QStringList, leftFolders);
        TestServices services;
        const DocumentsFolder documents = obstacle.isNull() ? DocumentsFolder(QString()) : services.documents;
        const QString root = QDir(services.documents.path()).filePath("Scans/" + scanName);
        if (obstacle.endsWith('/'))
            QDir().mkpath(QDir(services.documents.path()).filePath(obstacle));
        else if (!obstacle.isEmpty())
            touch(QDir(services.documents.path()).filePath(obstacle));

        auto manager =
            CaptureFolderManager::create(documents, *services.settings, services.scheduler, services.logging);
        QVERIFY(!manager);
        // The timestamp is stored before any folder is tried, so it is there even when no manager
        // is returned.
        QCOMPARE(services.settings->value("timestamp").toLongLong(), scanSeconds); // written before failing
        errors.replaceInStrings("@SCAN@", root);
        QCOMPARE(lines(*services.logSink, LogLevel::Error), errors);
        for (const QString &name : leftFolders)
            QVERIFY2(QFileInfo(root + "/" + name).isDir(), qPrintable(name));
    }

    void makeFolderRefusesNonFileAddresses()
    {
        TestServices services;
        const Logger logger = services.logging.logger("CaptureFolderManager");
        QVERIFY(!CaptureFolderManager::makeFolder(QString(), logger));
        QVERIFY(!CaptureFolderManager::makeFolder(QStringLiteral("relative/folder"), logger));
        // Both refusals are reported by the return value alone; nothing is logged.
        QVERIFY(services.logSink->records().isEmpty());
        // A relative path would otherwise have been created below the working directory of the
        // test.
        QVERIFY(!QFileInfo::exists(QStringLiteral("relative")));
    }
};

// A QCoreApplication suffices here, since only files, settings and the log are involved.
QTEST_GUILESS_MAIN(CaptureFolderManagerTest)
#include "tst_capture_folder_manager.moc"
