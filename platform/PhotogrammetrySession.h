#pragma once

#include "AsyncStream.h"

#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

// The reconstruction service: a session made from an images folder and a checkpoint
// folder, asked for model files, reporting on one asynchronous stream of outputs.
namespace Photogrammetry {

struct Configuration {
    QString checkpointDirectory;
    // Photos without poses carry no scale; the true height of the object sets it.
    std::optional<double> objectHeightMetres;
    // When set, where the cameras solved from the photos and their sparse points are
    // written for other tools (COLMAP text model and nerfstudio transforms.json).
    QString camerasDirectory;
    // When set, where a mask of the object is written per photo (PNG, the photo's pixels).
    QString masksDirectory;
    // When set, the user's own masks (a PNG per photo, named as the photo): they take the
    // place of the engine's where given.
    QString userMasksDirectory;
};

enum class Detail { Preview, Reduced, Medium, Full, Raw };
enum class Geometry { Default };

struct Request {
    enum class Kind { ModelFile, ModelEntity, Bounds, PointCloud, Poses, Other };
    Kind kind = Kind::ModelFile;
    QString url; // model file requests: where the USDZ goes
    Detail detail = Detail::Reduced;
    std::optional<Geometry> geometry;

    static Request modelFile(const QString &url, Detail detail, std::optional<Geometry> geometry = std::nullopt)
    {
        return Request{Kind::ModelFile, url, detail, geometry};
    }
    QString description() const;
};

enum class ProcessingStage { PreProcessing, ImageAlignment, PointCloudGeneration, MeshGeneration, TextureMapping, Optimization, Other };

// The stage's name in code form ("imageAlignment"), for logs and terminals.
QString stageName(ProcessingStage stage);

struct ProgressInfo {
    std::optional<double> estimatedRemainingTime; // seconds
    std::optional<ProcessingStage> processingStage;
};

struct Output {
    enum class Kind {
        RequestProgress,     // request, fractionComplete
        RequestProgressInfo, // request, info
        RequestError,        // request, error
        RequestComplete,     // request (the result itself is not used)
        ProcessingComplete,
        ProcessingCancelled,
        StitchingIncomplete,
        InputComplete,
        InvalidSample,
        SkippedSample,
        AutomaticDownsampling,
        Other
    };
    Kind kind = Kind::Other;
    Request request;
    double fractionComplete = 0;
    ProgressInfo info;
    QString error;
    QString description() const;
};

using OutputStream = AsyncStream<Output>;

// Creation and process() report bad input by throwing this.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    virtual ~Session() = default;
    // Read once, before processing is requested.
    virtual OutputStream outputs() = 0;
    virtual void process(const std::vector<Request> &requests) = 0; // may throw Error
    virtual void cancel() = 0;
};

class SessionFactory {
public:
    virtual ~SessionFactory() = default;
    // Throws Error when the session cannot be made.
    virtual std::unique_ptr<Session> create(const QString &imagesFolder, const Configuration &configuration) = 0;
};

} // namespace Photogrammetry
