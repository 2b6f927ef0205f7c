#include "TextureBaker.h"

#include "AtlasLayout.h"
#include "DetailBudget.h"
#include "Parallel.h"

#include <open3d/geometry/TriangleMesh.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

using Photogrammetry::Detail;

namespace {


constexpr int kBlendedViews = 3;          // shots blended into each texel
constexpr int kGutter = 4;                // texels around each chart, filled from its edge
constexpr double kMinimumFacing = 0.1;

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

double luminance(const Eigen::Vector3d &c) { return 0.299 * c.x() + 0.587 * c.y() + 0.114 * c.z(); }

} // namespace

TextureBaker::TextureBaker(const std::vector<Shot> &shots, double occlusionTolerance, Progress progress, Cancelled cancelled)
    : shots_(shots), occlusionTolerance_(occlusionTolerance), progress_(std::move(progress)), cancelled_(std::move(cancelled))
{
}

// How well shot `s` sees the surface point `p` with normal `n`: 0 when it does not (out of
// frame, facing away, hidden behind something its depth measured), else more for a
// head-on, near view, fading out towards the edge of the frame. `colour` receives what it saw.
double TextureBaker::view(const Shot &s, const Eigen::Vector3d &p, const Eigen::Vector3d &n, Eigen::Vector3d *colour) const
{
    const Eigen::Vector3d toEye = s.cameraToObject.block<3, 1>(0, 3) - p;
    const double distance = toEye.norm();
    const double facing = n.dot(toEye) / std::max(distance, 1e-9);
    if (facing <= kMinimumFacing)
        return 0;
    const Eigen::Vector4d pc = s.objectToCamera * p.homogeneous();
    if (pc.z() <= 1e-3)
        return 0;
    const double u = s.colorK.fx * pc.x() / pc.z() + s.colorK.cx;
    const double v = s.colorK.fy * pc.y() / pc.z() + s.colorK.cy;
    const double margin = std::min({u, v, s.colorK.width - u, s.colorK.height - v});
    if (margin < 1)
        return 0;
    const CameraIntrinsics &dk = s.checkpoint.depthIntrinsics;
    const int dx = int(dk.fx * pc.x() / pc.z() + dk.cx), dy = int(dk.fy * pc.y() / pc.z() + dk.cy);
    if (dx >= 0 && dy >= 0 && dx < s.depth.width && dy < s.depth.height) {
        const float z = s.depth.at(dx, dy);
        if (z > 0 && z < pc.z() - occlusionTolerance_)
            return 0; // something nearer hides it
    }
    if (colour)
        *colour = bilinear(s.color, u, v);
    // The light falls differently on a flipped object: its shots colour only what the
    // upright ones see poorly, or the surface turns patchy.
    const double light = s.checkpoint.flipped ? 0.1 : 1.0;
    const double edge = std::min(1.0, margin / 24.0);
    const double f = facing - kMinimumFacing;
    return light * edge * f * f / (0.05 + distance * distance);
}

