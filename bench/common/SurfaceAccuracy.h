#pragma once

#include "BenchSupport.h"
#include "Scene.h"
#include "Usdz.h"

#include <QVector3D>

#include <array>
#include <vector>

// A model whose frame and scale are its own (a model from photos alone) aligned onto the
// simulator's true surface, then measured.
namespace SurfaceAccuracy {

// A model's mesh in the capture's frame (Z up; our USDZ files are Y up).
struct Mesh {
    std::vector<QVector3D> points;
    std::vector<std::array<int, 3>> triangles;
};
Mesh captureFrameMesh(const Usdz::Model &model);

struct Report {
    double scale = 1;   // what the alignment multiplied the model by
    Summary toTruth;    // model surface to the true surface (area-weighted)
    Summary fromTruth;  // the whole true surface to the model
    Summary fromSeen;   // the true surface some view saw, to the model
};

// Aligns the model onto the object's true surface by the best similarity (rotation,
// translation and, `withScale`, scale) that ICP reaches from every axis orientation, so
// nothing is assumed of the model's frame, then measures. `seen` marks the samples of
// `scene.sampleObjectSurface(100000)` some view saw; none: all.
Report afterSimilarityAlignment(const Usdz::Model &model, const Scene &scene, bool withScale = true,
                                const std::vector<bool> &seen = {});

// A model made to a given height, placed by a rotation and translation only: its scale is
// the one the height gave, so the height's error and the engine's scale error both count.
inline Report afterRigidAlignment(const Usdz::Model &model, const Scene &scene, const std::vector<bool> &seen = {})
{
    return afterSimilarityAlignment(model, scene, false, seen);
}

} // namespace SurfaceAccuracy
