// Closing a fused surface: where no view saw the object (its base on the support) it is
// closed, flat on the support; where views saw through (a gate's opening) nothing is made.
#include "ClosedSurface.h"
#include "DepthFusion.h"
#include "FreeSpace.h"
#include "MeshTopology.h"

#include <open3d/geometry/TriangleMesh.h>

#include <Eigen/Dense>
#include <QtTest>

#include <cmath>
#include <vector>

namespace {

constexpr double voxel = 0.002;
// Depth this close to the support is cleared with the support, as on a phone.
constexpr double supportClearance = 0.004;

struct Box {
    Eigen::Vector3d low, high;
};

struct View {
    DepthMap depth;
    CameraIntrinsics k{160, 120, 150, 150, 80, 60};
    Eigen::Matrix4d cameraToObject = Eigen::Matrix4d::Identity();
};

// A camera 30 cm from `target`, `elevation` degrees above it, at `azimuth` degrees.
Eigen::Matrix4d cameraAt(const Eigen::Vector3d &target, double azimuth, double elevation)
{
    const double a = azimuth * M_PI / 180, e = elevation * M_PI / 180;
    const Eigen::Vector3d z = -Eigen::Vector3d(std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e));
    const Eigen::Vector3d x = Eigen::Vector3d::UnitZ().cross(z).normalized(), y = z.cross(x);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 1>(0, 0) = x;
    pose.block<3, 1>(0, 1) = y;
    pose.block<3, 1>(0, 2) = z;
    pose.block<3, 1>(0, 3) = target - 0.3 * z;
    return pose;
}

// Depth of the union of `boxes` (the object alone: the support and the room are masked
// away) from a camera placed by `pose`.
View viewOf(const std::vector<Box> &boxes, const Eigen::Matrix4d &pose)
{
    View view;
    view.cameraToObject = pose;
    view.depth.width = view.k.width;
    view.depth.height = view.k.height;
    view.depth.metres.assign(size_t(view.k.width * view.k.height), 0.0f);
    const Eigen::Matrix3d r = pose.block<3, 3>(0, 0);
    const Eigen::Vector3d eye = pose.block<3, 1>(0, 3);
    for (int v = 0; v < view.k.height; ++v)
        for (int u = 0; u < view.k.width; ++u) {
            const Eigen::Vector3d local((u + 0.5 - view.k.cx) / view.k.fx, (v + 0.5 - view.k.cy) / view.k.fy, 1);
            const Eigen::Vector3d ray = r * local;
            double nearest = std::numeric_limits<double>::infinity();
            for (const Box &b : boxes) {
                double t0 = 0, t1 = std::numeric_limits<double>::infinity();
                for (int a = 0; a < 3; ++a) {
                    const double lo = (b.low[a] - eye[a]) / ray[a], hi = (b.high[a] - eye[a]) / ray[a];
                    t0 = std::max(t0, std::min(lo, hi));
                    t1 = std::min(t1, std::max(lo, hi));
                }
                if (t0 <= t1)
                    nearest = std::min(nearest, t0);
            }
            if (std::isfinite(nearest) && (eye + nearest * ray).z() > supportClearance)
                view.depth.metres[size_t(v * view.k.width + u)] = float(nearest); // depth along the axis: local.z = 1
        }
    return view;
}

// Views all round at two heights and one from nearly above: never from below.
std::vector<View> viewsOf(const std::vector<Box> &boxes, const Eigen::Vector3d &target)
{
    std::vector<View> views;
    for (int i = 0; i < 12; ++i)
        views.push_back(viewOf(boxes, cameraAt(target, i * 30.0 + 15, 25)));
    for (int i = 0; i < 4; ++i)
        views.push_back(viewOf(boxes, cameraAt(target, i * 90.0 + 45, 60)));
    views.push_back(viewOf(boxes, cameraAt(target, 10, 85)));
    return views;
}

std::shared_ptr<open3d::geometry::TriangleMesh> fused(const std::vector<View> &views, const Eigen::Vector3d &low,
                                                      const Eigen::Vector3d &high)
{
    DepthFusion volume(low, high, voxel);
    for (const View &v : views)
        volume.integrate(v.depth, v.k, v.cameraToObject);
    auto mesh = volume.extractMesh();
    mesh->RemoveDuplicatedVertices();
    return mesh;
}

FreeSpace freeSpaceOf(const std::vector<View> &views)
{
    std::vector<FreeSpace::View> seen;
    for (const View &v : views)
        seen.push_back({&v.depth, v.k, v.cameraToObject});
    return FreeSpace(std::move(seen), 3 * voxel);
}

ClosedSurface::Settings objectOnSupport()
{
    ClosedSurface::Settings settings;
    settings.spacing = voxel;
    settings.object = true;
    settings.support = 0.0;
    return settings;
}

} // namespace