bool TextureBaker::bake(const open3d::geometry::TriangleMesh &mesh, Detail detail, Usdz::Model *model)
{
    const int triangles = int(mesh.triangles_.size());
    const auto &vertices = mesh.vertices_;
    auto cornerOf = [&](int t, int k) -> const Eigen::Vector3d & { return vertices[size_t(mesh.triangles_[size_t(t)][k])]; };

    // The shots that see each triangle best, judged at its centre.
    std::vector<Candidates> candidates(static_cast<size_t>(triangles));
    parallelFor(triangles, [&](int begin, int end) {
        std::vector<std::pair<double, int>> scores;
        for (int t = begin; t < end; ++t) {
            const Eigen::Vector3d centre = (cornerOf(t, 0) + cornerOf(t, 1) + cornerOf(t, 2)) / 3.0;
            scores.clear();
            for (size_t i = 0; i < shots_.size(); ++i)
                if (const double w = view(shots_[i], centre, mesh.triangle_normals_[size_t(t)], nullptr); w > 0)
                    scores.emplace_back(w, int(i));
            const size_t kept = std::min(scores.size(), size_t(kCandidatesPerTriangle));
            std::partial_sort(scores.begin(), scores.begin() + long(kept), scores.end(), std::greater<>());
            auto &c = candidates[size_t(t)];
            c.fill(-1);
            for (size_t k = 0; k < kept; ++k)
                c[k] = scores[k].second;
        }
    });
    progress_(0.2);
    if (cancelled_())
        return false;

    levelExposure(mesh, candidates);

    // One texel density for the whole surface: what the nearest shots resolve, twice over
    // so that resampling keeps it.
    std::vector<double> resolution;
    Eigen::Vector3d middle = Eigen::Vector3d::Zero();
    for (const auto &v : vertices)
        middle += v / double(vertices.size());
    for (const Shot &s : shots_)
        resolution.push_back(s.colorK.fx / std::max(0.05, (s.cameraToObject.block<3, 1>(0, 3) - middle).norm()));
    std::nth_element(resolution.begin(), resolution.begin() + long(resolution.size() / 4), resolution.end(),
                     std::greater<>());
    const double texelsPerMetre = 2.0 * (resolution.empty() ? 1000.0 : resolution[resolution.size() / 4]);
    const int maxSide = DetailBudget::of(detail).textureSide;
    const AtlasLayout layout({vertices, mesh.triangles_, mesh.triangle_normals_}, texelsPerMetre, maxSide, kGutter);
    const int side = layout.side();
    textureSize_ = side;
    progress_(0.3);
    if (cancelled_())
        return false;

    // Each texel's colour: the best views of its point blended, weighted by how well each sees it.
    std::vector<Eigen::Vector3f> texels(size_t(side) * size_t(side), Eigen::Vector3f::Zero());
    std::vector<uchar> filled(texels.size(), 0);
    parallelFor(layout.chartCount(), [&](int begin, int end) {
        for (int chart = begin; chart < end; ++chart)
            for (int t : layout.trianglesOf(chart))
                bakeTriangle(mesh, t, layout, candidates[size_t(t)], side, texels, filled);
    }, 1);
    progress_(0.6);
    if (cancelled_())
        return false;

    QImage atlas = dilated(texels, filled, side);
    progress_(0.7);

    // The package's mesh: a vertex for each point and chart it lies in, so texture
    // coordinates are shared inside a chart and split only along its seams.
    // Our object frame is Z up; USD viewers expect Y up.
    auto toYUp = [](const Eigen::Vector3d &v) { return QVector3D(float(v.x()), float(v.z()), float(-v.y())); };
    std::map<std::pair<int, int>, int> splitVertex;
    model->faceVertexCounts.assign(size_t(triangles), 3);
    model->faceVertexIndices.reserve(size_t(triangles) * 3);
    for (int t = 0; t < triangles; ++t)
        for (int k = 0; k < 3; ++k) {
            const int point = mesh.triangles_[size_t(t)][k];
            const auto [it, added] = splitVertex.try_emplace({point, layout.chartOf(t)}, int(model->points.size()));
            if (added) {
                const Eigen::Vector2d &texel = layout.corner(t, k);
                model->points.push_back(toYUp(vertices[size_t(point)]));
                model->normals.push_back(toYUp(mesh.vertex_normals_[size_t(point)]));
                model->st.emplace_back(float(texel.x() / side), float(1.0 - texel.y() / side));
            }
            model->faceVertexIndices.push_back(it->second);
        }
    model->stPerPoint = true;
    model->doubleSided = layout.hasBoundary();
    // Without the texture, a viewer shows the surface's mean colour.
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    double count = 0;
    for (size_t i = 0; i < texels.size(); ++i)
        if (filled[i]) {
            mean += texels[i].cast<double>();
            ++count;
        }
    mean = count > 0 ? Eigen::Vector3d(mean / (255.0 * count)) : Eigen::Vector3d::Constant(0.5);
    model->displayColor = {QVector3D(float(mean.x()), float(mean.y()), float(mean.z()))};
    model->texture = std::move(atlas);
    model->metersPerUnit = 1.0;
    model->upAxis = QStringLiteral("Y");
    return true;
}

