#include "AppServices.h"

#include "KeychainCredentialStore.h"

#include <QFile>

#include <cstdio>

namespace {
std::unique_ptr<QSettings> openSettings(const QString &file)
{
    if (!file.isEmpty())
        return std::make_unique<QSettings>(file, QSettings::IniFormat);
    return std::make_unique<QSettings>(QStringLiteral("Elomir"), QStringLiteral("Elomir Capture"));
}
} // namespace

AppServices::AppServices(const AppOptions &options)
    : documents_(options.documentsRoot.isEmpty() ? DocumentsFolder::platformDefault() : DocumentsFolder(options.documentsRoot))
{
    auto stderrFile = std::make_unique<QFile>();
    stderrFile->open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    logOutput_ = std::move(stderrFile);
    logging_ = std::make_unique<Logging>(QString::fromLatin1(applicationId),
                                         std::make_shared<JsonLinesLogSink>(logOutput_.get()),
                                         options.revealPrivateLogValues);
    logging_->installQtMessageHandler();
    console_ = std::make_unique<StdoutConsole>();
    settings_ = openSettings(options.settingsFile);
    serviceSettings_ = ServiceSettings::load(*settings_);
    credentials_ = std::make_unique<KeychainCredentialStore>(QString::fromLatin1(applicationId),
                                                             logging_->logger(QStringLiteral("CredentialStore")),
                                                             QStringList{QStringLiteral("APIKey")});
    scheduler_ = std::make_unique<RealScheduler>();
    DesktopDevice::Profile profile;
    profile.opensUrlsExternally = !options.headless;
    device_ = std::make_unique<DesktopDevice>(profile);
    uuids_ = std::make_unique<RandomUuidSource>();
}

AppServices::~AppServices()
{
    Logging::uninstallQtMessageHandler();
}
