/*
 * Sets up one test's services inside a single temporary folder, which holds the settings file, the
 * documents and the pictures. The folder member is declared first because the others take their
 * paths from it while they are constructed.
 */
#include "TestServices.h"

#include "ElomirResources.h"
#include "Localization.h"

#include <QCoreApplication>
#include <QDir>

QUuid SequenceUuidSource::next()
{
    ++counter_;
    // The counter fills the last group as 12 hexadecimal digits, so the tenth UUID ends in
    // 00000000000a.
    return QUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(counter_, 12, 16, QChar('0')));
}

namespace {
QString makeUserDocuments(const QTemporaryDir &temp)
{
    const QString path = QDir(temp.path()).filePath(QStringLiteral("Documents"));
    QDir().mkpath(path);
    return path;
}
} // namespace

TestServices::TestServices()
    : settings(std::make_unique<QSettings>(QDir(temp.path()).filePath("settings.ini"), QSettings::IniFormat)),
      documents(makeUserDocuments(temp))
{
    DesktopDevice::Profile profile;
    profile.opensUrlsExternally = false;
    profile.photoLibraryPath = QDir(temp.path()).filePath(QStringLiteral("Pictures/Elomir"));
    device = std::make_unique<DesktopDevice>(profile);
}

QString TestServices::userDocumentsPath() const
{
    return QDir(temp.path()).filePath(QStringLiteral("Documents"));
}

void installTestLocalization()
{
    static bool installed = false;
    if (installed)
        return;
    initElomirResources();
    // Keeps the result, so a failed installation is tried again at the next call. The application
    // object must already exist.
    installed = Localization::install(*QCoreApplication::instance());
}
