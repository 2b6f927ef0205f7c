/*
 * Flattens the mesh into the float and index arrays meshoptimizer takes, simplifies in one or two
 * passes, then builds a new mesh from the surviving triangles. Only positions and triangles are
 * carried over; the input is left untouched.
 */
#include "Decimation.h"

#include <open3d/geometry/TriangleMesh.h>

#include <meshoptimizer.h>

#include <vector>

std::shared_ptr<open3d::geometry::TriangleMesh> decimate(const open3d::geometry::TriangleMesh &mesh, int budget)
{
    std::vector<float> positions;
    positions.reserve(mesh.vertices_.size() * 3);
    for (const auto &v : mesh.vertices_)
        positions.insert(positions.end(), {float(v.x()), float(v.y()), float(v.z())});
    std::vector<unsigned int> indices;
    indices.reserve(mesh.triangles_.size() * 3);
    for (const auto &t : mesh.triangles_)
        indices.insert(indices.end(), {unsigned(t[0]), unsigned(t[1]), unsigned(t[2])});

    // Counted in indices, three per triangle: a budget of 40,000 gives 120,000. Widening before
    // the multiplication keeps a huge budget from overflowing int.
    const size_t target = size_t(budget) * 3;
    // Room for the whole input, since simplification may remove nothing.
    std::vector<unsigned int> reduced(indices.size());
    // An error bound of the whole extent: the budget decides where to stop.
    size_t count = meshopt_simplify(reduced.data(), indices.data(), indices.size(), positions.data(),
                                    mesh.vertices_.size(), sizeof(float) * 3, target, 1.0f, meshopt_SimplifyLockBorder,
                                    nullptr);
    if (count > target) {
        // The fixed borders held it above the budget: let them move too.
        indices.assign(reduced.begin(), reduced.begin() + long(count));
        // Continues from the first pass's triangles, not from the full mesh.
        count = meshopt_simplify(reduced.data(), indices.data(), indices.size(), positions.data(), mesh.vertices_.size(),
                                 sizeof(float) * 3, target, 1.0f, 0, nullptr);
    }
    reduced.resize(count);
    meshopt_optimizeVertexCache(reduced.data(), reduced.data(), reduced.size(), mesh.vertices_.size());

    auto result = std::make_shared<open3d::geometry::TriangleMesh>();
    // New index of each input vertex, -1 until a triangle uses it: triangles (7, 2, 9) and (2, 7,
    // 4) become (0, 1, 2) and (1, 0, 3). Unused vertices drop out.
    std::vector<int> remap(mesh.vertices_.size(), -1);
    result->triangles_.reserve(count / 3);
    for (size_t i = 0; i + 2 < reduced.size(); i += 3) {
        Eigen::Vector3i triangle;
        for (int k = 0; k < 3; ++k) {
            int &index = remap[reduced[i + size_t(k)]];
            if (index < 0) {
                index = int(result->vertices_.size());
                // Simplifying only picks among input vertices, so the original double position is
                // still exact here.
                result->vertices_.push_back(mesh.vertices_[reduced[i + size_t(k)]]);
            }
            triangle[k] = index;
        }
        result->triangles_.push_back(triangle);
    }
    return result;
}
