#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace open3d::geometry {
class TriangleMesh;
}
class FreeSpace;

// A surface without holes made from a fused one: screened Poisson over the fused surface's
// oriented points, what the points do not support trimmed away, and each hole that leaves
// closed by a smooth patch, unless the patch would lie where views saw through (a see-
// through gap, the mouth of a bowl). An object standing on a support, or hanging on a
// wall, is cut at it and closed there flat.
class ClosedSurface {
public:
    struct Settings {
        double spacing = 0.002; // the fused surface's sample spacing (metres)
        // An object: every hole is closed but those over free space. A scene keeps its
        // outer borders open and closes only holes inside them.
        bool object = true;
        // The height of the support plane the object stands on (object frame, z up).
        std::optional<double> support;
        // Walls the object was cut from (normal . x + w = 0, the normal towards the object).
        std::vector<Eigen::Vector4d> walls;
        double wallClearance = 0; // depth this near a wall was cleared with it
    };
    struct Report {
        int poissonTriangles = 0;
        int trimmedTriangles = 0;
        int patches = 0;         // holes closed
        int refusedPatches = 0;  // holes left open: their patch lay in free space
    };

    ClosedSurface(const FreeSpace &freeSpace, Settings settings);

    // Null when nothing could be made (too few points).
    std::shared_ptr<open3d::geometry::TriangleMesh> close(const open3d::geometry::TriangleMesh &fused,
                                                          Report *report = nullptr) const;

    // Closes the holes a reduction opened in a surface that was closed (flat patches, no
    // free-space test: they are a few triangles wide) and drops non-manifold edges' extra
    // triangles. Returns the mended mesh.
    static std::shared_ptr<open3d::geometry::TriangleMesh> mend(const open3d::geometry::TriangleMesh &mesh);

private:
    const FreeSpace &freeSpace_;
    Settings settings_;
};
