#pragma once

#include "Logging.h"
#include "PhotogrammetrySession.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QThread;

// Workers of sessions that went away before their worker stopped: each stops at its next
// check for cancellation and is deleted once it has. Whoever owns this (through the
// session factory, the composition root) waits for those still running when it goes, at
// the application's end; a session itself never makes the main thread wait.
class ReconstructionWorkers final : public QObject {
public:
    ~ReconstructionWorkers() override;
    void adopt(QThread *worker);
    int running() const;

private:
    void release(QThread *worker);

    mutable QMutex mutex_;
    std::vector<QThread *> workers_;
};

// The on-device reconstruction service: a Photogrammetry::Session that runs the
// ReconstructionEngine on a worker thread and reports on its output stream, in order:
// progress and stage outputs, then requestComplete (or requestError) for each request,
// then processingComplete; or processingCancelled after cancel().
class ReconstructionSession final : public Photogrammetry::Session {
public:
    // Throws Photogrammetry::Error when the images folder is missing or unreadable.
    // `retired` takes the worker when the session goes before it has stopped. The engine's
    // notable events (dropped shots, the scale used) go to `logger`.
    ReconstructionSession(const QString &imagesFolder, const Photogrammetry::Configuration &configuration,
                          std::shared_ptr<ReconstructionWorkers> retired, Logger logger = {});
    ~ReconstructionSession() override; // cancels; never waits for the worker

    Photogrammetry::OutputStream outputs() override;
    // Throws Photogrammetry::Error for no requests, a request this engine cannot serve, an
    // invalid or unwritable model address, or a second call.
    void process(const std::vector<Photogrammetry::Request> &requests) override;
    void cancel() override;

    // The local file a model request's address names; empty when it names none.
    static QString localModelPath(const QString &url);

private:
    struct Shared;
    // Runs on the worker; holds nothing of the session, which may be gone.
    static void run(const QString &imagesFolder, const Photogrammetry::Configuration &configuration,
                    const std::shared_ptr<Shared> &shared, std::vector<Photogrammetry::Request> requests,
                    const Logger &logger);

    QString imagesFolder_;
    Photogrammetry::Configuration configuration_;
    Logger logger_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<ReconstructionWorkers> retired_;
    QThread *worker_ = nullptr;
};

class ReconstructionSessionFactory final : public Photogrammetry::SessionFactory {
public:
    explicit ReconstructionSessionFactory(Logger logger = {}) : logger_(std::move(logger)) {}
    std::unique_ptr<Photogrammetry::Session> create(const QString &imagesFolder,
                                                    const Photogrammetry::Configuration &configuration) override;
    // Workers of cancelled sessions still stopping.
    const ReconstructionWorkers &retiredWorkers() const { return *retired_; }

private:
    Logger logger_;
    std::shared_ptr<ReconstructionWorkers> retired_ = std::make_shared<ReconstructionWorkers>();
};
