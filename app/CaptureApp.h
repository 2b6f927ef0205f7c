#pragma once

#include "AppDataModel.h"
#include "ContentView.h"
#include "GuidanceResources.h"
#include "CredentialStore.h"
#include "PublishingServiceClient.h"
#include "UuidSource.h"
#include "CameraSession.h"
#include "MotionManager.h"
#include "VideoCaptureView.h"

#include <functional>
#include "ReconstructionEnvironment.h"
#include "ScreenEnvironment.h"

#include <QQmlApplicationEngine>

#include <memory>

class Device;

// The application: the shared capture model, the root screen and its window. The
// platform services and session factories are handed in, so a test can start the same
// application on a manual clock.
class CaptureApp {
public:
    struct Services {
        Logging &logging;
        Console &console;
        QSettings &settings;
        const ServiceSettings &serviceSettings;
        const DocumentsFolder &documents;
        Scheduler &scheduler;
        Device &device;
        ObjectCapture::SessionFactory &captureSessions;
        Photogrammetry::SessionFactory &reconstructionSessions;
        const GuidanceResources &resources;
        ColorScheme colorScheme = ColorScheme::light;
        // For the result flow (publishing); without them the reconstruction sheet has no result screen.
        CredentialStore *credentials = nullptr;
        UuidSource *uuids = nullptr;
        // The video mode's camera and motion sensor; without them the video screen is missing.
        std::function<std::unique_ptr<CameraSession>()> makeCameraSession;
        std::function<std::unique_ptr<MotionManager>()> makeMotionManager;
        QString temporaryDirectory; // where takes are recorded
    };

    // The process's one model (`AppDataModel::shared`) or, for a test, a model of its own.
    enum class Model { shared, owned };

    // Creating the model starts the first capture; the root screen is ready to appear.
    CaptureApp(const Services &services, Model model);
    ~CaptureApp();

    AppDataModel &appModel() const { return *appModel_; }
    ContentView &contentView() const { return *contentView_; }
    const ScreenEnvironment &environment() const { return environment_; }

    // Opens the window; the root screen's first appearance follows. False when the QML fails.
    bool show(QQmlApplicationEngine &engine);

private:
    std::unique_ptr<AppDataModel> ownedModel_;
    AppDataModel *appModel_ = nullptr;
    ScreenEnvironment environment_;
    std::unique_ptr<PublishingServiceClient> publisher_;
    std::unique_ptr<ReconstructionEnvironment> reconstruction_;
    std::function<VideoCaptureView *(QObject *parent)> makeVideoCaptureView(const Services &services);
    std::unique_ptr<ContentView> contentView_;
};
