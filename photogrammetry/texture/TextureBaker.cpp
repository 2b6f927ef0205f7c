#include "TextureBaker.h"

#include "AtlasLayout.h"
#include "DetailBudget.h"
#include "MeshVisibility.h"
#include "Parallel.h"
#include "ViewLabelling.h"

#include <open3d/geometry/TriangleMesh.h>

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>

using Photogrammetry::Detail;

namespace {

constexpr int kGutter = 4;                // texels around each chart, filled from its edge
constexpr double kMinimumFacing = 0.1;
constexpr int kLocalLevellingRounds = 40; // how far a seam's correction spreads, in vertex rings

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

Eigen::Vector2d project(const Eigen::Matrix4d &objectToCamera, const CameraIntrinsics &k, const Eigen::Vector3d &p)
{
    const Eigen::Vector4d c = objectToCamera * p.homogeneous();
    return {k.fx * c.x() / c.z() + k.cx, k.fy * c.y() / c.z() + k.cy};
}

// Which of the views of one face agree with most of the others on its colours (at its
// corners and centre): one that saw something the surface does not hold in front of it
// (a neighbour left out, a hand) stands apart. Only a majority outvotes a view; where the
// views scatter, all stay.
std::vector<bool> agreeingViews(const std::vector<std::array<Eigen::Vector3f, 4>> &colours)
{
    constexpr float kAgreement = 40.0f; // colour distance, on 0..255 per channel
    const size_t n = colours.size();
    auto agree = [&](size_t i, size_t j) {
        for (size_t k = 0; k < 4; ++k)
            if ((colours[i][k] - colours[j][k]).norm() >= kAgreement)
                return false;
        return true;
    };
    std::vector<bool> agrees(n, true);
    if (n < 3)
        return agrees;
    size_t centre = 0, most = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t near = 0;
        for (size_t j = 0; j < n; ++j)
            near += agree(i, j) ? 1 : 0;
        if (near > most) {
            most = near;
            centre = i;
        }
    }
    if (2 * most <= n)
        return agrees;
    for (size_t j = 0; j < n; ++j)
        agrees[j] = agree(j, centre);
    return agrees;
}

QImage quarterSize(const QImage &colour)
{
    if (colour.width() < 8 || colour.height() < 8)
        return colour;
    const cv::Mat rgb(colour.height(), colour.width(), CV_8UC3, const_cast<uchar *>(colour.constBits()),
                      size_t(colour.bytesPerLine()));
    QImage small(colour.width() / 4, colour.height() / 4, QImage::Format_RGB888);
    cv::Mat out(small.height(), small.width(), CV_8UC3, small.bits(), size_t(small.bytesPerLine()));
    cv::resize(rgb, out, out.size(), 0, 0, cv::INTER_AREA);
    return small;
}

double laplacianVariance(const QImage &colour)
{
    if (colour.isNull())
        return 0;
    const cv::Mat rgb(colour.height(), colour.width(), CV_8UC3, const_cast<uchar *>(colour.constBits()),
                      size_t(colour.bytesPerLine()));
    cv::Mat grey, laplacian;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    cv::Laplacian(grey, laplacian, CV_32F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return deviation[0] * deviation[0];
}

} // namespace

// Per shot a gain and an offset for each channel, and per corner of each face a local
// correction in the face's shot; texels add the corrections of their face's corners,
// weighted as the corners are.
struct TextureBaker::Levelling {
    std::vector<Eigen::Vector3d> gain, offset; // per shot
    std::vector<std::array<Eigen::Vector3d, 3>> corner; // per triangle
    Eigen::Vector3d levelled(int shot, const Eigen::Vector3d &c) const
    {
        return gain[size_t(shot)].cwiseProduct(c) + offset[size_t(shot)];
    }
};

TextureBaker::TextureBaker(const std::vector<Shot> &shots, Progress progress, Cancelled cancelled,
                           FullSizePhoto fullSizePhoto)
    : shots_(shots), progress_(std::move(progress)),
      cancelled_(std::move(cancelled)), fullSizePhoto_(std::move(fullSizePhoto))
{
}

TextureBaker::~TextureBaker() = default;

