#pragma once

#include "ShotCheckpoint.h"

#include <Eigen/Core>

#include <vector>

// What each camera sees of a surface: the surface's own depth rendered from every camera,
// so a point counts as seen only where nothing of the surface lies in front of it. A
// shot's measured depth misses thin parts and has none where stereo gave up; the mesh
// itself does not.
class MeshVisibility {
public:
    struct Camera {
        Eigen::Matrix4d objectToCamera;
        CameraIntrinsics intrinsics; // of the photo the point is looked up in
    };

    // `tolerance`: how far in front of a point the surface must lie to hide it (metres).
    // Depth is rendered at most `maxSide` pixels on the long side.
    MeshVisibility(const std::vector<Eigen::Vector3d> &vertices, const std::vector<Eigen::Vector3i> &triangles,
                   const std::vector<Camera> &cameras, double tolerance, int maxSide = 640);

    // Whether camera `camera` sees `point` (object frame): in front of it, in its frame and
    // not behind the surface.
    bool sees(int camera, const Eigen::Vector3d &point) const;

private:
    struct Buffer {
        int width = 0, height = 0;
        double scale = 1; // buffer pixels per photo pixel
        std::vector<float> depth;
    };
    void render(Buffer &buffer, const Camera &camera, const std::vector<Eigen::Vector3d> &vertices,
                const std::vector<Eigen::Vector3i> &triangles) const;

    std::vector<Camera> cameras_;
    std::vector<Buffer> buffers_;
    double tolerance_;
};
