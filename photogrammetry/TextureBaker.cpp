/*
 * Colours a triangle mesh from posed photographs and writes it, with one square texture, into a
 * Usdz model. bake() works in three passes: it picks a shot for each triangle, paints that
 * triangle's half cell of the atlas from the shot, then emits points, indices, texture coordinates
 * and vertex colours. The passes are tied together by the triangle index, which alone decides the
 * cell and the half, so painting and texture coordinates must use the same layout. The first two
 * passes run in parallel over triangles; the last is serial because triangles share vertices.
 */
#include "TextureBaker.h"

#include "ParallelFor.h"

#include <open3d/geometry/TriangleMesh.h>

#include <algorithm>
#include <cmath>

using Photogrammetry::Detail;

namespace {

Eigen::Vector3d bilinear(const QImage &image, double x, double y)
{
    x = std::clamp(x - 0.5, 0.0, double(image.width() - 1));
    y = std::clamp(y - 0.5, 0.0, double(image.height() - 1));
    const int x0 = int(x), y0 = int(y);
    const int x1 = std::min(x0 + 1, image.width() - 1), y1 = std::min(y0 + 1, image.height() - 1);
    const double fx = x - x0, fy = y - y0;
    const uchar *r0 = image.constScanLine(y0);
    const uchar *r1 = image.constScanLine(y1);
    Eigen::Vector3d c;
    for (int k = 0; k < 3; ++k) {
        const double top = r0[x0 * 3 + k] * (1 - fx) + r0[x1 * 3 + k] * fx;
        const double bottom = r1[x0 * 3 + k] * (1 - fx) + r1[x1 * 3 + k] * fx;
        c[k] = top * (1 - fy) + bottom * fy;
    }
    return c;
}

} // namespace

// An atlas from the best-facing shot per triangle.
TextureBaker::TextureBaker(const std::vector<Shot> &shots, double occlusionTolerance, Progress progress, Cancelled cancelled)
    : shots_(shots), occlusionTolerance_(occlusionTolerance), progress_(std::move(progress)), cancelled_(std::move(cancelled))
{
}

