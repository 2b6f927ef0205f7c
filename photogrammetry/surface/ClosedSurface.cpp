#include "ClosedSurface.h"

#include "FreeSpace.h"

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/border.h>
#include <CGAL/Polygon_mesh_processing/clip.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/repair_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>
#include <CGAL/Surface_mesh.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <vector>

namespace PMP = CGAL::Polygon_mesh_processing;
using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using Mesh = CGAL::Surface_mesh<Point>;
using O3dMesh = open3d::geometry::TriangleMesh;

namespace {

// Holes wider than this many edges are left as they are: the hole filling's search grows
// with the cube of a hole's size where its faster searches fail.
constexpr size_t largestHole = 4000;

Mesh toCgal(const O3dMesh &mesh)
{
    std::vector<Point> points;
    points.reserve(mesh.vertices_.size());
    for (const Eigen::Vector3d &v : mesh.vertices_)
        points.emplace_back(v.x(), v.y(), v.z());
    std::vector<std::vector<std::size_t>> faces;
    faces.reserve(mesh.triangles_.size());
    for (const Eigen::Vector3i &t : mesh.triangles_)
        faces.push_back({std::size_t(t[0]), std::size_t(t[1]), std::size_t(t[2])});
    // Merges repeated points and drops degenerate faces; where the faces cannot agree on a
    // side, or meet at a vertex only, orienting splits the vertex so the result is manifold.
    PMP::repair_polygon_soup(points, faces);
    PMP::orient_polygon_soup(points, faces);
    Mesh result;
    PMP::polygon_soup_to_polygon_mesh(points, faces, result);
    return result;
}

std::shared_ptr<O3dMesh> toOpen3d(Mesh mesh)
{
    mesh.collect_garbage();
    auto result = std::make_shared<O3dMesh>();
    result->vertices_.reserve(mesh.number_of_vertices());
    for (Mesh::Vertex_index v : mesh.vertices()) {
        const Point &p = mesh.point(v);
        result->vertices_.emplace_back(p.x(), p.y(), p.z());
    }
    for (Mesh::Face_index f : mesh.faces()) {
        Eigen::Vector3i t;
        int k = 0;
        for (Mesh::Vertex_index v : vertices_around_face(mesh.halfedge(f), mesh))
            if (k < 3)
                t[k++] = int(v.idx());
        if (k == 3)
            result->triangles_.push_back(t);
    }
    return result;
}

Eigen::Vector3d centroid(const Mesh &mesh, Mesh::Face_index f)
{
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    int n = 0;
    for (Mesh::Vertex_index v : vertices_around_face(mesh.halfedge(f), mesh)) {
        const Point &p = mesh.point(v);
        sum += Eigen::Vector3d(p.x(), p.y(), p.z());
        ++n;
    }
    return sum / std::max(1, n);
}

size_t cycleLength(const Mesh &mesh, Mesh::Halfedge_index h)
{
    size_t n = 0;
    for ([[maybe_unused]] Mesh::Halfedge_index e : halfedges_around_face(h, mesh))
        ++n;
    return n;
}

// A plane the object is cut at: normal . x + w = 0, the normal towards the object.
struct Cut {
    Eigen::Vector4d plane;
    double clearance; // depth this near the plane was cleared with what lies on it
    bool wall; // else the support
    double distance(const Eigen::Vector3d &p) const { return plane.head<3>().dot(p) + plane.w(); }
    double distance(const Point &p) const { return distance(Eigen::Vector3d(p.x(), p.y(), p.z())); }
};

bool cycleOnPlane(const Mesh &mesh, Mesh::Halfedge_index h, const Cut &cut, double tolerance)
{
    for (Mesh::Halfedge_index e : halfedges_around_face(h, mesh))
        if (std::abs(cut.distance(mesh.point(mesh.target(e)))) > tolerance)
            return false;
    return true;
}

// Drops the pieces far smaller than the largest: a trimmed edge leaves crumbs behind.
void keepLargePieces(O3dMesh &mesh)
{
    const auto [clusters, counts, areas] = mesh.ClusterConnectedTriangles();
    if (areas.empty())
        return;
    const double largest = *std::max_element(areas.begin(), areas.end());
    std::vector<bool> small(clusters.size());
    for (size_t t = 0; t < clusters.size(); ++t)
        small[t] = areas[size_t(clusters[t])] < 0.02 * largest;
    mesh.RemoveTrianglesByMask(small);
    mesh.RemoveUnreferencedVertices();
}

// The fused surface's points with their normals; for an object cut at a plane (its
// support, a wall), the band nearest the plane carried on to it along the surface's own
// slope, so that the surface reaches it with the walls' shape (depth near the plane is
// cleared with the plane).
std::shared_ptr<open3d::geometry::PointCloud> orientedPoints(const O3dMesh &fused, double spacing, const std::vector<Cut> &cuts)
{
    auto mesh = std::make_shared<O3dMesh>(fused);
    mesh->ComputeVertexNormals();
    auto cloud = std::make_shared<open3d::geometry::PointCloud>();
    cloud->points_ = mesh->vertices_;
    cloud->normals_ = mesh->vertex_normals_;
    const size_t count = cloud->points_.size();
    for (const Cut &cut : cuts) {
        double lowest = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < count; ++i)
            lowest = std::min(lowest, cut.distance(cloud->points_[i]));
        // Only walls that stop just short of the plane, where its clearance cut them off;
        // a surface that curves away farther off (a ball's) is closed by the patches instead.
        if (count == 0 || lowest > cut.clearance + 0.004 + 2 * spacing)
            continue;
        const double band = lowest + 2 * spacing;
        const Eigen::Vector3d towards = -cut.plane.head<3>();
        for (size_t i = 0; i < count; ++i) {
            const Eigen::Vector3d p = cloud->points_[i], n = cloud->normals_[i];
            // Walls only: a face looking at the plane or away from it has no wall to carry on.
            if (cut.distance(p) > band || std::abs(n.dot(towards)) > 0.7)
                continue;
            const Eigen::Vector3d along = (towards - towards.dot(n) * n).normalized();
            for (Eigen::Vector3d q = p + spacing * along; cut.distance(q) > -3 * spacing; q += spacing * along) {
                cloud->points_.push_back(q);
                cloud->normals_.push_back(n);
            }
        }
    }
    return cloud;
}

} // namespace

