#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace Modeling {
Q_NAMESPACE

// The steps of the modeling display, in the order they are shown.
enum class ModelingStep { preProcessing, aligningImages, generatingPointCloud, generatingMesh, mappingTexture, optimizing, completed };
Q_ENUM_NS(ModelingStep)

// The text shown for a step.
QString rawValue(ModelingStep step);
QList<ModelingStep> allCases();
} // namespace Modeling

using ModelingStep = Modeling::ModelingStep;
