#pragma once

#include "ModelingStatus.h"

#include <QString>

#include <optional>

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
    // Nothing for a code that is not modelled, or, with `unavailable` set, when its
    // state cannot be read just now.
    virtual std::optional<ModelingStatus> status(const QString &codeId, bool *unavailable = nullptr) = 0;
    // Where the model of a code is once it is ready.
    virtual QString modelPath(const QString &codeId) const = 0;
};