// How well shot `s` sees the surface point `p` with normal `n`: 0 when it does not (out of
// frame, facing away, off the object's mask, hidden by the surface), else more for a
// sharp, head-on view resolving more of the surface, fading out towards the frame's edge.
double TextureBaker::quality(int shot, const Eigen::Vector3d &p, const Eigen::Vector3d &n) const
{
    const Shot &s = shots_[size_t(shot)];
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
    if (!s.objectMask.isNull() && s.objectMask.constScanLine(std::min(int(v), s.objectMask.height() - 1))
                                         [std::min(int(u), s.objectMask.width() - 1)] < 128)
        return 0;
    if (!visibility_->seesClearly(shot, p))
        return 0;
    // The light falls differently on a flipped object: its shots colour only what the
    // upright ones see poorly, or the surface turns patchy.
    const double light = s.checkpoint.flipped ? 0.1 : 1.0;
    const double edge = std::min(1.0, margin / 24.0);
    const double f = facing - kMinimumFacing;
    // Pixels per metre of surface, across and along the view.
    const double resolution = s.colorK.fx * (s.fileSize.isValid() && s.colorK.width > 0 ? double(s.fileSize.width()) / s.colorK.width : 1.0)
                              / std::max(pc.z(), 1e-3);
    return light * edge * f * resolution * resolution * sharpness_[size_t(shot)];
}

