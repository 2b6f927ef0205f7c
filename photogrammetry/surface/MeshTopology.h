#pragma once

namespace open3d::geometry {
class TriangleMesh;
}
namespace Usdz {
struct Model;
}

// How closed a triangle mesh is, counted over its vertex indices: an edge of one triangle
// is a border, an edge of three or more is non-manifold, and two triangles that run their
// shared edge the same way disagree on which side is out.
struct MeshTopology {
    int boundaryEdges = 0;
    int nonManifoldEdges = 0;
    int misorientedEdges = 0;

    bool closed() const { return boundaryEdges == 0 && nonManifoldEdges == 0 && misorientedEdges == 0; }

    static MeshTopology of(const open3d::geometry::TriangleMesh &mesh);
    // A written model's, its points split along the texture's seams joined again.
    static MeshTopology of(const Usdz::Model &model);
};
