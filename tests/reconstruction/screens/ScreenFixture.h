/*
 * Runs the capture model against scripted capture and reconstruction sessions and wires it, with a
 * publishing client and test services, into the environment that screens receive. A test finishes
 * the fake capture through driveToReconstructing; the model then asks the session factory for a
 * session, and the factory keeps that session's script in `last`. The test reads from this shared
 * script what the session was asked, and the Outputs helpers build values of the kind a session
 * emits. State changes are recorded as they happen, so a test can also check states the model only
 * passed through.
 */
#pragma once

#include "AppDataModel.h"
#include "DevService.h"
#include "FakeCaptureSession.h"
#include "PhotogrammetrySession.h"
#include "PublishingServiceClient.h"
#include "ReconstructionEnvironment.h"
#include "TestServices.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// A reconstruction session whose outputs the test scripts; what it was asked survives
// the session (the capture model drops it on reset).
struct ScriptedReconstruction {
    Photogrammetry::OutputStream stream;
    // Holds the latest accepted batch only. A process() call that throws leaves it unchanged,
    // though processCalls counts that call too.
    std::vector<Photogrammetry::Request> processed;
    int processCalls = 0;
    int cancelCount = 0;
    // Recomputed at each outputs() call: outputs() before the first process() gives true, and a
    // further outputs() after it turns this to false.
    bool outputsReadBeforeProcess = false;
    bool throwOnProcess = false;
};

// Forwards to a script it co-owns with the factory, so destroying the session leaves the counts
// and requests readable.
class ScriptedPhotogrammetrySession final : public Photogrammetry::Session {
public:
    explicit ScriptedPhotogrammetrySession(std::shared_ptr<ScriptedReconstruction> script) : script_(std::move(script)) {}
    Photogrammetry::OutputStream outputs() override
    {
        script_->outputsReadBeforeProcess = script_->processCalls == 0;
        return script_->stream;
    }
    void process(const std::vector<Photogrammetry::Request> &requests) override
    {
        // Counted before the throw, so a start that fails still shows as an attempt.
        ++script_->processCalls;
        if (script_->throwOnProcess)
            throw Photogrammetry::Error("the input folder holds no images");
        script_->processed = requests;
    }
    // Only counts the call; it adds nothing to the stream.
    void cancel() override { ++script_->cancelCount; }

private:
    std::shared_ptr<ScriptedReconstruction> script_;
};

class ScriptedPhotogrammetryFactory final : public Photogrammetry::SessionFactory {
public:
    // Ignores the folder and configuration. Each call makes a new script and replaces `last`, so a
    // test that compares two runs must keep its own pointer to the first.
    std::unique_ptr<Photogrammetry::Session> create(const QString &, const Photogrammetry::Configuration &) override
    {
        last = std::make_shared<ScriptedReconstruction>();
        last->throwOnProcess = throwOnProcess;
        return std::make_unique<ScriptedPhotogrammetrySession>(last);
    }
    // Copied into the script when a session is created, so it has to be set before the model
    // reaches that point.
    bool throwOnProcess = false;
    // Null until the first session is created.
    std::shared_ptr<ScriptedReconstruction> last;
};

namespace Outputs {
using namespace Photogrammetry;
inline Request modelFileRequest() { return Request::modelFile(QStringLiteral("/tmp/model.usdz"), Detail::Reduced); }
inline Output make(Output::Kind kind, Request request = modelFileRequest())
{
    Output output;
    output.kind = kind;
    output.request = request;
    return output;
}
inline Output progress(double fraction, Request request = modelFileRequest())
{
    Output output = make(Output::Kind::RequestProgress, request);
    output.fractionComplete = fraction;
    return output;
}
// Either value may be absent, so a test can report a stage without an estimate or the reverse.
inline Output info(std::optional<double> eta, std::optional<ProcessingStage> stage, Request request = modelFileRequest())
{
    Output output = make(Output::Kind::RequestProgressInfo, request);
    output.info = ProgressInfo{eta, stage};
    return output;
}
inline Output requestError(const QString &text)
{
    Output output = make(Output::Kind::RequestError);
    output.error = text;
    return output;
}
// Sets the kind alone; the other fields keep their defaults.
inline Request otherRequest(Request::Kind kind)
{
    Request request;
    request.kind = kind;
    return request;
}
} // namespace Outputs