bool TextureBaker::bake(const open3d::geometry::TriangleMesh &mesh, Detail detail, Usdz::Model *model)
{
    const int triangles = int(mesh.triangles_.size());
    const auto &vertices = mesh.vertices_;
    auto cornerOf = [&](int t, int k) -> const Eigen::Vector3d & { return vertices[size_t(mesh.triangles_[size_t(t)][k])]; };
    const int shotCount = int(shots_.size());

    // Sharpness against the capture's median: a blurred shot loses to a sharp one that
    // sees the surface a little less well.
    std::vector<double> sharp(size_t(shotCount), 0);
    // Each photo at a quarter of its size, for the views' vote on a face's colour: what a
    // pixel's misregistration changes there is what the vote must not count.
    std::vector<QImage> coarse(static_cast<size_t>(shotCount));
    parallelEach(shotCount, [&](int i) {
        sharp[size_t(i)] = laplacianVariance(shots_[size_t(i)].color);
        coarse[size_t(i)] = quarterSize(shots_[size_t(i)].color);
    }, [] { return false; });
    std::vector<double> sorted = sharp;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted.empty() ? 1.0 : std::max(sorted[sorted.size() / 2], 1e-9);
    sharpness_.assign(size_t(shotCount), 1.0);
    for (int i = 0; i < shotCount; ++i)
        sharpness_[size_t(i)] = std::sqrt(std::clamp(sharp[size_t(i)] / median, 0.05, 1.0));

    std::vector<MeshVisibility::Camera> cameras;
    for (const Shot &s : shots_)
        cameras.push_back({s.objectToCamera, s.colorK});
    visibility_ = std::make_unique<MeshVisibility>(vertices, mesh.triangles_, cameras);
    progress_(0.1);
    if (cancelled_())
        return false;

    // The shots that see each whole triangle, how well, and what they saw at its corners.
    std::vector<std::vector<ViewLabelling::Candidate>> candidates(static_cast<size_t>(triangles));
    fallbacks_.assign(size_t(triangles), {});
    parallelFor(triangles, [&](int begin, int end) {
        std::vector<std::pair<double, int>> scores;
        for (int t = begin; t < end; ++t) {
            const Eigen::Vector3d &normal = mesh.triangle_normals_[size_t(t)];
            const Eigen::Vector3d centre = (cornerOf(t, 0) + cornerOf(t, 1) + cornerOf(t, 2)) / 3.0;
            scores.clear();
            for (int i = 0; i < shotCount; ++i) {
                const double q = quality(i, centre, normal);
                if (q > 0 && visibility_->sees(i, cornerOf(t, 0)) && visibility_->sees(i, cornerOf(t, 1))
                    && visibility_->sees(i, cornerOf(t, 2)))
                    scores.emplace_back(q, i);
            }
            const size_t kept = std::min(scores.size(), size_t(kCandidatesPerTriangle));
            std::partial_sort(scores.begin(), scores.begin() + long(kept), scores.end(), std::greater<>());
            std::vector<ViewLabelling::Candidate> seen;
            std::vector<std::array<Eigen::Vector3f, 4>> faceColour;
            for (size_t k = 0; k < kept; ++k) {
                const Shot &s = shots_[size_t(scores[k].second)];
                ViewLabelling::Candidate c;
                c.view = scores[k].second;
                const QImage &small = coarse[size_t(c.view)];
                const double toSmall = double(small.width()) / s.color.width();
                std::array<Eigen::Vector3f, 4> &colours = faceColour.emplace_back();
                for (int corner = 0; corner < 4; ++corner) {
                    const Eigen::Vector2d uv = project(s.objectToCamera, s.colorK, corner < 3 ? cornerOf(t, corner) : centre);
                    if (corner < 3)
                        c.cornerColour[size_t(corner)] = bilinear(s.color, uv.x(), uv.y()).cast<float>();
                    colours[size_t(corner)] = bilinear(small, uv.x() * toSmall, uv.y() * toSmall).cast<float>();
                }
                seen.push_back(c);
            }
            const std::vector<bool> agrees = agreeingViews(faceColour);
            auto &fallback = fallbacks_[size_t(t)];
            fallback.fill(-1);
            double best = 0;
            for (size_t k = 0; k < kept; ++k) {
                if (!agrees[k])
                    continue;
                best = std::max(best, scores[k].first);
                seen[k].cost = 1.0 - scores[k].first / best;
                fallback[candidates[size_t(t)].size()] = seen[k].view;
                candidates[size_t(t)].push_back(seen[k]);
            }
        }
    });
    progress_(0.2);
    if (cancelled_())
        return false;

    const ViewLabelling labelling(mesh.triangles_, std::move(candidates));
    const std::vector<int> chosen = labelling.solve();
    shotOfTriangle_.assign(size_t(triangles), -1);
    for (int t = 0; t < triangles; ++t)
        if (chosen[size_t(t)] >= 0)
            shotOfTriangle_[size_t(t)] = labelling.candidates()[size_t(t)][size_t(chosen[size_t(t)])].view;
    progress_(0.3);
    if (cancelled_())
        return false;

    // What each face's shot saw at each of its corners.
    auto seenAt = [&](int t, int corner) -> Eigen::Vector3d {
        return labelling.candidates()[size_t(t)][size_t(chosen[size_t(t)])].cornerColour[size_t(corner)].cast<double>();
    };
    // The shots meeting at each vertex, with what each saw there.
    std::vector<std::vector<std::pair<int, Eigen::Vector3d>>> atVertex(vertices.size());
    for (int t = 0; t < triangles; ++t) {
        const int shot = shotOfTriangle_[size_t(t)];
        if (shot < 0)
            continue;
        for (int k = 0; k < 3; ++k) {
            auto &here = atVertex[size_t(mesh.triangles_[size_t(t)][k])];
            if (std::none_of(here.begin(), here.end(), [shot](const auto &e) { return e.first == shot; }))
                here.emplace_back(shot, seenAt(t, k));
        }
    }

    // Globally: a gain and an offset per shot and channel that make the shots on both
    // sides of every seam agree, each held near no change.
    Levelling levelling;
    levelling.gain.assign(size_t(shotCount), Eigen::Vector3d::Ones());
    levelling.offset.assign(size_t(shotCount), Eigen::Vector3d::Zero());
    {
        std::vector<int> unknown(size_t(shotCount), -1);
        int used = 0;
        for (const auto &here : atVertex)
            if (here.size() >= 2)
                for (const auto &[shot, colour] : here)
                    if (unknown[size_t(shot)] < 0)
                        unknown[size_t(shot)] = used++;
        std::vector<int> seams(size_t(shotCount), 0);
        for (const auto &here : atVertex)
            if (here.size() >= 2)
                for (const auto &[shot, colour] : here)
                    ++seams[size_t(shot)];
        for (int channel = 0; channel < 3 && used > 0; ++channel) {
            // Unknowns: gain - 1 and offset (colour on 0..1) of each shot at a seam.
            Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(2 * used, 2 * used);
            Eigen::VectorXd right = Eigen::VectorXd::Zero(2 * used);
            for (const auto &here : atVertex)
                for (size_t a = 0; a < here.size(); ++a)
                    for (size_t b = a + 1; b < here.size(); ++b) {
                        // (1 + ga) ca + oa = (1 + gb) cb + ob
                        const double ca = here[a].second[channel] / 255.0, cb = here[b].second[channel] / 255.0;
                        const int ia = unknown[size_t(here[a].first)], ib = unknown[size_t(here[b].first)];
                        const std::array<std::pair<int, double>, 4> row{
                            {{2 * ia, ca}, {2 * ia + 1, 1.0}, {2 * ib, -cb}, {2 * ib + 1, -1.0}}};
                        for (const auto &[i, vi] : row) {
                            right[i] -= vi * (ca - cb);
                            for (const auto &[j, vj] : row)
                                normal(i, j) += vi * vj;
                        }
                    }
            for (int shot = 0; shot < shotCount; ++shot)
                if (const int i = unknown[size_t(shot)]; i >= 0) {
                    const double hold = 0.05 * std::max(1, seams[size_t(shot)]);
                    normal(2 * i, 2 * i) += hold;
                    normal(2 * i + 1, 2 * i + 1) += 4 * hold;
                }
            const Eigen::VectorXd x = normal.ldlt().solve(right);
            for (int shot = 0; shot < shotCount; ++shot)
                if (const int i = unknown[size_t(shot)]; i >= 0 && x.allFinite()) {
                    levelling.gain[size_t(shot)][channel] = std::clamp(1.0 + x[2 * i], 0.6, 1.6);
                    levelling.offset[size_t(shot)][channel] = std::clamp(x[2 * i + 1], -0.2, 0.2) * 255.0;
                }
        }
    }

    // Locally: at every seam vertex each side moves to the mean of the sides; the move
    // fades into each side's faces, spreading along their edges.
    {
        std::unordered_map<std::int64_t, int> keyOf; // (vertex, shot)
        std::vector<Eigen::Vector3d> correction;
        std::vector<char> pinned;
        auto key = [shotCount](int vertex, int shot) { return std::int64_t(vertex) * (shotCount + 1) + shot; };
        for (size_t v = 0; v < atVertex.size(); ++v) {
            const auto &here = atVertex[v];
            Eigen::Vector3d mean = Eigen::Vector3d::Zero();
            for (const auto &[shot, colour] : here)
                mean += levelling.levelled(shot, colour) / double(here.size());
            for (const auto &[shot, colour] : here) {
                keyOf[key(int(v), shot)] = int(correction.size());
                correction.push_back(here.size() >= 2 ? Eigen::Vector3d(mean - levelling.levelled(shot, colour))
                                                      : Eigen::Vector3d::Zero());
                pinned.push_back(here.size() >= 2);
            }
        }
        std::vector<std::vector<int>> linked(correction.size());
        levelling.corner.assign(size_t(triangles), {});
        std::vector<std::array<int, 3>> cornerKey(size_t(triangles), {-1, -1, -1});
        for (int t = 0; t < triangles; ++t) {
            const int shot = shotOfTriangle_[size_t(t)];
            if (shot < 0)
                continue;
            for (int k = 0; k < 3; ++k)
                cornerKey[size_t(t)][size_t(k)] = keyOf.at(key(mesh.triangles_[size_t(t)][k], shot));
            for (int k = 0; k < 3; ++k) {
                const int a = cornerKey[size_t(t)][size_t(k)], b = cornerKey[size_t(t)][size_t((k + 1) % 3)];
                linked[size_t(a)].push_back(b);
                linked[size_t(b)].push_back(a);
            }
        }
        for (int round = 0; round < kLocalLevellingRounds; ++round) {
            std::vector<Eigen::Vector3d> next = correction;
            for (size_t i = 0; i < correction.size(); ++i) {
                if (pinned[i] || linked[i].empty())
                    continue;
                Eigen::Vector3d sum = Eigen::Vector3d::Zero();
                for (int j : linked[i])
                    sum += correction[size_t(j)];
                next[i] = sum / double(linked[i].size());
            }
            correction = std::move(next);
        }
        for (int t = 0; t < triangles; ++t)
            for (int k = 0; k < 3; ++k)
                if (cornerKey[size_t(t)][size_t(k)] >= 0)
                    levelling.corner[size_t(t)][size_t(k)] = correction[size_t(cornerKey[size_t(t)][size_t(k)])];
    }
    progress_(0.35);
    if (cancelled_())
        return false;

    // One texel density for the whole surface: what the nearest shots resolve at their
    // full size, twice over so that resampling keeps it.
    std::vector<double> resolution;
    Eigen::Vector3d middle = Eigen::Vector3d::Zero();
    for (const auto &v : vertices)
        middle += v / double(vertices.size());
    for (const Shot &s : shots_) {
        const double full = s.fileSize.isValid() && s.colorK.width > 0 ? double(s.fileSize.width()) / s.colorK.width : 1.0;
        resolution.push_back(full * s.colorK.fx / std::max(0.05, (s.cameraToObject.block<3, 1>(0, 3) - middle).norm()));
    }
    std::nth_element(resolution.begin(), resolution.begin() + long(resolution.size() / 4), resolution.end(),
                     std::greater<>());
    const int maxSide = DetailBudget::of(detail).textureSide;
    // The detail's whole atlas where the photos resolve less: texels finer than a photo's
    // pixel keep its sharpness through the viewer's own resampling.
    const double filling = std::sqrt(0.6 * double(maxSide) * double(maxSide) / std::max(mesh.GetSurfaceArea(), 1e-12));
    const double texelsPerMetre = std::max(2.0 * (resolution.empty() ? 1000.0 : resolution[resolution.size() / 4]),
                                           shots_.empty() ? 0.0 : filling);
    const AtlasLayout layout({vertices, mesh.triangles_, mesh.triangle_normals_}, texelsPerMetre, maxSide, kGutter);
    const int side = layout.side();
    textureSize_ = side;
    progress_(0.4);
    if (cancelled_())
        return false;

    // The texels, one shot at a time: only one full-size photo is held at once.
    std::vector<Eigen::Vector3f> texels(size_t(side) * size_t(side), Eigen::Vector3f::Zero());
    std::vector<uchar> filled(texels.size(), 0);
    std::vector<std::vector<int>> trianglesOf(static_cast<size_t>(shotCount));
    for (int t = 0; t < triangles; ++t)
        if (shotOfTriangle_[size_t(t)] >= 0)
            trianglesOf[size_t(shotOfTriangle_[size_t(t)])].push_back(t);
    std::vector<Deferred> deferred;
    for (int shot = 0; shot < shotCount; ++shot) {
        if (!trianglesOf[size_t(shot)].empty())
            bakeView(mesh, shot, trianglesOf[size_t(shot)], layout, levelling, texels, filled, deferred);
        progress_(0.4 + 0.25 * double(shot + 1) / double(shotCount));
        if (cancelled_())
            return false;
    }
    // Then the texels other shots see, each shot's photo read once more.
    std::sort(deferred.begin(), deferred.end(), [](const Deferred &a, const Deferred &b) { return a.shot < b.shot; });
    for (size_t first = 0; first < deferred.size();) {
        const int shot = deferred[first].shot;
        size_t last = first;
        while (last < deferred.size() && deferred[last].shot == shot)
            ++last;
        CameraIntrinsics k;
        const QImage image = photoOf(shot, &k);
        const Shot &s = shots_[size_t(shot)];
        parallelFor(int(last - first), [&](int begin, int end) {
            for (size_t i = first + size_t(begin); i < first + size_t(end); ++i) {
                const Eigen::Vector2d uv = project(s.objectToCamera, k, deferred[i].point);
                texels[deferred[i].texel] = levelling.levelled(shot, bilinear(image, uv.x(), uv.y())).cast<float>();
                filled[deferred[i].texel] = 1;
            }
        });
        first = last;
        if (cancelled_())
            return false;
    }
    progress_(0.7);

    // Faces no shot saw (where the surface was closed) take the colours of the seen surface
    // around them, spread across the unseen part, not one colour for all.
    std::vector<Eigen::Vector3d> vertexColour(vertices.size(), Eigen::Vector3d::Zero());
    std::vector<double> weight(vertices.size(), 0);
    for (int t = 0; t < triangles; ++t)
        if (const int shot = shotOfTriangle_[size_t(t)]; shot >= 0)
            for (int k = 0; k < 3; ++k) {
                const size_t v = size_t(mesh.triangles_[size_t(t)][k]);
                vertexColour[v] += levelling.levelled(shot, seenAt(t, k)) + levelling.corner[size_t(t)][size_t(k)];
                weight[v] += 1;
            }
    paintUnseen(mesh, layout, vertexColour, weight, texels, filled);

    QImage atlas = dilated(texels, filled, side);
    progress_(0.75);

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
    visibility_.reset();
    return true;
}

