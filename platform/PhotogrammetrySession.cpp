/*
 * Gives requests, outputs and processing stages a readable text form. An output that belongs to a
 * request nests that request's text inside its own, so a line of text shows which request it
 * concerns. The functions only read their values and keep no state.
 */
#include "PhotogrammetrySession.h"

namespace Photogrammetry {

// Only a model file request shows a parameter, its destination; detail and geometry are left out,
// so two requests that differ only in those read the same.
QString Request::description() const
{
    switch (kind) {
    case Kind::ModelFile: return QStringLiteral("modelFile(url: %1)").arg(url);
    case Kind::ModelEntity: return QStringLiteral("modelEntity");
    case Kind::Bounds: return QStringLiteral("bounds");
    case Kind::PointCloud: return QStringLiteral("pointCloud");
    case Kind::Poses: return QStringLiteral("poses");
    case Kind::Other: return QStringLiteral("unknown");
    }
    // Reached only by a value outside the enumerators, which a cast could produce.
    return QStringLiteral("unknown");
}

// Half of a model file at a.usdz reads "requestProgress(modelFile(url: a.usdz), 0.5)". For
// progress info just the request is named; the remaining time and stage in `info` do not appear.
QString Output::description() const
{
    switch (kind) {
    case Kind::RequestProgress: return QStringLiteral("requestProgress(%1, %2)").arg(request.description()).arg(fractionComplete);
    case Kind::RequestProgressInfo: return QStringLiteral("requestProgressInfo(%1)").arg(request.description());
    // Passing both strings in one call fills the two places in a single pass, so a percent sign
    // followed by a digit inside the error text stays as it is.
    case Kind::RequestError: return QStringLiteral("requestError(%1, %2)").arg(request.description(), error);
    case Kind::RequestComplete: return QStringLiteral("requestComplete(%1)").arg(request.description());
    case Kind::ProcessingComplete: return QStringLiteral("processingComplete");
    case Kind::ProcessingCancelled: return QStringLiteral("processingCancelled");
    case Kind::StitchingIncomplete: return QStringLiteral("stitchingIncomplete");
    case Kind::InputComplete: return QStringLiteral("inputComplete");
    case Kind::InvalidSample: return QStringLiteral("invalidSample");
    case Kind::SkippedSample: return QStringLiteral("skippedSample");
    case Kind::AutomaticDownsampling: return QStringLiteral("automaticDownsampling");
    case Kind::Other: return QStringLiteral("unknown output");
    }
    return QStringLiteral("unknown output");
}

// Unlike the descriptions above, a value outside the enumerators gets the same name as `Other`.
QString stageName(ProcessingStage stage)
{
    switch (stage) {
    case ProcessingStage::PreProcessing: return QStringLiteral("preProcessing");
    case ProcessingStage::ImageAlignment: return QStringLiteral("imageAlignment");
    case ProcessingStage::PointCloudGeneration: return QStringLiteral("pointCloudGeneration");
    case ProcessingStage::MeshGeneration: return QStringLiteral("meshGeneration");
    case ProcessingStage::TextureMapping: return QStringLiteral("textureMapping");
    case ProcessingStage::Optimization: return QStringLiteral("optimization");
    case ProcessingStage::Other: return QStringLiteral("other");
    }
    return QStringLiteral("other");
}

} // namespace Photogrammetry