class TstClosedSurface : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A box on its support, seen from the sides and above only: fused, its base is open
    // (and its lowest band, cleared with the support); closed, no edge is open and the
    // base lies flat on the support under the whole footprint.
    void closedWhereNoViewSawIt()
    {
        const Box box{{-0.03, -0.02, 0}, {0.03, 0.02, 0.05}};
        const auto views = viewsOf({box}, {0, 0, 0.025});
        const auto surface = fused(views, {-0.05, -0.05, -0.004}, {0.05, 0.05, 0.07});
        QVERIFY(MeshTopology::of(*surface).boundaryEdges > 0);

        const FreeSpace freeSpace = freeSpaceOf(views);
        ClosedSurface::Report report;
        const auto closed = ClosedSurface(freeSpace, objectOnSupport()).close(*surface, &report);
        QVERIFY(closed);
        const MeshTopology topology = MeshTopology::of(*closed);
        QCOMPARE(topology.boundaryEdges, 0);
        QCOMPARE(topology.nonManifoldEdges, 0);
        QCOMPARE(topology.misorientedEdges, 0);

        // The base: triangles facing down, on the support, as wide as the box.
        closed->ComputeTriangleNormals();
        double base = 0, lowest = 1;
        for (size_t t = 0; t < closed->triangles_.size(); ++t) {
            const auto &tri = closed->triangles_[t];
            for (int k = 0; k < 3; ++k)
                lowest = std::min(lowest, closed->vertices_[size_t(tri[k])].z());
            if (closed->triangle_normals_[t].z() < -0.99)
                base += closed->GetTriangleArea(t);
        }
        QVERIFY2(std::abs(lowest) < 1e-6, qPrintable(QString::number(lowest)));
        const double footprint = 0.06 * 0.04;
        QVERIFY2(std::abs(base - footprint) < 0.15 * footprint, qPrintable(QString::number(base / footprint)));
        // Outward: it encloses the box's volume.
        QVERIFY(closed->IsWatertight());
        const double volume = closed->GetVolume();
        QVERIFY2(std::abs(volume - 0.06 * 0.04 * 0.05) < 0.15 * 0.06 * 0.04 * 0.05, qPrintable(QString::number(volume)));
    }

    // A gate: two posts and a lintel, the opening seen through by the views in front and
    // behind. The depth missed the opening's inner sides; what closes the holes that
    // leaves must not span the opening where every view saw the background through it.
    void nothingMadeWhereViewsSawThrough()
    {
        const std::vector<Box> gate{{{-0.04, -0.015, 0}, {-0.015, 0.015, 0.06}},
                                    {{0.015, -0.015, 0}, {0.04, 0.015, 0.06}},
                                    {{-0.04, -0.015, 0.06}, {0.04, 0.015, 0.08}}};
        const auto views = viewsOf(gate, {0, 0, 0.04});
        auto surface = fused(views, {-0.06, -0.04, -0.004}, {0.06, 0.04, 0.1});
        // What stereo would miss on plain inner sides: every fused triangle in the opening.
        std::vector<bool> inner(surface->triangles_.size(), false);
        for (size_t t = 0; t < surface->triangles_.size(); ++t) {
            const auto &tri = surface->triangles_[t];
            const Eigen::Vector3d c = (surface->vertices_[size_t(tri[0])] + surface->vertices_[size_t(tri[1])]
                                       + surface->vertices_[size_t(tri[2])]) / 3;
            inner[t] = std::abs(c.x()) < 0.015 + 1.5 * voxel && c.z() < 0.06 + 1.5 * voxel && std::abs(c.y()) < 0.015 - voxel;
        }
        surface->RemoveTrianglesByMask(inner);
        surface->RemoveUnreferencedVertices();

        const FreeSpace freeSpace = freeSpaceOf(views);
        QVERIFY(freeSpace.seenThrough({0, 0, 0.03}));
        QVERIFY(!freeSpace.seenThrough({-0.03, 0, 0.03}));
        ClosedSurface::Report report;
        const auto closed = ClosedSurface(freeSpace, objectOnSupport()).close(*surface, &report);
        QVERIFY(closed);
        QVERIFY(report.refusedPatches > 0);
        int across = 0;
        for (const auto &tri : closed->triangles_) {
            const Eigen::Vector3d c = (closed->vertices_[size_t(tri[0])] + closed->vertices_[size_t(tri[1])]
                                       + closed->vertices_[size_t(tri[2])]) / 3;
            // Clear of the edges, which the surface rounds over a voxel or two.
            across += std::abs(c.x()) < 0.015 - 2 * voxel && c.z() > 2 * voxel && c.z() < 0.06 - 3 * voxel ? 1 : 0;
        }
        QCOMPARE(across, 0);
        // The posts' outer sides and the lintel are still there, closed at the base.
        QVERIFY(MeshTopology::of(*closed).nonManifoldEdges == 0);
        double lowest = 1;
        for (const Eigen::Vector3d &p : closed->vertices_)
            lowest = std::min(lowest, p.z());
        QVERIFY(std::abs(lowest) < 1e-6);
    }
};

QTEST_GUILESS_MAIN(TstClosedSurface)
#include "tst_closed_surface.moc"
