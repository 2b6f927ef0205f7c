#pragma once

#include "PhotogrammetrySession.h"
#include "Shot.h"
#include "Usdz.h"

#include <functional>
#include <vector>

namespace open3d::geometry {
class TriangleMesh;
}

// textureMapping: colours a reduced surface from the shots into a texture atlas and
// turns it into the package's model (Y up, texture coordinates, display colours).
class TextureBaker {
public:
    using Progress = std::function<void(double fraction)>;
    using Cancelled = std::function<bool()>;

    // `occlusionTolerance`: how far in front of a surface point a shot's depth must lie
    // to count as hiding it (metres).
    TextureBaker(const std::vector<Shot> &shots, double occlusionTolerance, Progress progress, Cancelled cancelled);

    // False when cancelled. `mesh` needs vertex and triangle normals.
    bool bake(const open3d::geometry::TriangleMesh &mesh, Photogrammetry::Detail detail, Usdz::Model *model);

    int textureSize() const { return textureSize_; }

private:
    const std::vector<Shot> &shots_;
    double occlusionTolerance_;
    Progress progress_;
    Cancelled cancelled_;
    int textureSize_ = 0;
};
