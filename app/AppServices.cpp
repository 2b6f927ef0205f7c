/*
 * Builds the long-lived services the application borrows by reference, choosing between platform
 * defaults and command-line overrides. The caller first turns the options into a device profile
 * with loadDeviceProfile() and passes the result to the constructor, which creates the services in
 * dependency order. One scheduler and one simulated world are shared by the capture session
 * factory and by the cameras and motion managers made later on request.
 */
#include "AppServices.h"

#include "KeychainCredentialStore.h"
#include "SimulatedVideoDevices.h"

#include <QFile>

#include <cstdio>

namespace {
std::unique_ptr<QSettings> openSettings(const QString &file)
{
    // A named file is read as INI on every platform; without a name QSettings uses the platform's
    // own store.
    if (!file.isEmpty())
        return std::make_unique<QSettings>(file, QSettings::IniFormat);
    return std::make_unique<QSettings>(QStringLiteral("Elomir"), QStringLiteral("Elomir Capture"));
}
} // namespace

namespace {
Device::Idiom idiomOf(const DeviceProfile &profile)
{
    // Whatever is not a tablet counts as a phone.
    return profile.idiom == DeviceProfile::Idiom::tablet ? Device::Idiom::Tablet : Device::Idiom::Phone;
}

Device::Orientation orientationOf(const DeviceProfile &profile)
{
    switch (profile.orientation) {
    case DeviceProfile::Orientation::portrait: return Device::Orientation::Portrait;
    case DeviceProfile::Orientation::portraitUpsideDown: return Device::Orientation::PortraitUpsideDown;
    case DeviceProfile::Orientation::landscapeLeft: return Device::Orientation::LandscapeLeft;
    case DeviceProfile::Orientation::landscapeRight: return Device::Orientation::LandscapeRight;
    case DeviceProfile::Orientation::faceUp: return Device::Orientation::FaceUp;
    case DeviceProfile::Orientation::faceDown: return Device::Orientation::FaceDown;
    case DeviceProfile::Orientation::unknown: return Device::Orientation::Unknown;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new orientation is left out.
    return Device::Orientation::Unknown;
}
} // namespace

std::optional<DeviceProfile> AppServices::loadDeviceProfile(const AppOptions &options, QString *error)
{
    // No file named is not an error: the default profile comes back and *error stays untouched.
    if (options.deviceProfile.isEmpty())
        return DeviceProfile{};
    return DeviceProfile::fromFile(options.deviceProfile, error);
}

AppServices::AppServices(const AppOptions &options, const DeviceProfile &deviceProfile)
    : documents_(options.documentsRoot.isEmpty() ? DocumentsFolder::platformDefault() : DocumentsFolder(options.documentsRoot)),
      deviceProfile_(deviceProfile),
      resources_(GuidanceResources::defaultFolder())
{
    auto stderrFile = std::make_unique<QFile>();
    stderrFile->open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    logOutput_ = std::move(stderrFile);
    // The sink gets a bare pointer to the output. logOutput_ is declared before logging_ and so is
    // destroyed after it, an order the members must keep.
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
    scheduler_ = std::make_unique<RealScheduler>(options.demoSpeed);
    DesktopDevice::Profile profile;
    profile.opensUrlsExternally = !options.headless;
    profile.idiom = idiomOf(deviceProfile_);
    profile.orientation = orientationOf(deviceProfile_);
    device_ = std::make_unique<DesktopDevice>(profile);
    uuids_ = std::make_unique<RandomUuidSource>();
    // Shared, so that guided capture and the video devices see the same object and phone. It is
    // built from the profile, and the session factory below needs it.
    world_ = std::make_shared<SimulatedWorld>(deviceProfile_);
    captureSessions_ = std::make_unique<SimulatedCaptureSessionFactory>(*scheduler_, world_);
    reconstructionSessions_ = std::make_unique<ReconstructionSessionFactory>(logging_->logger(QStringLiteral("ReconstructionEngine")));
}

std::unique_ptr<CameraSession> AppServices::makeCameraSession()
{
    // The caller owns the new session; it works on this object's scheduler, so it should be gone
    // before AppServices is.
    return SimulatedVideoDevices::makeCamera(*scheduler_, world_);
}

std::unique_ptr<MotionManager> AppServices::makeMotionManager()
{
    return SimulatedVideoDevices::makeMotionManager(*scheduler_, world_);
}

AppServices::~AppServices()
{
    // Runs before the members are destroyed, so Qt messages no longer reach a logger that is about
    // to go.
    Logging::uninstallQtMessageHandler();
}