// Shots differ in exposure: each gets the gain that brings what it saw of the surface
// closest to what the other shots saw of the same points.
void TextureBaker::levelExposure(const open3d::geometry::TriangleMesh &mesh,
                                 const std::vector<Candidates> &candidates)
{
    gains_.assign(shots_.size(), 1.0);
    struct Observation {
        int shot;
        double logLuminance;
    };
    std::vector<std::vector<Observation>> samples;
    const int stride = std::max(1, int(mesh.triangles_.size() / 4000));
    for (size_t t = 0; t < mesh.triangles_.size(); t += size_t(stride)) {
        const auto &tri = mesh.triangles_[t];
        const Eigen::Vector3d centre = (mesh.vertices_[size_t(tri[0])] + mesh.vertices_[size_t(tri[1])]
                                        + mesh.vertices_[size_t(tri[2])]) / 3.0;
        std::vector<Observation> seen;
        for (int shot : candidates[t]) {
            Eigen::Vector3d colour;
            if (shot >= 0 && !shots_[size_t(shot)].checkpoint.flipped
                && view(shots_[size_t(shot)], centre, mesh.triangle_normals_[t], &colour) > 0 && luminance(colour) > 8)
                seen.push_back({shot, std::log(luminance(colour))});
        }
        if (seen.size() >= 2)
            samples.push_back(std::move(seen));
    }
    std::vector<double> logGain(shots_.size(), 0.0);
    std::vector<std::vector<double>> votes(shots_.size());
    for (int round = 0; round < 4; ++round) {
        for (auto &v : votes)
            v.clear();
        for (const auto &seen : samples) {
            double reference = 0;
            for (const Observation &o : seen)
                reference += (o.logLuminance + logGain[size_t(o.shot)]) / double(seen.size());
            for (const Observation &o : seen)
                votes[size_t(o.shot)].push_back(reference - o.logLuminance);
        }
        double sum = 0;
        int voted = 0;
        for (size_t i = 0; i < shots_.size(); ++i) {
            if (votes[i].size() < 10)
                continue;
            std::nth_element(votes[i].begin(), votes[i].begin() + long(votes[i].size() / 2), votes[i].end());
            logGain[i] = std::clamp(votes[i][votes[i].size() / 2], std::log(0.7), std::log(1.4));
            sum += logGain[i];
            ++voted;
        }
        for (size_t i = 0; i < shots_.size() && voted; ++i)
            if (votes[i].size() >= 10)
                logGain[i] -= sum / voted;
    }
    for (size_t i = 0; i < shots_.size(); ++i)
        gains_[i] = std::exp(logGain[i]);
}