ClosedSurface::ClosedSurface(const FreeSpace &freeSpace, Settings settings) : freeSpace_(freeSpace), settings_(settings)
{
}

std::shared_ptr<O3dMesh> ClosedSurface::close(const O3dMesh &fused, Report *report) const
{
    Report local;
    Report &r = report ? *report : local;
    r = {};
    const double s = settings_.spacing;
    std::vector<Cut> cuts;
    if (settings_.object && settings_.support)
        cuts.push_back({Eigen::Vector4d(0, 0, 1, -*settings_.support), 0.004, false});
    if (settings_.object)
        for (const Eigen::Vector4d &wall : settings_.walls)
            cuts.push_back({wall / wall.head<3>().norm(), settings_.wallClearance, true});
    const auto points = orientedPoints(fused, s, cuts);
    if (points->points_.size() < 20)
        return nullptr;

    // An octree as fine as the fused samples: finer would only model their noise.
    const Eigen::Vector3d extent = points->GetMaxBound() - points->GetMinBound();
    const int depth = std::clamp(int(std::lround(std::log2(1.1 * extent.maxCoeff() / s))), 5, 10);
    auto [poisson, densities] = O3dMesh::CreateFromPointCloudPoisson(*points, size_t(depth), 0, 1.1f, false, 1);
    if (!poisson || poisson->triangles_.empty())
        return nullptr;
    r.poissonTriangles = int(poisson->triangles_.size());
    // Density at each Poisson vertex, looked up again after the cut moves vertices.
    open3d::geometry::PointCloud poissonVertices;
    poissonVertices.points_ = poisson->vertices_;
    const open3d::geometry::KDTreeFlann densityIndex(poissonVertices);
    std::vector<double> sorted = densities;
    const size_t q = sorted.size() / 50;
    std::nth_element(sorted.begin(), sorted.begin() + long(q), sorted.end());
    const double lowDensity = sorted[q];

    Mesh mesh = toCgal(*poisson);
    poisson.reset();
    const double planeTolerance = 1e-6 + 1e-6 * extent.maxCoeff();
    auto onCut = [&](Mesh::Halfedge_index h) {
        return std::any_of(cuts.begin(), cuts.end(), [&](const Cut &c) { return cycleOnPlane(mesh, h, c, planeTolerance); });
    };
    for (const Cut &c : cuts) {
        // Keep what is on the object's side: the clipping plane's negative side.
        const Kernel::Plane_3 plane(-c.plane.x(), -c.plane.y(), -c.plane.z(), -c.plane.w());
        if (CGAL::is_closed(mesh)) {
            PMP::clip(mesh, plane, CGAL::parameters::clip_volume(true));
        } else {
            // Open elsewhere: the cut is closed here, flat, before trimming can reach it.
            PMP::clip(mesh, plane);
            std::vector<Mesh::Halfedge_index> openings;
            PMP::extract_boundary_cycles(mesh, std::back_inserter(openings));
            for (Mesh::Halfedge_index h : openings)
                if (cycleOnPlane(mesh, h, c, planeTolerance) && cycleLength(mesh, h) <= largestHole)
                    PMP::triangulate_and_refine_hole(mesh, h, CGAL::Emptyset_iterator(), CGAL::Emptyset_iterator(),
                                                     CGAL::parameters::do_not_use_cubic_algorithm(cycleLength(mesh, h) > 200));
        }
    }

    // Trim what the fused points do not support: far from all of them, in space the views
    // saw through, or where Poisson's sample density says it extrapolated. The caps on the
    // support and the walls stay: nothing is seen there and the object rests on them.
    auto trimmed = toOpen3d(std::move(mesh));
    const open3d::geometry::KDTreeFlann pointIndex(*points);
    std::vector<bool> unsupported(trimmed->vertices_.size(), false);
    for (size_t v = 0; v < trimmed->vertices_.size(); ++v) {
        const Eigen::Vector3d &p = trimmed->vertices_[v];
        if (std::any_of(cuts.begin(), cuts.end(), [&](const Cut &c) { return std::abs(c.distance(p)) < planeTolerance; }))
            continue;
        std::vector<int> index(1);
        std::vector<double> distance2(1);
        if (pointIndex.SearchKNN(p, 1, index, distance2) < 1 || distance2[0] > 6.25 * s * s) {
            unsupported[v] = true;
            continue;
        }
        // Off the fused points the surface is Poisson's guess: not where views saw through.
        if (distance2[0] > s * s && freeSpace_.seenThrough(p)) {
            unsupported[v] = true;
            continue;
        }
        if (densityIndex.SearchKNN(p, 1, index, distance2) >= 1 && densities[size_t(index[0])] < lowDensity)
            unsupported[v] = true;
    }
    const size_t before = trimmed->triangles_.size();
    trimmed->RemoveVerticesByMask(unsupported);
    keepLargePieces(*trimmed);
    r.trimmedTriangles = int(before - trimmed->triangles_.size());
    if (trimmed->triangles_.size() < 20)
        return nullptr;

    mesh = toCgal(*trimmed);
    trimmed.reset();
    std::vector<Mesh::Halfedge_index> cycles;
    PMP::extract_boundary_cycles(mesh, std::back_inserter(cycles));
    size_t longest = 0;
    for (Mesh::Halfedge_index h : cycles)
        longest = std::max(longest, cycleLength(mesh, h));
    for (Mesh::Halfedge_index h : cycles) {
        const size_t length = cycleLength(mesh, h);
        // A scene's outer border is where the views stopped, not a hole.
        if ((!settings_.object && length * 10 > longest) || length > largestHole)
            continue;
        std::vector<Mesh::Face_index> patch;
        std::vector<Mesh::Vertex_index> added;
        if (onCut(h)) {
            // What a cut left open is closed flat on its plane.
            PMP::triangulate_and_refine_hole(mesh, h, std::back_inserter(patch), std::back_inserter(added),
                                             CGAL::parameters::do_not_use_cubic_algorithm(length > 200));
            r.patches += patch.empty() ? 0 : 1;
            continue;
        }
        PMP::triangulate_refine_and_fair_hole(mesh, h, std::back_inserter(patch), std::back_inserter(added),
                                              CGAL::parameters::do_not_use_cubic_algorithm(length > 200));
        if (patch.empty())
            continue;
        int free = 0;
        for (Mesh::Face_index f : patch)
            free += freeSpace_.seenThrough(centroid(mesh, f)) ? 1 : 0;
        if (free * 10 > int(patch.size())) {
            // The views saw through where the patch would be: the hole stays open.
            for (Mesh::Face_index f : patch)
                CGAL::Euler::remove_face(mesh.halfedge(f), mesh);
            ++r.refusedPatches;
            continue;
        }
        ++r.patches;
    }
    // A patch near a wall may bulge through it: the wall cuts it again, flat.
    for (const Cut &c : cuts)
        if (c.wall && CGAL::is_closed(mesh))
            PMP::clip(mesh, Kernel::Plane_3(-c.plane.x(), -c.plane.y(), -c.plane.z(), -c.plane.w()),
                      CGAL::parameters::clip_volume(true));
    if (settings_.object && CGAL::is_closed(mesh))
        PMP::orient_to_bound_a_volume(mesh);
    return toOpen3d(std::move(mesh));
}

std::shared_ptr<O3dMesh> ClosedSurface::mend(const O3dMesh &input)
{
    Mesh mesh = toCgal(input);
    std::vector<Mesh::Halfedge_index> cycles;
    PMP::extract_boundary_cycles(mesh, std::back_inserter(cycles));
    for (Mesh::Halfedge_index h : cycles) {
        const size_t length = cycleLength(mesh, h);
        if (length <= largestHole)
            PMP::triangulate_hole(mesh, h, CGAL::Emptyset_iterator(),
                                  CGAL::parameters::do_not_use_cubic_algorithm(length > 200));
    }
    if (CGAL::is_closed(mesh))
        PMP::orient_to_bound_a_volume(mesh);
    return toOpen3d(std::move(mesh));
}
