#pragma once

#include "AppDataModel.h"
#include "FakeCaptureSession.h"
#include "ScreenEnvironment.h"
#include "TestServices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// Lets queued stream deliveries and deferred deletions run; no waiting.
inline void pump()
{
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A capture model on a scripted session, and the environment the screens find, with a
// resource folder the test fills.
struct ScreenFixture {
    TestServices services;
    FakeCaptureSessionFactory sessions;
    FakePhotogrammetrySessionFactory reconstructions;
    QTemporaryDir resourceFolder;
    GuidanceResources resources{resourceFolder.path()};
    std::unique_ptr<AppDataModel> model;
    ScreenEnvironment environment;

    explicit ScreenFixture(std::function<void(ScreenFixture &)> before = {})
    {
        if (before)
            before(*this);
        model = std::make_unique<AppDataModel>(AppDataModel::Services{services.logging, services.console,
                                                                      *services.settings, services.documents,
                                                                      services.scheduler, sessions, reconstructions});
        environment.appModel = model.get();
        environment.logging = &services.logging;
        environment.scheduler = &services.scheduler;
        environment.device = services.device.get();
        environment.resources = &resources;
        environment.serviceSettings.webHost = QStringLiteral("elomir.example");
        pump();
    }

    FakeCaptureSession *session() const { return sessions.last(); }

    // Ships a (content-free) video resource under `name`.
    void addVideo(const QString &name)
    {
        QFile file(QDir(resourceFolder.path()).filePath(name + QStringLiteral(".mp4")));
        file.open(QIODevice::WriteOnly);
        file.write("video");
    }

    // Walks the current session to `capturing` the way the user does.
    void captureUntilCapturing()
    {
        session()->pushState({ObjectCapture::CaptureState::Kind::ready, {}});
        session()->startDetecting();
        session()->startCapturing();
        pump();
    }

    QStringList log(const QString &category) const { return services.logSink->messages(category); }
};