// The capture model on a scripted capture and reconstruction session, and the
// environment the screens are given.
struct ScreenFixture {
    // `realReconstruction` replaces the scripted factory and is not owned, so the caller keeps it
    // alive; reconstructionSessions.last then stays null.
    explicit ScreenFixture(const QUrl &serviceBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9/")),
                           Photogrammetry::SessionFactory *realReconstruction = nullptr)
    {
        ServiceSettings settings;
        settings.baseUrl = serviceBaseUrl;
        settings.appApiKey = QStringLiteral("APPKEY000001");
        settings.siteName = QStringLiteral("elomir.example");
        publisher = std::make_unique<PublishingServiceClient>(settings, services.credentials, services.console,
                                                              services.uuids, services.scheduler);
        model = std::make_unique<AppDataModel>(AppDataModel::Services{services.logging, services.console,
                                                                      *services.settings, services.documents,
                                                                      services.scheduler, captureSessions,
                                                                      realReconstruction ? *realReconstruction
                                                                                         : reconstructionSessions});
        // Connected after the model is built, so `states` lacks changes made during construction.
        // The lambda holds `this`, so the fixture must stay at its address.
        QObject::connect(model.get(), &AppDataModel::stateChanged, [this] { states.append(model->state()); });
        ReconstructionEnvironment::Services s;
        s.appModel = model.get();
        s.logging = &services.logging;
        s.console = &services.console;
        s.scheduler = &services.scheduler;
        s.documents = services.documents;
        s.settings = services.settings.get();
        s.device = services.device.get();
        s.publisher = publisher.get();
        s.siteName = settings.siteName;
        environment = std::make_unique<ReconstructionEnvironment>(s);
    }

    // Finishes the capture so that the model creates a reconstruction session.
    bool driveToReconstructing()
    {
        // Without a capture session there is nothing to finish, and the caller gets false instead
        // of a null dereference.
        if (!captureSessions.last())
            return false;
        captureSessions.last()->finish();
        // Runs the event loop while waiting, up to 5 seconds, since the state may change after
        // finish() has returned.
        return QTest::qWaitFor([this] { return model->state() == ModelState::reconstructing; }, 5000);
    }

    // Looks in the history, so a restart that was followed at once by another state still counts.
    bool wentToRestart() const { return states.contains(ModelState::restart); }

    // A small file in the documents folder where the reconstruction writes the model.
    QString standInModel(const QString &name = QStringLiteral("Elomir-Object-Capture-app-1.usdz"))
    {
        const QString path = services.documents.filePath(name);
        QFile model(path);
        // If the file cannot be opened, for example because the folder is missing, the path is
        // still returned but names no file.
        if (model.open(QIODevice::WriteOnly))
            model.write(DevService::sampleModel()); // the service refuses what is not a model
        return path;
    }
    // The result sheet's form, as the root screen shows it, for `outputFile`.
    QVariantMap resultSheetProperties(const QString &outputFile) const
    {
        // The map carries a raw pointer to the environment, so the fixture must outlive the form
        // that receives it.
        return {{QStringLiteral("environment"), QVariant::fromValue(environment.get())},
                {QStringLiteral("outputFile"), outputFile}};
    }
    static inline const QUrl resultSheet{QStringLiteral("qrc:/Elomir/Reconstruction/qml/ReconstructionPrimaryViewForm.qml")};

    // Members are destroyed in reverse order: the services and factories stand before the
    // publisher, model and environment, which refer to them.
    TestServices services;
    FakeCaptureSessionFactory captureSessions;
    ScriptedPhotogrammetryFactory reconstructionSessions;
    std::unique_ptr<PublishingServiceClient> publisher;
    std::unique_ptr<AppDataModel> model;
    std::unique_ptr<ReconstructionEnvironment> environment;
    QList<ModelState> states;
};