namespace {

// Calls `texel(x, y, w)` for every atlas texel whose centre lies within half a texel of the
// triangle with atlas corners `q`, `w` its barycentric weights: neighbours in a chart
// overlap a little instead of leaving cracks.
template <typename Texel>
void forEachTexel(const std::array<Eigen::Vector2d, 3> &q, int side, const Texel &texel)
{
    const double area = (q[1] - q[0]).x() * (q[2] - q[0]).y() - (q[2] - q[0]).x() * (q[1] - q[0]).y();
    if (std::abs(area) < 1e-12)
        return;
    const int x0 = std::max(0, int(std::floor(std::min({q[0].x(), q[1].x(), q[2].x()}))));
    const int x1 = std::min(side - 1, int(std::ceil(std::max({q[0].x(), q[1].x(), q[2].x()}))));
    const int y0 = std::max(0, int(std::floor(std::min({q[0].y(), q[1].y(), q[2].y()}))));
    const int y1 = std::min(side - 1, int(std::ceil(std::max({q[0].y(), q[1].y(), q[2].y()}))));
    const double slack = 0.5 * std::max({(q[1] - q[0]).norm(), (q[2] - q[1]).norm(), (q[0] - q[2]).norm()}) / std::abs(area);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const Eigen::Vector2d r(x + 0.5, y + 0.5);
            const double w1 = ((r - q[0]).x() * (q[2] - q[0]).y() - (r - q[0]).y() * (q[2] - q[0]).x()) / area;
            const double w2 = ((q[1] - q[0]).x() * (r - q[0]).y() - (q[1] - q[0]).y() * (r - q[0]).x()) / area;
            const double w0 = 1 - w1 - w2;
            if (w0 < -slack || w1 < -slack || w2 < -slack)
                continue;
            Eigen::Vector3d w(std::max(0.0, w0), std::max(0.0, w1), std::max(0.0, w2));
            texel(x, y, Eigen::Vector3d(w / w.sum()));
        }
}

} // namespace

