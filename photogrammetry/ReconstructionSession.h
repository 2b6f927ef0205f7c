#pragma once

#include "Logging.h"
#include "PhotogrammetrySession.h"

#include <QString>

#include <memory>

class QThread;

// The on-device reconstruction service: a Photogrammetry::Session that runs the
// ReconstructionEngine on a worker thread and reports on its output stream, in order:
// progress and stage outputs, then requestComplete (or requestError) for each request,
// then processingComplete; or processingCancelled after cancel().
class ReconstructionSession final : public Photogrammetry::Session {
public:
    // Throws Photogrammetry::Error when the images folder is missing or unreadable. The
    // engine's notable events (dropped shots, the scale used) go to `logger`.
    ReconstructionSession(const QString &imagesFolder, const Photogrammetry::Configuration &configuration,
                          Logger logger = {});
    ~ReconstructionSession() override; // cancels and waits for the worker

    Photogrammetry::OutputStream outputs() override;
    // Throws Photogrammetry::Error for no requests, a request this engine cannot serve, an
    // invalid or unwritable model address, or a second call.
    void process(const std::vector<Photogrammetry::Request> &requests) override;
    void cancel() override;

    // The local file a model request's address names; empty when it names none.
    static QString localModelPath(const QString &url);

private:
    struct Shared;
    void run(std::vector<Photogrammetry::Request> requests);

    QString imagesFolder_;
    Photogrammetry::Configuration configuration_;
    Logger logger_;
    std::shared_ptr<Shared> shared_;
    QThread *worker_ = nullptr;
};

class ReconstructionSessionFactory final : public Photogrammetry::SessionFactory {
public:
    explicit ReconstructionSessionFactory(Logger logger = {}) : logger_(std::move(logger)) {}
    std::unique_ptr<Photogrammetry::Session> create(const QString &imagesFolder,
                                                    const Photogrammetry::Configuration &configuration) override;

private:
    Logger logger_;
};
