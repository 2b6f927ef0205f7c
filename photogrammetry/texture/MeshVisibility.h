#pragma once

#include "ShotCheckpoint.h"

#include <Eigen/Core>

#include <vector>

// What each camera sees of a surface: the surface's own depth rendered from every camera,
// so a point counts as seen only where nothing of the surface lies in front of it. A
// shot's measured depth misses thin parts and has none where stereo gave up; the mesh
// itself does not. The point lies on the same surface, so the only slack needed is what
// the buffer's pixels blur: the surface's own depth change across a pixel, however thin
// the part in front. Near the surface's outline and where a nearer part's edge passes,
// a slightly misplaced shot would read the colour of what lies beyond: a point there is
// not taken as seen.
class MeshVisibility {
public:
    struct Camera {
        Eigen::Matrix4d objectToCamera;
        CameraIntrinsics intrinsics; // of the photo the point is looked up in
    };

    // Depth is rendered at most `maxSide` pixels on the long side; `edgeMargin`: how near
    // (photo pixels) an outline or an edge in depth may come to a point that is seen.
    MeshVisibility(const std::vector<Eigen::Vector3d> &vertices, const std::vector<Eigen::Vector3i> &triangles,
                   const std::vector<Camera> &cameras, int maxSide = 640, double edgeMargin = 2.0);

    // Whether camera `camera` sees `point` (object frame): in front of it, in its frame and
    // not behind the surface.
    bool sees(int camera, const Eigen::Vector3d &point) const;
    // The same, and no outline nor edge in the surface's depth within the margin.
    bool seesClearly(int camera, const Eigen::Vector3d &point) const;

private:
    struct Buffer {
        int width = 0, height = 0;
        double scale = 1; // buffer pixels per photo pixel
        std::vector<float> depth;
        std::vector<float> slope;  // how much the nearest surface's depth changes across a pixel
        std::vector<uchar> nearEdge; // an outline or a step in depth lies within the margin
    };
    // The point's pixel in the camera's buffer where it is seen, else -1.
    long seenPixel(int camera, const Eigen::Vector3d &point) const;
    void render(Buffer &buffer, const Camera &camera, const std::vector<Eigen::Vector3d> &vertices,
                const std::vector<Eigen::Vector3i> &triangles) const;
    static void markEdges(Buffer &buffer, int radius);
    static float allowance(float depth, float slope, float pixels);

    std::vector<Camera> cameras_;
    std::vector<Buffer> buffers_;
};
