/*
 * Puts the video capture screen on a simulated camera and motion sensor, with a publishing client
 * that talks either to a local service or to a scripted peer. start() or startWithPeer() must
 * succeed first, because both end in make(), which builds the client, the web pages and then the
 * view; appear(), a take and generateToResult() follow in that order. The camera picture and the
 * motion sensor both read `heading`, so turning the phone changes them together. Simulated time
 * passes only when the manual clock is advanced, while file writing and network traffic are waited
 * for in real time.
 */
#pragma once

#include "DevService.h"
#include "PublishingServiceClient.h"
#include "RecordingPeer.h"
#include "ReconstructionEnvironment.h"
#include "SimulatedCamera.h"
#include "SimulatedMotionManager.h"
#include "TestServices.h"
#include "UploadingVideoView.h"
#include "VideoCaptureView.h"

#include <QDir>
#include <QtTest>

#include <cmath>

namespace {
// The two video screens on the simulated phone, against a real local service; the
// manual clock runs the take, the ring and the modeling display.
struct Rig {
    // Only stores the choice; `view` stays null until a start method has run. With false the
    // simulated camera refuses access, so appear() ends at the permission alert instead of a
    // preview.
    explicit Rig(bool cameraAccess = true) : cameraAccess(cameraAccess) {}

    // On false nothing has been built and `view` is still null, so a caller must check the result
    // before going on.
    bool start(const QStringList &serviceArguments = {})
    {
        if (!service.start(serviceArguments))
            return false;
        make(service.baseUrl());
        return true;
    }
    // Against a peer that answers as the test says.
    bool startWithPeer()
    {
        if (!peer.start())
            return false;
        // baseUrl() carries the port, so it is read only once listening has succeeded.
        make(peer.baseUrl());
        return true;
    }

    // The order matters: the environment dereferences the client and takes a pointer to the web
    // pages, so both must exist before it. Its factories capture `this`, so the rig must stay at
    // one address.
    void make(const QUrl &baseUrl)
    {
        tmp = QDir(services.temp.path()).filePath(QStringLiteral("tmp"));
        QDir().mkpath(tmp);
        ServiceSettings settings;
        settings.baseUrl = baseUrl;
        settings.appApiKey = DevService::appKey;
        settings.siteName = QStringLiteral("elomir.test");
        settings.webHost = baseUrl.host();
        client = std::make_unique<PublishingServiceClient>(settings, services.credentials, services.console, services.uuids, services.scheduler);
        ReconstructionEnvironment::Services pages;
        pages.console = &services.console;
        pages.scheduler = &services.scheduler;
        pages.documents = services.documents;
        pages.device = services.device.get();
        pages.publisher = client.get();
        webPages = std::make_unique<ReconstructionEnvironment>(pages);
        VideoScreenEnvironment environment{
            *services.device, services.scheduler, services.console, *client, QDir(services.userDocumentsPath()).filePath(QStringLiteral("Elomir")),
            [this, baseUrl] {
                SimulatedCamera::Profile profile;
                profile.accessGranted = cameraAccess;
                // At ten frames a second, one 100 ms step of runTake() is one frame interval, and
                // a 60 second take has about 600 small frames.
                profile.frameSize = QSize(160, 120);
                profile.framesPerSecond = 10;
                auto camera = std::make_unique<SimulatedCamera>(
                    services.scheduler, [this](QSize size) { return SimulatedCamera::standInFrame(size, heading); }, profile);
                // The account looks up the stored API key through a lambda when it is needed, so a
                // key stored after this point is still found.
                return std::make_unique<CameraManager>(
                    std::move(camera),
                    CameraManager::Services{services.scheduler, services.console, services.uuids, tmp,
                                            VideoUploadAccount{baseUrl, DevService::appKey,
                                                               [this] { return client->storedAPIKey(); }}});
            },
            [this] {
                return std::make_unique<MotionTracker>(
                    std::make_unique<SimulatedMotionManager>(services.scheduler, [this] { return heading; }));
            },
            [this](BoolBinding showInfo, QObject *parent) {
                ScreenEnvironment screens;
                screens.device = services.device.get();
                screens.logging = &services.logging;
                screens.serviceSettings.webHost = QStringLiteral("elomir.test");
                return new HelpPageView(screens, std::move(showInfo), parent);
            },
            webPages.get()};
        view = std::make_unique<VideoCaptureView>(environment);
    }

    void appear()
    {
        view->appear();
        // The callers check the outcome (preview or permission alert) themselves.
        [[maybe_unused]] const bool settled = QTest::qWaitFor(
            [this] { return view->cameraManager()->hasVideoOutput() || view->showPermissionAlert(); }, 5000);
        // One more short turn of the event loop for work queued behind the state just reached.
        QTest::qWait(10);
    }

    // Runs the take's 60 seconds; with `turn` the phone walks once round the object in 40 s.
    void runTake(bool turn, int seconds = 60)
    {
        // Ten steps of 100 ms make a second. With `turn`, step 100 (10 s) gives a heading of -pi/2
        // and step 400 (40 s) gives -2 pi, where std::min holds it for the remaining time; a take
        // under 40 s leaves the circle open.
        for (int step = 0; step < seconds * 10; ++step) {
            if (turn)
                heading = -2 * M_PI * std::min(1.0, step / 400.0);
            services.scheduler.advance(std::chrono::milliseconds(100));
        }
    }

    // An accepted take, from the first tap to the file published.
    void recordAcceptedTake()
    {
        view->recordTapped();
        runTake(true);
        // The finished file arrives in real time, after the clock has run. A failing QVERIFY
        // leaves only this helper, so a caller that must stop too checks
        // QTest::currentTestFailed().
        QVERIFY(QTest::qWaitFor([this] { return !view->cameraManager()->recordedVideoURL().isEmpty(); }, 20000));
    }
    // "Generate the 3D Model", the upload and the two minutes of modeling.
    void generateToResult()
    {
        // Needs a recorded take. The clock moves on only after the upload is complete, so the 120
        // seconds all count for the modeling.
        view->generateModelTapped();
        QVERIFY(QTest::qWaitFor([this] { return view->cameraManager()->uploadCompleted(); }, 30000));
        services.scheduler.advanceSeconds(120);
    }

    // A file that cannot be opened gives the same empty array as an empty file.
    static QByteArray fileContents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Members are destroyed in reverse order: the view goes first, then the pages and the client,
    // and the services they refer to go last. `peer` also needs `services` constructed before it.
    TestServices services;
    DevService service;
    RecordingPeer peer{services.scheduler};
    bool cameraAccess;
    QString tmp;
    double heading = 0.3;
    std::unique_ptr<PublishingServiceClient> client;
    std::unique_ptr<ReconstructionEnvironment> webPages;
    std::unique_ptr<VideoCaptureView> view;
};
} // namespace
