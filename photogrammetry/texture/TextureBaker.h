#pragma once

#include "PhotogrammetrySession.h"
#include "Shot.h"
#include "Usdz.h"

#include <functional>
#include <memory>
#include <vector>

namespace open3d::geometry {
class TriangleMesh;
}
class AtlasLayout;
class MeshVisibility;

// textureMapping: lays the reduced surface out in an atlas of charts and colours each face
// from one shot: the one that sees it sharpest, nearest and most head-on, traded against
// seams placed where neighbouring shots agree (ViewLabelling). Colour is levelled across
// the seams, first per shot (a gain and an offset), then locally (a correction fading from
// each seam into the faces on both sides). Texels come from the full-size photos where
// they are at hand, never from a shot in which the surface hides the point, nor from one
// the other shots of a face outvote on its colour (something in front that the surface
// lacks). The gutters
// are filled and it all becomes the package's model: Y up, vertices split only along
// chart seams, double-sided where the surface is open.
class TextureBaker {
public:
    using Progress = std::function<void(double fraction)>;
    using Cancelled = std::function<bool()>;
    // Shot `shot`'s photo at its file's own size, undistorted, with `k` set to its
    // intrinsics at that size; a null image when it cannot be read.
    using FullSizePhoto = std::function<QImage(int shot, CameraIntrinsics *k)>;
    static constexpr int kCandidatesPerTriangle = 6;

    TextureBaker(const std::vector<Shot> &shots, Progress progress, Cancelled cancelled,
                 FullSizePhoto fullSizePhoto = {});
    ~TextureBaker();

    // False when cancelled. `mesh` needs vertex and triangle normals.
    bool bake(const open3d::geometry::TriangleMesh &mesh, Photogrammetry::Detail detail, Usdz::Model *model);

    int textureSize() const { return textureSize_; }
    // The shot each triangle was coloured from in the last bake (-1: none saw it).
    const std::vector<int> &shotOfTriangle() const { return shotOfTriangle_; }

private:
    struct Levelling;
    // A texel whose face's shot does not see its point: taken from shot `shot` later,
    // when that shot's full-size photo is at hand.
    struct Deferred {
        size_t texel;
        int shot;
        Eigen::Vector3d point;
    };
    // Shot `shot`'s photo at its full size where there is one, with `k` set to match.
    QImage photoOf(int shot, CameraIntrinsics *k) const;
    double quality(int shot, const Eigen::Vector3d &point, const Eigen::Vector3d &normal) const;
    void bakeView(const open3d::geometry::TriangleMesh &mesh, int shot, const std::vector<int> &triangles,
                  const AtlasLayout &layout, const Levelling &levelling, std::vector<Eigen::Vector3f> &texels,
                  std::vector<uchar> &filled, std::vector<Deferred> &deferred) const;
    void paintUnseen(const open3d::geometry::TriangleMesh &mesh, const AtlasLayout &layout, std::vector<Eigen::Vector3d> colour,
                     std::vector<double> weight, std::vector<Eigen::Vector3f> &texels, std::vector<uchar> &filled) const;
    QImage dilated(std::vector<Eigen::Vector3f> &texels, std::vector<uchar> &filled, int side) const;

    const std::vector<Shot> &shots_;
    Progress progress_;
    Cancelled cancelled_;
    FullSizePhoto fullSizePhoto_;
    std::vector<double> sharpness_; // per shot, against the capture's median
    std::unique_ptr<MeshVisibility> visibility_;
    std::vector<std::array<int, kCandidatesPerTriangle>> fallbacks_; // per triangle, best first
    std::vector<int> shotOfTriangle_;
    int textureSize_ = 0;
};