// Needs one triangle normal per triangle. Points, normals, indices, st and displayColor are
// appended, so the model should arrive with them empty. Returns false only when cancelled after
// shot selection, before the model is touched.
bool TextureBaker::bake(const open3d::geometry::TriangleMesh &mesh, Detail detail, Usdz::Model *model)
{
    const int triangles = int(mesh.triangles_.size());
    const int maxSide = detail == Detail::Preview || detail == Detail::Reduced ? 2048 : 4096;
    // Two triangles share a square cell, one on each side of its diagonal.
    const int cells = (triangles + 1) / 2;
    // The lower bound of 1 keeps an empty mesh from dividing by zero below. For 10,000 triangles
    // there are 5,000 cells, 71 per row; at 4096 that allows 57 pixels, capped to 32, for a side
    // of 2272. The floor of 4 takes precedence over maxSide, since at 3 pixels the corners of a
    // half would coincide.
    const int perRow = std::max(1, int(std::ceil(std::sqrt(double(cells)))));
    const int cell = std::clamp(maxSide / perRow, 4, 32);
    const int side = perRow * cell;
    textureSize_ = side;

    // The best-facing shot that sees the triangle: in frame and not hidden in its depth.
    std::vector<int> best(size_t(triangles), -1);
    // Each iteration writes only its own entry of best, so the workers need no lock.
    parallelFor(triangles, [&](int begin, int end) {
        for (int t = begin; t < end; ++t) {
            const auto &tri = mesh.triangles_[size_t(t)];
            const Eigen::Vector3d centre = (mesh.vertices_[size_t(tri[0])] + mesh.vertices_[size_t(tri[1])]
                                            + mesh.vertices_[size_t(tri[2])]) / 3.0;
            const Eigen::Vector3d normal = mesh.triangle_normals_[size_t(t)];
            double bestScore = -1;
            int bestShot = -1;
            for (size_t i = 0; i < shots_.size(); ++i) {
                const Shot &s = shots_[i];
                const Eigen::Vector3d eye = s.cameraToObject.block<3, 1>(0, 3);
                const Eigen::Vector3d toEye = eye - centre;
                const double distance = toEye.norm();
                const double facing = normal.dot(toEye) / std::max(distance, 1e-9);
                // facing is the cosine between the normal and the direction to the camera; 0.05
                // drops back faces and views more than about 87 degrees off the normal.
                if (facing <= 0.05)
                    continue;
                bool visible = true;
                // All three corners must lie in front of the camera and inside the colour frame.
                // The projected triangle then lies inside too, so painting can project any point
                // of it without further checks.
                for (int k = 0; k < 3 && visible; ++k) {
                    const Eigen::Vector4d pc = s.objectToCamera * mesh.vertices_[size_t(tri[k])].homogeneous();
                    if (pc.z() <= 1e-3) {
                        visible = false;
                        break;
                    }
                    const double u = s.colorK.fx * pc.x() / pc.z() + s.colorK.cx;
                    const double v = s.colorK.fy * pc.y() / pc.z() + s.colorK.cy;
                    visible = u >= 1 && v >= 1 && u <= s.colorK.width - 1 && v <= s.colorK.height - 1;
                }
                if (!visible)
                    continue;
                // Occlusion is tested at the centroid only. With a tolerance of 0.01 and the
                // centroid at depth 0.50, a reading of 0.48 hides it and 0.495 does not. A zero
                // reading or a position outside the depth map does not reject the shot.
                const Eigen::Vector4d pc = s.objectToCamera * centre.homogeneous();
                const CameraIntrinsics &dk = s.checkpoint.depthIntrinsics;
                const int dx = int(dk.fx * pc.x() / pc.z() + dk.cx), dy = int(dk.fy * pc.y() / pc.z() + dk.cy);
                if (dx >= 0 && dy >= 0 && dx < s.depth.width && dy < s.depth.height) {
                    const float z = s.depth.at(dx, dy);
                    if (z > 0 && z < pc.z() - occlusionTolerance_)
                        continue; // something nearer hides it
                }
                // Facing matters most; nearer shots see more detail. The light falls
                // differently on a flipped object: its shots colour only what the
                // upright ones see poorly, or the surface turns patchy.
                const double score = facing / (0.5 + distance) * (s.checkpoint.flipped ? 0.5 : 1.0);
                // On equal scores the earlier shot stays. At distance 0.5, a flipped shot facing
                // 0.9 scores 0.45 and loses to an upright one facing 0.5, which scores 0.5.
                if (score > bestScore) {
                    bestScore = score;
                    bestShot = int(i);
                }
            }
            best[size_t(t)] = bestShot;
        }
    });
    progress_(0.3);
    if (cancelled_())
        return false;

    // Corners of the two triangles of a cell, in cell pixels, a gutter apart.
    const double c = cell;
    // For a 32-pixel cell the long edges run along x + y = 31 and x + y = 33, either side of the
    // diagonal at 32. The st values below reuse these corners.
    const Eigen::Vector2d corners[2][3] = {{{1, 1}, {c - 2, 1}, {1, c - 2}}, {{c - 1, c - 1}, {2, c - 1}, {c - 1, 2}}};

    QImage atlas(side, side, QImage::Format_RGB888);
    atlas.fill(Qt::gray);
    parallelFor(triangles, [&](int begin, int end) {
        for (int t = begin; t < end; ++t) {
            const int cellIndex = t / 2, half = t % 2;
            const int x0 = (cellIndex % perRow) * cell, y0 = (cellIndex / perRow) * cell;
            const auto &tri = mesh.triangles_[size_t(t)];
            const Eigen::Vector3d p[3] = {mesh.vertices_[size_t(tri[0])], mesh.vertices_[size_t(tri[1])],
                                          mesh.vertices_[size_t(tri[2])]};
            const Eigen::Vector2d *q = corners[half];
            const Eigen::Vector2d e1 = q[1] - q[0], e2 = q[2] - q[0];
            const double det = e1.x() * e2.y() - e1.y() * e2.x();
            const Shot *s = best[size_t(t)] >= 0 ? &shots_[size_t(best[size_t(t)])] : nullptr;
            for (int py = 0; py < cell; ++py) {
                uchar *row = atlas.scanLine(y0 + py);
                for (int px = 0; px < cell; ++px) {
                    // Gives each texel to exactly one half, so two workers sharing a cell never
                    // write the same texel. Centres on the diagonal go to the second half.
                    const bool lower = (px + 0.5) + (py + 0.5) < c;
                    if (lower != (half == 0))
                        continue;
                    const Eigen::Vector2d r = Eigen::Vector2d(px + 0.5, py + 0.5) - q[0];
                    // Barycentric weights by Cramer's rule. det is (c - 3) squared for both
                    // halves, so it is never zero with cells of at least 4 pixels.
                    double b1 = (r.x() * e2.y() - r.y() * e2.x()) / det;
                    double b2 = (e1.x() * r.y() - e1.y() * r.x()) / det;
                    // Gutter texels fall outside the triangle; limiting the weights moves them
                    // onto its border, where the chosen shot is known to see the surface. Weights
                    // 0.7 and 0.5 become 0.583 and 0.417, leaving none for the first corner.
                    b1 = std::clamp(b1, 0.0, 1.0);
                    b2 = std::clamp(b2, 0.0, 1.0);
                    if (b1 + b2 > 1) {
                        const double sum = b1 + b2;
                        b1 /= sum;
                        b2 /= sum;
                    }
                    const Eigen::Vector3d point = p[0] * (1 - b1 - b2) + p[1] * b1 + p[2] * b2;
                    // Triangles that no shot sees stay mid-grey.
                    Eigen::Vector3d colour(128, 128, 128);
                    if (s) {
                        const Eigen::Vector4d pc = s->objectToCamera * point.homogeneous();
                        colour = bilinear(s->color, s->colorK.fx * pc.x() / pc.z() + s->colorK.cx,
                                          s->colorK.fy * pc.y() / pc.z() + s->colorK.cy);
                    }
                    uchar *texel = row + (x0 + px) * 3;
                    for (int k = 0; k < 3; ++k)
                        texel[k] = uchar(std::clamp(std::lround(colour[k]), 0L, 255L));
                }
            }
        }
    });
    progress_(0.6);

    // Our object frame is Z up; USD viewers expect Y up.
    auto toYUp = [](const Eigen::Vector3d &v) { return QVector3D(float(v.x()), float(v.z()), float(-v.y())); };
    // Points keep the mesh's order, so triangle indices carry over unchanged. toYUp is a pure
    // rotation, (0, 0, 1) becoming (0, 1, 0), so the winding holds.
    model->points.reserve(mesh.vertices_.size());
    for (const auto &v : mesh.vertices_)
        model->points.push_back(toYUp(v));
    for (const auto &n : mesh.vertex_normals_)
        model->normals.push_back(toYUp(n));
    model->faceVertexCounts.assign(size_t(triangles), 3);
    model->faceVertexIndices.reserve(size_t(triangles) * 3);
    // Texture coordinates are stored per triangle corner, not per vertex, because a shared vertex
    // has a different place in the atlas for each triangle.
    model->st.reserve(size_t(triangles) * 3);
    std::vector<Eigen::Vector3d> colourSum(mesh.vertices_.size(), Eigen::Vector3d::Zero());
    std::vector<int> colourCount(mesh.vertices_.size(), 0);
    for (int t = 0; t < triangles; ++t) {
        const int cellIndex = t / 2, half = t % 2;
        const int x0 = (cellIndex % perRow) * cell, y0 = (cellIndex / perRow) * cell;
        for (int k = 0; k < 3; ++k) {
            const int vertex = mesh.triangles_[size_t(t)][k];
            const Eigen::Vector2d texel = Eigen::Vector2d(x0, y0) + corners[half][k];
            model->faceVertexIndices.push_back(vertex);
            // Image rows count down from the top while st counts up from the bottom, so v is
            // flipped: with a side of 64, texel (1, 1) maps to about (0.016, 0.984).
            model->st.emplace_back(float(texel.x() / side), float(1.0 - texel.y() / side));
            const QRgb rgb = atlas.pixel(std::min(side - 1, int(texel.x())), std::min(side - 1, int(texel.y())));
            colourSum[size_t(vertex)] += Eigen::Vector3d(qRed(rgb), qGreen(rgb), qBlue(rgb));
            ++colourCount[size_t(vertex)];
        }
    }
    model->displayColor.reserve(mesh.vertices_.size());
    for (size_t v = 0; v < mesh.vertices_.size(); ++v) {
        // Averages the samples and scales them to 0 to 1. A vertex used by no triangle gets
        // mid-grey, which keeps one colour per point.
        const Eigen::Vector3d mean = colourCount[v] ? Eigen::Vector3d(colourSum[v] / (255.0 * colourCount[v]))
                                                    : Eigen::Vector3d::Constant(0.5);
        model->displayColor.emplace_back(float(mean.x()), float(mean.y()), float(mean.z()));
    }
    // The atlas is given away only here, after the vertex colours have been read from it.
    model->texture = std::move(atlas);
    model->metersPerUnit = 1.0;
    model->upAxis = QStringLiteral("Y");
    return true;
}
