#pragma once

#include "AppOptions.h"
#include "Console.h"
#include "CredentialStore.h"
#include "DesktopDevice.h"
#include "DeviceProfile.h"
#include "DocumentsFolder.h"
#include "GuidanceResources.h"
#include "ReconstructionSession.h"
#include "SimulatedCaptureSession.h"
#include "SimulatedWorld.h"
#include "CameraSession.h"
#include "MotionManager.h"
#include "Logging.h"
#include "Scheduler.h"
#include "ServiceSettings.h"
#include "UuidSource.h"
#include "VideoDeviceChoice.h"

#include <QSettings>

#include <memory>

// The composition root's platform half: creates every platform service once and hands
// them down. Nothing else in the application creates a platform service.
class AppServices {
public:
    static constexpr const char *applicationId = "com.elomir.capture";

    // The simulated phone stands in for the device's camera and capture session, unless the
    // profile asks for the machine's own camera.
    AppServices(const AppOptions &options, const DeviceProfile &deviceProfile);
    ~AppServices();

    Logging &logging() { return *logging_; }
    Console &console() { return *console_; }
    QSettings &settings() { return *settings_; }
    const ServiceSettings &serviceSettings() const { return serviceSettings_; }
    CredentialStore &credentials() { return *credentials_; }
    DocumentsFolder &documents() { return documents_; }
    Scheduler &scheduler() { return *scheduler_; }
    DesktopDevice &device() { return *device_; }
    UuidSource &uuids() { return *uuids_; }
    const DeviceProfile &deviceProfile() const { return deviceProfile_; }
    ObjectCapture::SessionFactory &captureSessions() { return *captureSessions_; }
    Photogrammetry::SessionFactory &reconstructionSessions() { return *reconstructionSessions_; }
    const GuidanceResources &resources() const { return resources_; }
    // The simulated phone's world: the object, the phone the user walks with.
    SimulatedWorld &world() { return *world_; }
    std::unique_ptr<CameraSession> makeCameraSession();
    std::unique_ptr<MotionManager> makeMotionManager();

    // The profile named by --device-profile, or the default phone with guided capture.
    static std::optional<DeviceProfile> loadDeviceProfile(const AppOptions &options, QString *error);

private:
    std::unique_ptr<QIODevice> logOutput_;
    std::unique_ptr<Logging> logging_;
    std::unique_ptr<Console> console_;
    std::unique_ptr<QSettings> settings_;
    ServiceSettings serviceSettings_;
    std::unique_ptr<CredentialStore> credentials_;
    DocumentsFolder documents_;
    std::unique_ptr<Scheduler> scheduler_;
    std::unique_ptr<DesktopDevice> device_;
    std::unique_ptr<UuidSource> uuids_;
    DeviceProfile deviceProfile_;
    std::shared_ptr<SimulatedWorld> world_;
    std::unique_ptr<SimulatedCaptureSessionFactory> captureSessions_;
    std::unique_ptr<VideoDeviceChoice> videoDevices_;
    std::unique_ptr<ReconstructionSessionFactory> reconstructionSessions_;
    GuidanceResources resources_;
};
