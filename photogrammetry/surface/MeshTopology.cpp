/*
 * Judges whether a mesh is closed and evenly wound by tallying the triangles on each edge, after
 * rebuilding a mesh from the points and faces when given a written model.
 */
#include "MeshTopology.h"

#include "Usdz.h"

#include <open3d/geometry/TriangleMesh.h>

#include <unordered_map>

MeshTopology MeshTopology::of(const open3d::geometry::TriangleMesh &mesh)
{
    // Per undirected edge: how many triangles use it, and the sum of its directions (+1
    // for low to high, -1 for high to low): two triangles that agree sum to 0.
    struct Use {
        int count = 0;
        int direction = 0;
    };
    std::unordered_map<unsigned long long, Use> edges;
    edges.reserve(mesh.triangles_.size() * 2);
    for (const auto &t : mesh.triangles_)
        for (int k = 0; k < 3; ++k) {
            const unsigned a = unsigned(t[k]), b = unsigned(t[(k + 1) % 3]);
            // An edge with both ends on one vertex comes from a collapsed triangle and could
            // otherwise be counted as a border.
            if (a == b)
                continue;
            Use &use = edges[(static_cast<unsigned long long>(std::min(a, b)) << 32) | std::max(a, b)];
            ++use.count;
            // Triangles (0,1,2) and (2,1,3) run edge 1-2 as +1 and -1: count 2, sum 0, so the edge
            // is sound.
            use.direction += a < b ? 1 : -1;
        }
    MeshTopology topology;
    for (const auto &[key, use] : edges) {
        if (use.count == 1)
            ++topology.boundaryEdges;
        else if (use.count > 2)
            ++topology.nonManifoldEdges;
        else if (use.direction != 0)
            ++topology.misorientedEdges;
    }
    return topology;
}

MeshTopology MeshTopology::of(const Usdz::Model &model)
{
    open3d::geometry::TriangleMesh mesh;
    for (const QVector3D &p : model.points)
        mesh.vertices_.emplace_back(p.x(), p.y(), p.z());
    for (size_t f = 0; f + 2 < model.faceVertexIndices.size(); f += 3)
        mesh.triangles_.emplace_back(model.faceVertexIndices[f], model.faceVertexIndices[f + 1], model.faceVertexIndices[f + 2]);
    // The count goes by index, so a seam's repeated points would look like borders unless equal
    // positions are merged first.
    mesh.RemoveDuplicatedVertices();
    return of(mesh);
}