// The texels of the triangles coloured from `shot`, from its full-size photo where there
// is one. A texel whose point the surface hides in that shot (a small part in front that
// the triangle's corners missed), or that lies at an edge there, is left to the next shot
// that sees it: `deferred`.
void TextureBaker::bakeView(const open3d::geometry::TriangleMesh &mesh, int shot, const std::vector<int> &triangles,
                            const AtlasLayout &layout, const Levelling &levelling,
                            std::vector<Eigen::Vector3f> &texels, std::vector<uchar> &filled,
                            std::vector<Deferred> &deferred) const
{
    const Shot &s = shots_[size_t(shot)];
    CameraIntrinsics k;
    const QImage image = photoOf(shot, &k);
    const int side = layout.side();
    std::mutex deferring;

    // Triangles of one chart on one thread: neighbours in a chart share texels at their edges.
    std::map<int, std::vector<int>> byChart;
    for (int t : triangles)
        byChart[layout.chartOf(t)].push_back(t);
    std::vector<const std::vector<int> *> groups;
    for (const auto &[chart, members] : byChart)
        groups.push_back(&members);
    parallelFor(int(groups.size()), [&](int begin, int end) {
        for (int g = begin; g < end; ++g)
            for (int t : *groups[size_t(g)]) {
                const auto &tri = mesh.triangles_[size_t(t)];
                const Eigen::Vector3d p[3] = {mesh.vertices_[size_t(tri[0])], mesh.vertices_[size_t(tri[1])],
                                              mesh.vertices_[size_t(tri[2])]};
                const auto &corner = levelling.corner[size_t(t)];
                forEachTexel({layout.corner(t, 0), layout.corner(t, 1), layout.corner(t, 2)}, side,
                             [&](int x, int y, const Eigen::Vector3d &w) {
                    const Eigen::Vector3d point = p[0] * w[0] + p[1] * w[1] + p[2] * w[2];
                    // The face's shot where it sees the point clearly, else the next shot
                    // that does; at an edge in every shot, the first that sees it at all.
                    int from = -1;
                    for (const bool clearly : {true, false}) {
                        auto usable = [&](int c) {
                            return c >= 0 && (clearly ? visibility_->seesClearly(c, point) : visibility_->sees(c, point));
                        };
                        if (usable(shot))
                            from = shot;
                        for (int c : fallbacks_[size_t(t)])
                            if (from < 0 && c != shot && usable(c))
                                from = c;
                        if (from >= 0)
                            break;
                    }
                    if (from < 0)
                        return;
                    const size_t i = size_t(y) * size_t(side) + size_t(x);
                    if (from != shot) {
                        const std::lock_guard lock(deferring);
                        deferred.push_back({i, from, point});
                        return;
                    }
                    const Eigen::Vector2d uv = project(s.objectToCamera, k, point);
                    const Eigen::Vector3d colour = levelling.levelled(shot, bilinear(image, uv.x(), uv.y()))
                                                   + corner[0] * w[0] + corner[1] * w[1] + corner[2] * w[2];
                    texels[i] = colour.cast<float>();
                    filled[i] = 1;
                });
            }
    }, 1);
}

