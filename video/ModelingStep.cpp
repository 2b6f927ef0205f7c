/*
 * Maps each modeling step to its display text and lists the steps in display order. A new step
 * must be added to both functions by hand.
 */
#include "ModelingStep.h"

namespace Modeling {

QString rawValue(ModelingStep step)
{
    switch (step) {
    case ModelingStep::preProcessing: return QStringLiteral("Pre-Processing\u2026");
    case ModelingStep::aligningImages: return QStringLiteral("Aligning Images\u2026");
    case ModelingStep::generatingPointCloud: return QStringLiteral("Generating Point Cloud\u2026");
    case ModelingStep::generatingMesh: return QStringLiteral("Generating Mesh\u2026");
    case ModelingStep::mappingTexture: return QStringLiteral("Mapping Texture\u2026");
    case ModelingStep::optimizing: return QStringLiteral("Optimizing\u2026");
    case ModelingStep::completed: return QStringLiteral("Completed");
    }
    // Reached only by a value outside the enum. Leaving out a default label lets the compiler warn
    // about a step without text.
    return {};
}

QList<ModelingStep> allCases()
{
    return {ModelingStep::preProcessing, ModelingStep::aligningImages, ModelingStep::generatingPointCloud,
            ModelingStep::generatingMesh, ModelingStep::mappingTexture, ModelingStep::optimizing, ModelingStep::completed};
}

} // namespace Modeling
