#pragma once

#include <memory>

namespace open3d::geometry {
class TriangleMesh;
}

// Reduces a surface to at most `budget` triangles by collapsing the edges whose loss
// changes its shape least (quadric error). Open borders, the outline of an open surface,
// stay fixed while the budget allows. Triangles only merge: no hole is cut.
std::shared_ptr<open3d::geometry::TriangleMesh> decimate(const open3d::geometry::TriangleMesh &mesh, int budget);
