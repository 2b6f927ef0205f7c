/*
 * Wires the capture model, the publishing client, the reconstruction environment and the root
 * ContentView together from services it is handed. The constructor builds them in that order,
 * because each later part receives pointers to earlier ones, and the destructor releases the view
 * side in reverse. show() then loads the window around the finished ContentView. Optional services
 * that are absent leave their part out instead of failing.
 */
#include "CaptureApp.h"

#include "Device.h"

CaptureApp::CaptureApp(const Services &services, Model model)
{
    const AppDataModel::Services modelServices{services.logging,   services.console,         services.settings,
                                               services.documents, services.scheduler,       services.captureSessions,
                                               services.reconstructionSessions};
    // appModel_ is a plain pointer in both cases; ownedModel_ is filled only for a model of its
    // own, so the shared one is not deleted here.
    if (model == Model::shared) {
        appModel_ = &AppDataModel::createShared(modelServices);
    } else {
        ownedModel_ = std::make_unique<AppDataModel>(modelServices);
        appModel_ = ownedModel_.get();
    }
    environment_.appModel = appModel_;
    environment_.logging = &services.logging;
    environment_.scheduler = &services.scheduler;
    environment_.device = &services.device;
    environment_.resources = &services.resources;
    environment_.serviceSettings = services.serviceSettings;
    environment_.colorScheme = services.colorScheme;
    // Publishing needs both a credential store and a UUID source. With either missing, publisher_
    // and reconstruction_ stay null, which also rules out the video screen.
    if (services.credentials && services.uuids) {
        publisher_ = std::make_unique<PublishingServiceClient>(services.serviceSettings, *services.credentials,
                                                               services.console, *services.uuids, services.scheduler);
        ReconstructionEnvironment::Services result;
        result.appModel = appModel_;
        result.logging = &services.logging;
        result.console = &services.console;
        result.scheduler = &services.scheduler;
        result.documents = services.documents;
        result.settings = &services.settings;
        result.device = &services.device;
        result.publisher = publisher_.get();
        result.siteName = services.serviceSettings.siteName;
        reconstruction_ = std::make_unique<ReconstructionEnvironment>(std::move(result));
    }
    // Comes last: ContentView copies environment_, and makeVideoCaptureView() reads publisher_ and
    // reconstruction_, so these must be filled by now.
    contentView_ = std::make_unique<ContentView>(
        environment_, ContentView::Services{services.settings, services.documents, reconstruction_.get(),
                                            makeVideoCaptureView(services)});
}

std::function<VideoCaptureView *(QObject *parent)> CaptureApp::makeVideoCaptureView(const Services &services)
{
    // An empty function tells ContentView that there is no video screen to make.
    if (!publisher_ || !services.makeCameraSession || !services.makeMotionManager || !services.uuids)
        return {};
    PublishingServiceClient *client = publisher_.get();
    // The key is looked up when the callback runs, so one stored after start-up is picked up.
    VideoUploadAccount account{services.serviceSettings.baseUrl, services.serviceSettings.appApiKey,
                               [client] { return client->storedAPIKey(); }};
    CameraManager::Services recorder{services.scheduler, services.console, *services.uuids, services.temporaryDirectory,
                                     account};
    VideoScreenEnvironment environment{
        services.device,
        services.scheduler,
        services.console,
        *client,
        services.documents.path(),
        [makeCamera = services.makeCameraSession, recorder] {
            // Each call makes a new camera session and gives it to a new manager.
            return std::make_unique<CameraManager>(makeCamera(), recorder);
        },
        [makeMotion = services.makeMotionManager] { return std::make_unique<MotionTracker>(makeMotion()); },
        [screens = environment_](BoolBinding showInfo, QObject *parent) {
            return new HelpPageView(screens, std::move(showInfo), parent);
        },
        reconstruction_.get()};
    return [environment](QObject *parent) { return new VideoCaptureView(environment, parent); };
}

CaptureApp::~CaptureApp()
{
    // The view goes first because it points to the reconstruction environment, which in turn
    // points to the publisher.
    contentView_.reset();
    reconstruction_.reset();
    publisher_.reset();
}

bool CaptureApp::show(QQmlApplicationEngine &engine)
{
    engine.addImportPath(QStringLiteral("qrc:/"));
    // Must be set before load(), which creates the root object with these values. contentView_
    // remains the owner.
    engine.setInitialProperties({{QStringLiteral("contentView"), QVariant::fromValue(contentView_.get())}});
    engine.load(QUrl(QStringLiteral("qrc:/Elomir/App/qml/Main.qml")));
    // load() returns nothing, so a failure shows as a missing root object. The engine should have
    // loaded nothing before, since older roots would count too.
    return !engine.rootObjects().isEmpty();
}
