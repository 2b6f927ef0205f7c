#pragma once

#include "ModelingStatus.h"

#include <QString>

#include <functional>
#include <optional>

// A code's modeling state as looked up: nothing for a code that is not modelled, or,
// with `unavailable` set, when it cannot be read just now.
struct ModelingLookup {
    std::optional<ModelingStatus> status;
    bool unavailable = false;
};

// Where the service's modeling jobs run: in worker processes on this machine
// (ModelingQueue) or on a pool of machines through Redis (RedisModelingQueue).
class ModelingJobs {
public:
    virtual ~ModelingJobs() = default;

    // Takes up what was left unfinished when the service stopped.
    virtual void resume() = 0;
    // Queues the modeling of `takeFile` (a file in the code's folder). False when the job
    // cannot be kept.
    virtual bool add(const QString &codeId, const QString &takeFile) = 0;
    // Calls `done` with the code's state on this thread: at once when it is at hand,
    // later when it has to be fetched (never blocking the caller).
    virtual void lookUp(const QString &codeId, std::function<void(const ModelingLookup &)> done) = 0;
    // Where the model of a code is once it is ready.
    virtual QString modelPath(const QString &codeId) const = 0;
};
