#pragma once

#include "ShotCheckpoint.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace open3d::geometry {
class TriangleMesh;
}
namespace open3d::pipelines::integration {
class UniformTSDFVolume;
}

// A truncated signed distance volume over the object's box, filled shot by shot from
// masked depth. Registration aligns new shots to it; the object's mesh is extracted from it.
class DepthFusion {
public:
    // The box in the object frame, and the voxel size (metres).
    DepthFusion(const Eigen::Vector3d &boundsMin, const Eigen::Vector3d &boundsMax, double voxel);
    ~DepthFusion();

    // Projective fusion of one shot's depth placed by `cameraToObject`. With `shape`, a
    // volume fused before from the same shots in the same box, the band behind a measured
    // surface skips voxels whose own surface faces away from the camera: the far side of
    // a wall thinner than the band, which the camera cannot see.
    void integrate(const DepthMap &depth, const CameraIntrinsics &k, const Eigen::Matrix4d &cameraToObject,
                   const DepthFusion *shape = nullptr);

    // The signed distance (metres, positive in front of the surface) and its gradient at
    // `p`, where every surrounding voxel has been seen and the surface is near.
    std::optional<double> signedDistance(const Eigen::Vector3d &p, Eigen::Vector3d *gradient) const;

    // Moves the volume and all fused in it by `offset` (object frame).
    void translate(const Eigen::Vector3d &offset);

    // Marching cubes over the zero crossing; null or empty when nothing was fused.
    std::shared_ptr<open3d::geometry::TriangleMesh> extractMesh() const;

    const Eigen::Vector3d &boundsMin() const { return origin_; }
    const Eigen::Vector3d &boundsMax() const { return boundsMax_; }
    double voxel() const { return voxel_; }
    // Half the width of the band around measured surfaces that is fused (metres).
    double truncation() const { return truncation_; }

private:
    size_t index(int x, int y, int z) const { return (size_t(x) * size_t(n_) + size_t(y)) * size_t(n_) + size_t(z); }

    Eigen::Vector3d origin_;
    Eigen::Vector3d boundsMax_;
    double voxel_;
    double truncation_;
    int n_;
    std::unique_ptr<open3d::pipelines::integration::UniformTSDFVolume> volume_;
    std::vector<int> lastShot_; // per voxel: the shot that last updated it
    int shots_ = 0;
};
