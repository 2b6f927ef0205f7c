#pragma once

#include "ShotCheckpoint.h"

#include <QImage>

#include <Eigen/Core>

#include <open3d/geometry/TriangleMesh.h>

#include <memory>
#include <vector>

// The object's region of a scene's reference mesh: what stands out of the mesh's largest
// plane (the wall behind it) by more than a margin on the cameras' side, inside a box set
// once by hand for the data set. For the wall fountain: the basin and its pedestal, without
// the wall, the panel on it or the gravel.
class ReferenceRegion {
public:
    // `cameraCentres` say which side of each plane is in front.
    ReferenceRegion(std::shared_ptr<open3d::geometry::TriangleMesh> reference,
                    const std::vector<Eigen::Vector3d> &cameraCentres, const Eigen::Vector3d &boxLow,
                    const Eigen::Vector3d &boxHigh, double margin = 0.03);

    bool contains(const Eigen::Vector3d &point) const;
    // Uniform samples of the region's surface.
    std::vector<Eigen::Vector3d> samples(int count) const;
    // Where the region is seen in a camera's picture, hidden parts left out (the whole
    // reference is the occluder): Grayscale8, 255 = region.
    QImage mask(const Eigen::Matrix4d &cameraToWorld, const CameraIntrinsics &k) const;
    int regionTriangles() const { return int(inRegion_.size()); }

private:
    std::shared_ptr<open3d::geometry::TriangleMesh> reference_;
    Eigen::Vector4d wall_; // its normal toward the cameras
    Eigen::Vector3d low_, high_;
    double margin_;
    std::vector<size_t> inRegion_;        // triangles of the region
    std::vector<bool> triangleInRegion_;
};