void TextureBaker::bakeTriangle(const open3d::geometry::TriangleMesh &mesh, int t, const AtlasLayout &layout,
                                const Candidates &candidates, int side,
                                std::vector<Eigen::Vector3f> &texels, std::vector<uchar> &filled) const
{
    const auto &tri = mesh.triangles_[size_t(t)];
    const Eigen::Vector3d p[3] = {mesh.vertices_[size_t(tri[0])], mesh.vertices_[size_t(tri[1])],
                                  mesh.vertices_[size_t(tri[2])]};
    const Eigen::Vector3d n[3] = {mesh.vertex_normals_[size_t(tri[0])], mesh.vertex_normals_[size_t(tri[1])],
                                  mesh.vertex_normals_[size_t(tri[2])]};
    const Eigen::Vector2d q[3] = {layout.corner(t, 0), layout.corner(t, 1), layout.corner(t, 2)};
    const double area = (q[1] - q[0]).x() * (q[2] - q[0]).y() - (q[2] - q[0]).x() * (q[1] - q[0]).y();
    if (std::abs(area) < 1e-12)
        return;
    const int x0 = std::max(0, int(std::floor(std::min({q[0].x(), q[1].x(), q[2].x()}))));
    const int x1 = std::min(side - 1, int(std::ceil(std::max({q[0].x(), q[1].x(), q[2].x()}))));
    const int y0 = std::max(0, int(std::floor(std::min({q[0].y(), q[1].y(), q[2].y()}))));
    const int y1 = std::min(side - 1, int(std::ceil(std::max({q[0].y(), q[1].y(), q[2].y()}))));
    // Texels whose centre lies within half a texel of the triangle: neighbours in a chart
    // overlap a little instead of leaving cracks.
    const double slack = 0.5 * std::max({(q[1] - q[0]).norm(), (q[2] - q[1]).norm(), (q[0] - q[2]).norm()}) / std::abs(area);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const Eigen::Vector2d r(x + 0.5, y + 0.5);
            double w1 = ((r - q[0]).x() * (q[2] - q[0]).y() - (r - q[0]).y() * (q[2] - q[0]).x()) / area;
            double w2 = ((q[1] - q[0]).x() * (r - q[0]).y() - (q[1] - q[0]).y() * (r - q[0]).x()) / area;
            double w0 = 1 - w1 - w2;
            if (w0 < -slack || w1 < -slack || w2 < -slack)
                continue;
            w0 = std::max(0.0, w0);
            w1 = std::max(0.0, w1);
            w2 = std::max(0.0, w2);
            const double sum = w0 + w1 + w2;
            const Eigen::Vector3d point = (p[0] * w0 + p[1] * w1 + p[2] * w2) / sum;
            const Eigen::Vector3d normal = (n[0] * w0 + n[1] * w1 + n[2] * w2).normalized();

            std::array<std::pair<double, Eigen::Vector3d>, kCandidatesPerTriangle> seen;
            int count = 0;
            for (int shot : candidates) {
                if (shot < 0)
                    continue;
                Eigen::Vector3d colour;
                const double weight = view(shots_[size_t(shot)], point, normal, &colour);
                if (weight > 0)
                    seen[size_t(count++)] = {weight, colour * gains_[size_t(shot)]};
            }
            if (count == 0)
                continue;
            std::sort(seen.begin(), seen.begin() + count, [](const auto &a, const auto &b) { return a.first > b.first; });
            // The best few, each weighted by how much it beats the first one left out, so
            // the blend changes smoothly where the order of the views changes.
            const double floor = count > kBlendedViews ? seen[kBlendedViews].first : 0.0;
            Eigen::Vector3d colour = Eigen::Vector3d::Zero();
            double total = 0;
            for (int k = 0; k < std::min(count, kBlendedViews); ++k) {
                const double w = seen[size_t(k)].first - floor;
                colour += w * seen[size_t(k)].second;
                total += w;
            }
            if (total <= 0)
                continue;
            const size_t i = size_t(y) * size_t(side) + size_t(x);
            texels[i] = (colour / total).cast<float>();
            filled[i] = 1;
        }
}

// The atlas with its gutters: the texels around each chart take the colour of the chart's
// edge, spreading a few texels out, so mipmaps and bilinear filtering do not pull in the
// neighbour's colours; what stays empty gets the surface's mean colour.
QImage TextureBaker::dilated(std::vector<Eigen::Vector3f> &texels, std::vector<uchar> &filled, int side) const
{
    for (int round = 0; round < kGutter + 2; ++round) {
        std::vector<std::pair<size_t, Eigen::Vector3f>> grown;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const size_t i = size_t(y) * size_t(side) + size_t(x);
                if (filled[i])
                    continue;
                Eigen::Vector3f sum = Eigen::Vector3f::Zero();
                int count = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if (nx < 0 || ny < 0 || nx >= side || ny >= side)
                            continue;
                        const size_t j = size_t(ny) * size_t(side) + size_t(nx);
                        if (filled[j]) {
                            sum += texels[j];
                            ++count;
                        }
                    }
                if (count)
                    grown.emplace_back(i, sum / float(count));
            }
        for (const auto &[i, colour] : grown) {
            texels[i] = colour;
            filled[i] = 1;
        }
    }
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    double count = 0;
    for (size_t i = 0; i < texels.size(); ++i)
        if (filled[i]) {
            mean += texels[i];
            ++count;
        }
    if (count > 0)
        mean /= float(count);
    QImage atlas(side, side, QImage::Format_RGB888);
    for (int y = 0; y < side; ++y) {
        uchar *row = atlas.scanLine(y);
        for (int x = 0; x < side; ++x) {
            const size_t i = size_t(y) * size_t(side) + size_t(x);
            const Eigen::Vector3f &c = filled[i] ? texels[i] : mean;
            for (int k = 0; k < 3; ++k)
                row[x * 3 + k] = uchar(std::clamp(std::lround(c[k]), 0L, 255L));
        }
    }
    return atlas;
}