QImage TextureBaker::photoOf(int shot, CameraIntrinsics *k) const
{
    const Shot &s = shots_[size_t(shot)];
    if (fullSizePhoto_ && s.fileSize.isValid() && s.fileSize.width() > s.colorK.width) {
        CameraIntrinsics fullK = s.colorK;
        QImage full = fullSizePhoto_(shot, &fullK);
        if (!full.isNull()) {
            *k = fullK;
            return full;
        }
    }
    *k = s.colorK;
    return s.color;
}

// The texels of the faces no shot coloured, from `colour` at their corners: the sums of
// what the seen faces around each point saw (`weight` of them), spread from point to point
// over the unseen surface.
void TextureBaker::paintUnseen(const open3d::geometry::TriangleMesh &mesh, const AtlasLayout &layout,
                               std::vector<Eigen::Vector3d> colour, std::vector<double> weight,
                               std::vector<Eigen::Vector3f> &texels, std::vector<uchar> &filled) const
{
    std::vector<int> unseen;
    for (int t = 0; t < int(mesh.triangles_.size()); ++t)
        if (shotOfTriangle_[size_t(t)] < 0)
            unseen.push_back(t);
    if (unseen.empty())
        return;
    for (size_t v = 0; v < colour.size(); ++v)
        if (weight[v] > 0)
            colour[v] /= weight[v];
    // Ring by ring inwards from the seen edge.
    std::vector<std::vector<int>> neighbours(colour.size());
    for (const int t : unseen)
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m)
                if (m != k)
                    neighbours[size_t(mesh.triangles_[size_t(t)][k])].push_back(mesh.triangles_[size_t(t)][m]);
    for (bool grew = true; grew;) {
        grew = false;
        std::vector<std::pair<size_t, Eigen::Vector3d>> ring;
        for (size_t v = 0; v < colour.size(); ++v) {
            if (weight[v] > 0 || neighbours[v].empty())
                continue;
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            int count = 0;
            for (const int n : neighbours[v])
                if (weight[size_t(n)] > 0) {
                    sum += colour[size_t(n)];
                    ++count;
                }
            if (count)
                ring.emplace_back(v, sum / count);
        }
        for (const auto &[v, c] : ring) {
            colour[v] = c;
            weight[v] = 1;
            grew = true;
        }
    }
    const int side = layout.side();
    for (const int t : unseen) {
        const auto &tri = mesh.triangles_[size_t(t)];
        if (weight[size_t(tri[0])] <= 0 || weight[size_t(tri[1])] <= 0 || weight[size_t(tri[2])] <= 0)
            continue; // a part no seen face reaches keeps the surface's mean colour
        forEachTexel({layout.corner(t, 0), layout.corner(t, 1), layout.corner(t, 2)}, side,
                     [&](int x, int y, const Eigen::Vector3d &w) {
            const size_t i = size_t(y) * size_t(side) + size_t(x);
            if (filled[i])
                return;
            texels[i] = (colour[size_t(tri[0])] * w[0] + colour[size_t(tri[1])] * w[1] + colour[size_t(tri[2])] * w[2])
                            .cast<float>();
            filled[i] = 1;
        });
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
