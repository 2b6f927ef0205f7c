#include "StructureFromMotion.h"
#include "StructureFromMotionModel.h"

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

using FeatureMatching::ImageFeatures;
using FeatureMatching::PairMatches;
using StructureFromMotionLimits::kReprojectionLimit;

namespace {

constexpr double kMinTriangulationDegrees = 2.0;
constexpr double kMinEpipolarAgreement = 0.6;
// Points a view must see for its scale (its rotation and the direction of its move come
// from the matches with a placed view, which must agree with it); it needs three times
// as many for a pose of their own.
constexpr size_t kMinScalePoints = 4;
// Distances two models must agree on (points both placed, common views) to be joined:
// the rotation comes from the common views, only the scale from these.
constexpr size_t kMinJoinRatios = 4;
// Share of a pair's matches a homography explains above which the pair counts as planar.
constexpr double kPlanarShare = 0.8;
// Points held by other views a placed view must see before its pose is put to their test.
constexpr size_t kMinConfirmingPoints = 20;
// Observations per view that the adjustments while the model grows work with: the final
// ones use every point, and the growing model needs only its cameras kept true.
constexpr int kPointsPerViewWhileGrowing = 300;

Eigen::Vector2d undistort(const Eigen::Vector2d &distorted, double k1, double k2)
{
    if (k1 == 0 && k2 == 0)
        return distorted;
    Eigen::Vector2d x = distorted;
    for (int i = 0; i < 20; ++i) {
        const double r2 = x.squaredNorm();
        const Eigen::Vector2d next = distorted / (1 + k1 * r2 + k2 * r2 * r2);
        const bool done = (next - x).squaredNorm() < 1e-20;
        x = next;
        if (done)
            break;
    }
    return x;
}

double angleBetweenDegrees(const Eigen::Vector3d &a, const Eigen::Vector3d &b)
{
    return std::acos(std::clamp(a.normalized().dot(b.normalized()), -1.0, 1.0)) * 180.0 / M_PI;
}

} // namespace

Eigen::Matrix4d StructureFromMotion::Camera::cameraToWorld() const
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = rotation.transpose();
    m.block<3, 1>(0, 3) = centre();
    return m;
}

void StructureFromMotion::Impl::buildTracks()
{
    std::vector<int> offset(views.size() + 1, 0);
    for (size_t i = 0; i < views.size(); ++i)
        offset[i + 1] = offset[i] + int(features[i].points.size());
    std::vector<int> parent(size_t(offset.back()));
    std::iota(parent.begin(), parent.end(), 0);
    std::function<int(int)> find = [&](int x) {
        while (parent[size_t(x)] != x) {
            parent[size_t(x)] = parent[size_t(parent[size_t(x)])];
            x = parent[size_t(x)];
        }
        return x;
    };
    for (const PairMatches &pair : matches)
        for (const auto &[a, b] : pair.matches) {
            const int ra = find(offset[size_t(pair.first)] + a), rb = find(offset[size_t(pair.second)] + b);
            if (ra != rb)
                parent[size_t(ra)] = rb;
        }
    std::vector<int> trackOfRoot(parent.size(), -1);
    std::vector<std::vector<std::pair<int, int>>> all;
    std::vector<int> members(parent.size(), 0);
    for (int node = 0; node < int(parent.size()); ++node)
        ++members[size_t(find(node))];
    for (int view = 0; view < int(views.size()); ++view)
        for (int f = 0; f < int(features[size_t(view)].points.size()); ++f) {
            const int root = find(offset[size_t(view)] + f);
            if (members[size_t(root)] < 2)
                continue;
            if (trackOfRoot[size_t(root)] < 0) {
                trackOfRoot[size_t(root)] = int(all.size());
                all.emplace_back();
            }
            all[size_t(trackOfRoot[size_t(root)])].emplace_back(view, f);
        }
    trackOf.assign(views.size(), {});
    for (size_t v = 0; v < views.size(); ++v)
        trackOf[v].assign(features[v].points.size(), -1);
    for (auto &track : all) {
        // A track that holds two features of one view joined two different points: drop it.
        std::vector<int> seen;
        bool conflict = false;
        for (const auto &[view, f] : track) {
            conflict = conflict || std::find(seen.begin(), seen.end(), view) != seen.end();
            seen.push_back(view);
        }
        if (conflict)
            continue;
        for (const auto &[view, f] : track)
            trackOf[size_t(view)][size_t(f)] = int(tracks.size());
        tracks.push_back(std::move(track));
    }
    pointOfTrack.assign(tracks.size(), -1);
}

StructureFromMotion::Intrinsics StructureFromMotion::Impl::intrinsicsOf(int view) const
{
    const Lens &lens = lenses[size_t(lensOf[size_t(view)])];
    const LensParameters &p = lens.parameters;
    return {p[0], p[0] * lens.aspect, p[1], p[2], p[3], p[4]};
}

Eigen::Vector2d StructureFromMotion::Impl::normalised(int view, int feature) const
{
    return rays[size_t(view)][size_t(feature)];
}

void StructureFromMotion::Impl::refreshRays()
{
    rays.resize(views.size());
    for (size_t v = 0; v < views.size(); ++v) {
        const Intrinsics k = intrinsicsOf(int(v));
        const auto &points = features[v].points;
        rays[v].resize(points.size());
        for (size_t f = 0; f < points.size(); ++f)
            rays[v][f] = undistort({(points[f].x - k.cx) / k.fx, (points[f].y - k.cy) / k.fy}, k.k1, k.k2);
    }
}

// Of the right focal length, the essential matrix K^T F K of every pair has two equal
// singular values; the focal length where they come closest over the best pairs wins.
void StructureFromMotion::Impl::estimateFocalLengths()
{
    for (size_t l = 0; l < lenses.size(); ++l) {
        Lens &lens = lenses[l];
        if (lens.known || lens.focalGiven)
            continue;
        std::vector<const PairMatches *> pairs;
        for (const PairMatches &m : matches)
            if (m.matches.size() >= 30 && lensOf[size_t(m.first)] == int(l) && lensOf[size_t(m.second)] == int(l))
                pairs.push_back(&m);
        std::sort(pairs.begin(), pairs.end(), [](const auto *a, const auto *b) { return a->matches.size() > b->matches.size(); });
        if (pairs.size() > 60)
            pairs.resize(60);
        std::vector<Eigen::Matrix3d> fundamentals;
        for (const PairMatches *pair : pairs) {
            std::vector<cv::Point2f> a, b;
            for (const auto &[i, j] : pair->matches) {
                a.push_back(features[size_t(pair->first)].points[size_t(i)]);
                b.push_back(features[size_t(pair->second)].points[size_t(j)]);
            }
            // A pair whose matches a homography explains as well (a floor, a wall, a view
            // that only turned) leaves the fundamental matrix, and so the focal, undetermined.
            const double threshold = std::max(1.0, 1.5 * views[size_t(pair->first)].pixelScale);
            cv::Mat fInliers, hInliers;
            const cv::Mat f = cv::findFundamentalMat(a, b, cv::FM_RANSAC, threshold, 0.999, fInliers);
            if (f.rows != 3 || f.cols != 3)
                continue;
            const cv::Mat h = cv::findHomography(a, b, cv::RANSAC, threshold, hInliers);
            if (!h.empty() && cv::countNonZero(hInliers) > kPlanarShare * cv::countNonZero(fInliers))
                continue;
            Eigen::Matrix3d fe;
            cv::cv2eigen(f, fe);
            fundamentals.push_back(fe);
        }
        if (fundamentals.size() < 3)
            continue;
        const double side = std::max(lens.width, lens.height);
        const double cx = lens.parameters[1], cy = lens.parameters[2];
        std::vector<std::pair<double, double>> curve; // focal, cost
        for (int step = 0; step <= 120; ++step) {
            const double focal = side * 0.3 * std::pow(5.0 / 0.3, step / 120.0);
            Eigen::Matrix3d k;
            k << focal, 0, cx, 0, focal * lens.aspect, cy, 0, 0, 1;
            double cost = 0;
            for (const Eigen::Matrix3d &f : fundamentals) {
                const Eigen::Vector3d s = Eigen::JacobiSVD<Eigen::Matrix3d>(k.transpose() * f * k).singularValues();
                cost += s[0] > 0 ? std::min(0.5, (s[0] - s[1]) / (s[0] + s[1])) : 0.5;
            }
            curve.emplace_back(focal, cost);
        }
        const auto best = std::min_element(curve.begin(), curve.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
        std::vector<double> costs;
        for (const auto &c : curve)
            costs.push_back(c.second);
        std::nth_element(costs.begin(), costs.begin() + long(costs.size() / 2), costs.end());
        // A flat curve (views that only moved, never turned) says nothing, nor does one that
        // only falls towards an end of the range: keep the guess.
        if (best->second > 0.8 * costs[costs.size() / 2] || best == curve.begin() || best + 1 == curve.end())
            continue;
        lens.parameters[0] = best->first;
        lens.initial[0] = best->first;
    }
}

void StructureFromMotion::Impl::setPose(int view, const Eigen::Matrix3d &r, const Eigen::Vector3d &t)
{
    Camera &c = cameras[size_t(view)];
    c.rotation = r;
    c.translation = t;
    c.registered = true;
    double rm[9];
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            rm[col * 3 + row] = r(row, col); // column-major for Ceres
    ceres::RotationMatrixToAngleAxis(rm, parameters[size_t(view)].data());
    for (int k = 0; k < 3; ++k)
        parameters[size_t(view)][size_t(3 + k)] = t[k];
}

void StructureFromMotion::Impl::syncCamera(int view)
{
    const auto &p = parameters[size_t(view)];
    double rm[9];
    ceres::AngleAxisToRotationMatrix(p.data(), rm);
    Camera &c = cameras[size_t(view)];
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            c.rotation(row, col) = rm[col * 3 + row];
    c.translation = {p[3], p[4], p[5]};
}

double StructureFromMotion::Impl::reprojectionError(int view, int feature, const Eigen::Vector3d &x) const
{
    const Camera &c = cameras[size_t(view)];
    const Eigen::Vector3d p = c.rotation * x + c.translation;
    if (p.z() <= 1e-9)
        return std::numeric_limits<double>::infinity();
    const Intrinsics k = intrinsicsOf(view);
    const cv::Point2f &f = features[size_t(view)].points[size_t(feature)];
    const double u = p.x() / p.z(), v = p.y() / p.z(), r2 = u * u + v * v;
    const double d = 1 + k.k1 * r2 + k.k2 * r2 * r2;
    return std::hypot(k.fx * u * d + k.cx - f.x, k.fy * v * d + k.cy - f.y);
}

// Linear triangulation from every registered observation, kept when it lies in front of
// the cameras that agree with it and they see it from angles far enough apart.
std::optional<Eigen::Vector3d> StructureFromMotion::Impl::triangulate(const std::vector<std::pair<int, int>> &obs,
                                                                      std::vector<std::pair<int, int>> *agreeing) const
{
    std::vector<std::pair<int, int>> used;
    for (const auto &o : obs)
        if (cameras[size_t(o.first)].registered)
            used.push_back(o);
    if (used.size() < 2)
        return std::nullopt;
    Eigen::Vector3d x;
    for (int round = 0; round < 2; ++round) {
        Eigen::MatrixXd a(2 * used.size(), 4);
        for (size_t i = 0; i < used.size(); ++i) {
            const Camera &c = cameras[size_t(used[i].first)];
            Eigen::Matrix<double, 3, 4> p;
            p.block<3, 3>(0, 0) = c.rotation;
            p.col(3) = c.translation;
            const Eigen::Vector2d n = normalised(used[i].first, used[i].second);
            a.row(long(2 * i)) = n.x() * p.row(2) - p.row(0);
            a.row(long(2 * i + 1)) = n.y() * p.row(2) - p.row(1);
        }
        const Eigen::Vector4d h = Eigen::JacobiSVD<Eigen::MatrixXd>(a, Eigen::ComputeFullV).matrixV().col(3);
        if (std::abs(h[3]) < 1e-12)
            return std::nullopt;
        x = h.head<3>() / h[3];
        std::vector<std::pair<int, int>> good;
        for (const auto &o : used)
            if (reprojectionError(o.first, o.second, x) < pixelLimit(o.first))
                good.push_back(o);
        if (good.size() < 2)
            return std::nullopt;
        const bool same = good.size() == used.size();
        used = std::move(good);
        if (same)
            break;
    }
    double widest = 0;
    for (size_t i = 0; i < used.size(); ++i)
        for (size_t j = i + 1; j < used.size(); ++j)
            widest = std::max(widest, angleBetweenDegrees(x - cameras[size_t(used[i].first)].centre(),
                                                          x - cameras[size_t(used[j].first)].centre()));
    if (widest < kMinTriangulationDegrees)
        return std::nullopt;
    *agreeing = std::move(used);
    return x;
}

int StructureFromMotion::Impl::triangulateTracksOf(int view)
{
    int added = 0;
    for (int f = 0; f < int(features[size_t(view)].points.size()); ++f) {
        const int track = trackOf[size_t(view)][size_t(f)];
        if (track < 0)
            continue;
        const int point = pointOfTrack[size_t(track)];
        if (point >= 0 && !removed[size_t(point)]) {
            // Already a point: this view joins it when it agrees.
            auto &obs = observations[size_t(point)];
            const bool listed = std::any_of(obs.begin(), obs.end(), [&](const auto &o) { return o.first == view; });
            if (!listed && reprojectionError(view, f, positions[size_t(point)]) < pixelLimit(view))
                obs.emplace_back(view, f);
            continue;
        }
        std::vector<std::pair<int, int>> agreeing;
        const auto x = triangulate(tracks[size_t(track)], &agreeing);
        if (!x)
            continue;
        pointOfTrack[size_t(track)] = int(positions.size());
        positions.push_back(*x);
        trackOfPoint.push_back(track);
        observations.push_back(std::move(agreeing));
        removed.push_back(false);
        ++added;
    }
    return added;
}

// The first two views: many matches, seen from far enough apart.
void StructureFromMotion::Impl::resetModel()
{
    cameras.assign(views.size(), {});
    parameters.assign(views.size(), {});
    for (Lens &lens : lenses)
        lens.parameters = lens.initial;
    refreshRays();
    frameView = scaleView = -1;
    pointOfTrack.assign(tracks.size(), -1);
    positions.clear();
    trackOfPoint.clear();
    observations.clear();
    removed.clear();
}

bool StructureFromMotion::Impl::initialise(const std::vector<bool> &excluded)
{
    std::vector<const PairMatches *> candidates;
    for (const PairMatches &m : matches)
        if (!m.matches.empty() && !excluded[size_t(m.first)] && !excluded[size_t(m.second)])
            candidates.push_back(&m);
    std::sort(candidates.begin(), candidates.end(),
              [](const auto *a, const auto *b) { return a->matches.size() > b->matches.size(); });
    if (candidates.size() > 30)
        candidates.resize(30);
    struct Choice {
        const PairMatches *pair = nullptr;
        Eigen::Matrix3d r;
        Eigen::Vector3d t;
        double score = -1;
    } best;
    for (const PairMatches *pair : candidates) {
        std::vector<cv::Point2d> a, b;
        for (const auto &[i, j] : pair->matches) {
            const Eigen::Vector2d na = normalised(pair->first, i), nb = normalised(pair->second, j);
            a.emplace_back(na.x(), na.y());
            b.emplace_back(nb.x(), nb.y());
        }
        const double threshold = 1.5 * views[size_t(pair->first)].pixelScale / intrinsicsOf(pair->first).fx;
        cv::Mat inliers;
        const cv::Mat e = cv::findEssentialMat(a, b, 1.0, cv::Point2d(0, 0), cv::RANSAC, 0.999, threshold, inliers);
        if (e.rows != 3 || e.cols != 3)
            continue;
        cv::Mat r, t;
        const int good = cv::recoverPose(e, a, b, r, t, 1.0, cv::Point2d(0, 0), inliers);
        if (good < 30)
            continue;
        Eigen::Matrix3d re;
        Eigen::Vector3d te;
        cv::cv2eigen(r, re);
        cv::cv2eigen(t, te);
        // Median angle between the two rays over the inliers.
        std::vector<double> angles;
        const Eigen::Vector3d centreB = -re.transpose() * te;
        for (size_t k = 0; k < a.size(); ++k) {
            if (!inliers.at<uchar>(int(k)))
                continue;
            const Eigen::Vector3d rayA(a[k].x, a[k].y, 1), rayB = re.transpose() * Eigen::Vector3d(b[k].x, b[k].y, 1);
            // The angle at the point: between the rays from each camera.
            Eigen::Matrix<double, 3, 2> m;
            m << rayA, -rayB;
            const Eigen::Vector2d s = m.colPivHouseholderQr().solve(centreB);
            if (s.x() <= 0 || s.y() <= 0)
                continue;
            const Eigen::Vector3d x = rayA * s.x();
            angles.push_back(angleBetweenDegrees(x, x - centreB));
        }
        if (angles.size() < 30)
            continue;
        std::nth_element(angles.begin(), angles.begin() + long(angles.size() / 2), angles.end());
        const double median = angles[angles.size() / 2];
        const double score = double(good) * std::min(1.0, median / 6.0);
        if (score > best.score)
            best = {pair, re, te, score};
    }
    if (!best.pair)
        return false;
    frameView = best.pair->first;
    scaleView = best.pair->second;
    setPose(frameView, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
    setPose(scaleView, best.r, best.t);
    triangulateTracksOf(best.pair->first);
    return positions.size() >= 20;
}

bool StructureFromMotion::Impl::registerView(int view)
{
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    for (int f = 0; f < int(features[size_t(view)].points.size()); ++f) {
        const int track = trackOf[size_t(view)][size_t(f)];
        if (track < 0 || pointOfTrack[size_t(track)] < 0 || removed[size_t(pointOfTrack[size_t(track)])])
            continue;
        const Eigen::Vector3d &x = positions[size_t(pointOfTrack[size_t(track)])];
        const Eigen::Vector2d n = normalised(view, f);
        object.emplace_back(x.x(), x.y(), x.z());
        image.emplace_back(n.x(), n.y());
    }
    if (object.size() < kMinScalePoints)
        return false;
    const double threshold = pixelLimit(view) / intrinsicsOf(view).fx;
    // Refines a pose on the correspondences it explains; keeps it when enough agree and the
    // view's other matches agree too. Points seen in a plane (a table, a floor) admit a
    // mirrored pose that fits them as well; those other matches tell the two apart.
    auto accept = [&](cv::Mat rvec, cv::Mat tvec, size_t minInliers) {
        std::vector<cv::Point2d> projected;
        cv::projectPoints(object, rvec, tvec, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), projected);
        std::vector<cv::Point3d> inObject;
        std::vector<cv::Point2d> inImage;
        for (size_t i = 0; i < object.size(); ++i)
            if (cv::norm(projected[i] - image[i]) < threshold) {
                inObject.push_back(object[i]);
                inImage.push_back(image[i]);
            }
        if (inObject.size() < minInliers)
            return false;
        if (inObject.size() >= 6)
            cv::solvePnPRefineLM(inObject, inImage, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rvec, tvec);
        cv::Mat r;
        cv::Rodrigues(rvec, r);
        Eigen::Matrix3d re;
        Eigen::Vector3d te;
        cv::cv2eigen(r, re);
        cv::cv2eigen(tvec, te);
        if (epipolarAgreement(view, re, te) < kMinEpipolarAgreement)
            return false;
        setPose(view, re, te);
        triangulateTracksOf(view);
        return true;
    };

    cv::Mat rvec, tvec;
    if (object.size() >= 12) {
        std::vector<int> inliers;
        if (cv::solvePnPRansac(object, image, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rvec, tvec, false, 500, threshold,
                               0.999, inliers, cv::SOLVEPNP_AP3P)
            && accept(rvec, tvec, std::max<size_t>(12, size_t(0.2 * double(object.size())))))
            return true;
    }
    // Too few points for a pose of their own, or a pose the plane fooled: the two-view
    // geometry with the placed view it shares most matches with gives all but the scale,
    // which the points give.
    const auto relative = poseFromBestNeighbour(view);
    if (!relative)
        return false;
    std::vector<double> scales;
    for (size_t i = 0; i < object.size(); ++i) {
        const Eigen::Vector3d x(image[i].x, image[i].y, 1.0);
        const Eigen::Vector3d q = relative->rotation * Eigen::Vector3d(object[i].x, object[i].y, object[i].z) + relative->translation;
        const Eigen::Vector3d xd = x.cross(relative->direction), xq = x.cross(q);
        if (xd.squaredNorm() > 1e-12)
            scales.push_back(-xd.dot(xq) / xd.squaredNorm());
    }
    if (scales.size() < kMinScalePoints)
        return false;
    std::nth_element(scales.begin(), scales.begin() + long(scales.size() / 2), scales.end());
    const Eigen::Vector3d t = relative->translation + scales[scales.size() / 2] * relative->direction;
    cv::Mat r;
    cv::eigen2cv(relative->rotation, r);
    cv::Rodrigues(r, rvec);
    cv::eigen2cv(t, tvec);
    return accept(rvec, tvec, std::max<size_t>(kMinScalePoints, object.size() / 2));
}

std::optional<StructureFromMotion::Impl::RelativePose> StructureFromMotion::Impl::poseFromBestNeighbour(int view) const
{
    const PairMatches *best = nullptr;
    for (const PairMatches &pair : matches) {
        const int other = pair.first == view ? pair.second : pair.second == view ? pair.first : -1;
        if (other >= 0 && cameras[size_t(other)].registered && (!best || pair.matches.size() > best->matches.size()))
            best = &pair;
    }
    if (!best || best->matches.size() < 30)
        return std::nullopt;
    const int other = best->first == view ? best->second : best->first;
    std::vector<cv::Point2d> a, b; // other, view
    for (const auto &[i, j] : best->matches) {
        const Eigen::Vector2d na = normalised(other, best->first == view ? j : i);
        const Eigen::Vector2d nb = normalised(view, best->first == view ? i : j);
        a.emplace_back(na.x(), na.y());
        b.emplace_back(nb.x(), nb.y());
    }
    cv::Mat inliers;
    const cv::Mat e = cv::findEssentialMat(a, b, 1.0, cv::Point2d(0, 0), cv::RANSAC, 0.999,
                                           pixelLimit(view) / intrinsicsOf(view).fx, inliers);
    if (e.rows != 3 || e.cols != 3)
        return std::nullopt;
    cv::Mat r, t;
    if (cv::recoverPose(e, a, b, r, t, 1.0, cv::Point2d(0, 0), inliers) < 30)
        return std::nullopt;
    Eigen::Matrix3d rotation;
    Eigen::Vector3d direction;
    cv::cv2eigen(r, rotation);
    cv::cv2eigen(t, direction);
    // x_view = R (R_o X + t_o) + s d: everything but s in world terms.
    const Camera &o = cameras[size_t(other)];
    return RelativePose{rotation * o.rotation, rotation * o.translation, direction.normalized()};
}

double StructureFromMotion::Impl::epipolarAgreement(int view, const Eigen::Matrix3d &r, const Eigen::Vector3d &t) const
{
    int agreeing = 0, total = 0;
    for (const PairMatches &pair : matches) {
        const int other = pair.first == view ? pair.second : pair.second == view ? pair.first : -1;
        if (other < 0 || !cameras[size_t(other)].registered || pair.matches.empty())
            continue;
        // Relative pose from the other view to this one, and its essential matrix.
        const Camera &o = cameras[size_t(other)];
        const Eigen::Matrix3d rel = r * o.rotation.transpose();
        const Eigen::Vector3d relT = t - rel * o.translation;
        if (relT.norm() < 1e-12)
            continue;
        Eigen::Matrix3d cross;
        cross << 0, -relT.z(), relT.y(), relT.z(), 0, -relT.x(), -relT.y(), relT.x(), 0;
        const Eigen::Matrix3d e = cross * rel;
        const double focal = intrinsicsOf(view).fx;
        // Loose: the focal length may still be a guess.
        const double limit = 2.0 * pixelLimit(view) / focal;
        for (const auto &[a, b] : pair.matches) {
            const Eigen::Vector2d nOther = normalised(other, pair.first == view ? b : a);
            const Eigen::Vector2d nView = normalised(view, pair.first == view ? a : b);
            const Eigen::Vector3d x1(nOther.x(), nOther.y(), 1), x2(nView.x(), nView.y(), 1);
            const Eigen::Vector3d ex1 = e * x1, etx2 = e.transpose() * x2;
            const double numerator = x2.dot(ex1);
            const double denominator = ex1.head<2>().squaredNorm() + etx2.head<2>().squaredNorm();
            const double sampson = denominator > 0 ? std::abs(numerator) / std::sqrt(denominator) : 0.0;
            agreeing += sampson < limit ? 1 : 0;
            ++total;
        }
    }
    return total ? double(agreeing) / double(total) : 1.0;
}

int StructureFromMotion::Impl::dropUnconfirmedViews()
{
    int dropped = 0;
    for (int v = 0; v < int(views.size()); ++v) {
        if (!cameras[size_t(v)].registered || v == frameView || v == scaleView)
            continue;
        int confirmed = 0, seen = 0;
        for (int f = 0; f < int(features[size_t(v)].points.size()); ++f) {
            const int track = trackOf[size_t(v)][size_t(f)];
            const int point = track < 0 ? -1 : pointOfTrack[size_t(track)];
            if (point < 0 || removed[size_t(point)])
                continue;
            const auto &obs = observations[size_t(point)];
            const auto others = std::count_if(obs.begin(), obs.end(), [&](const auto &o) { return o.first != v; });
            if (others < 2)
                continue;
            ++seen;
            confirmed += reprojectionError(v, f, positions[size_t(point)]) < pixelLimit(v) ? 1 : 0;
        }
        if (seen < int(kMinConfirmingPoints) || confirmed * 2 >= seen)
            continue;
        cameras[size_t(v)].registered = false;
        for (size_t p = 0; p < positions.size(); ++p) {
            auto &obs = observations[p];
            obs.erase(std::remove_if(obs.begin(), obs.end(), [&](const auto &o) { return o.first == v; }), obs.end());
            if (obs.size() < 2)
                removed[p] = true;
        }
        ++dropped;
    }
    return dropped;
}

StructureFromMotion::Result StructureFromMotion::Impl::result() const
{
    Result r;
    r.cameras = cameras;
    for (size_t v = 0; v < cameras.size(); ++v)
        r.cameras[v].intrinsics = intrinsicsOf(int(v));
    double sum = 0;
    int count = 0;
    for (size_t p = 0; p < positions.size(); ++p) {
        if (removed[p])
            continue;
        r.points.push_back({positions[p], observations[p]});
        for (const auto &[view, f] : observations[p]) {
            sum += reprojectionError(view, f, positions[p]);
            ++count;
        }
    }
    for (const Camera &c : cameras)
        r.registered += c.registered ? 1 : 0;
    r.meanReprojectionError = count ? sum / count : 0;
    return r;
}

StructureFromMotion::StructureFromMotion(std::vector<View> views, const std::vector<ImageFeatures> &features,
                                         const std::vector<PairMatches> &matches)
    : d(std::make_unique<Impl>(std::move(views), features, matches))
{
}

StructureFromMotion::~StructureFromMotion() = default;

std::optional<StructureFromMotion::Result> StructureFromMotion::solve(const std::function<bool()> &cancelled,
                                                                      const std::function<void(double)> &progress)
{
    Impl &m = *d;
    const int n = int(m.views.size());
    m.cameras.assign(size_t(n), {});
    m.parameters.assign(size_t(n), {});
    m.buildTracks();
    m.estimateFocalLengths();
    m.resetModel();
    if (cancelled())
        return std::nullopt;

    const bool priors = n > 0 && std::all_of(m.views.begin(), m.views.end(), [](const View &v) { return bool(v.priorCameraToWorld); });
    if (priors) {
        for (int v = 0; v < n; ++v) {
            const Eigen::Matrix4d &c = *m.views[size_t(v)].priorCameraToWorld;
            const Eigen::Matrix3d r = c.block<3, 3>(0, 0).transpose();
            m.setPose(v, r, -r * c.block<3, 1>(0, 3));
        }
        // First with a loose limit, to bring the priors near (a dozen iterations do); then
        // strictly with the refined poses, to the end.
        for (const double factor : {8.0, 1.0}) {
            m.limitFactor = factor;
            for (int v = 0; v < n; ++v)
                m.triangulateTracksOf(v);
            m.filterObservations();
            if (!m.adjust(true, factor > 1 ? 12 : 40, cancelled))
                return std::nullopt;
            m.filterObservations();
            progress(factor > 1 ? 0.5 : 1.0);
        }
        progress(1.0);
        return m.result();
    }

    // A model that stalls early may have started on a part of the object that joins the
    // rest weakly: start again from views it did not reach, and keep the largest model.
    // A new start must not move the progress back.
    double shown = 0;
    const std::function<void(double)> forward = [&](double fraction) {
        if (fraction > shown)
            progress(shown = fraction);
    };
    auto largestModel = [&]() -> std::optional<std::optional<Result>> {
        std::vector<Impl::Model> models;
        std::vector<bool> reached(size_t(n), false);
        for (int attempt = 0; attempt < 3 && !cancelled(); ++attempt) {
            m.resetModel();
            if (!m.initialise(reached))
                break;
            if (!m.grow(cancelled, forward))
                return std::nullopt;
            models.push_back(m.keep());
            if (models.back().registered * 4 >= n * 3)
                break;
            for (int v = 0; v < n; ++v)
                reached[size_t(v)] = reached[size_t(v)] || m.cameras[size_t(v)].registered;
        }
        if (models.empty())
            return std::optional<Result>();
        std::sort(models.begin(), models.end(), [](const auto &a, const auto &b) { return a.registered > b.registered; });
        std::optional<Result> best = models.front().result;
        // Starts that stalled may together reach every view: join them where they share
        // views and grow on from the joined model.
        std::vector<bool> absorbed(models.size(), false), grew(models.size(), false);
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t i = 0; i < models.size(); ++i)
                for (size_t k = 0; k < models.size(); ++k)
                    if (i != k && !absorbed[i] && !absorbed[k] && Impl::join(models[i], models[k])) {
                        absorbed[k] = grew[i] = changed = true;
                    }
        }
        const Impl::Model *joined = nullptr;
        for (size_t i = 0; i < models.size(); ++i)
            if (grew[i] && !absorbed[i] && (!joined || models[i].registered > joined->registered))
                joined = &models[i];
        if (joined && !cancelled()) {
            if (!m.growFrom(*joined, cancelled, forward))
                return std::nullopt;
            Result r = m.result();
            if (r.registered > best->registered)
                best = std::move(r);
        }
        return best;
    };
    // Focal lengths no file gave start where the pairs put them. Cameras that all look at
    // one point (a ring around an object) leave that estimate undetermined: where it leaves
    // more than a few views out, shorter and longer starts are tried, and the model that
    // places most views wins.
    std::vector<double> guessed;
    for (const Impl::Lens &lens : m.lenses)
        guessed.push_back(lens.initial[0]);
    const bool focalUnknown = std::any_of(m.lenses.begin(), m.lenses.end(), [](const Impl::Lens &l) { return !l.known && !l.focalGiven; });
    std::optional<Result> best;
    for (const double factor : {1.0, 0.5, 2.0, 4.0}) {
        for (size_t l = 0; l < m.lenses.size(); ++l)
            if (!m.lenses[l].known && !m.lenses[l].focalGiven)
                m.lenses[l].initial[0] = guessed[l] * factor;
        const auto model = largestModel();
        if (!model)
            return std::nullopt;
        if (*model && (!best || (*model)->registered > best->registered))
            best = std::move(*model);
        if (!focalUnknown || cancelled() || (best && best->registered * 10 >= n * 9))
            break;
    }
    if (cancelled())
        return std::nullopt;
    progress(1.0);
    return best;
}

StructureFromMotion::Impl::Model StructureFromMotion::Impl::keep() const
{
    Model model;
    model.cameras = cameras;
    model.lenses = lenses;
    model.trackPositions.resize(tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t)
        if (const int p = pointOfTrack[t]; p >= 0 && !removed[size_t(p)])
            model.trackPositions[t] = positions[size_t(p)];
    model.frameView = frameView;
    model.scaleView = scaleView;
    model.result = result();
    model.registered = model.result.registered;
    return model;
}

bool StructureFromMotion::Impl::join(Model &base, const Model &other)
{
    std::vector<int> common, added;
    for (size_t v = 0; v < base.cameras.size(); ++v) {
        if (!other.cameras[v].registered)
            continue;
        (base.cameras[v].registered ? common : added).push_back(int(v));
    }
    if (common.empty() || added.empty())
        return false;
    // The rotation from the common views (x = R_base X_base + t = R_other X_other + t', so
    // R_other = R_base Q): the mean of their rotations, each nearly the same.
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    for (const int v : common)
        sum += base.cameras[size_t(v)].rotation.transpose() * other.cameras[size_t(v)].rotation;
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(sum, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d q = svd.matrixU() * svd.matrixV().transpose();
    if (q.determinant() < 0)
        return false;
    // The scale from the points both triangulated, as seen from the first common view;
    // where the models share no such points, from the common views' own distances.
    const int anchor = common.front();
    const Eigen::Vector3d baseCentre = base.cameras[size_t(anchor)].centre(), otherCentre = other.cameras[size_t(anchor)].centre();
    std::vector<double> ratios;
    for (size_t t = 0; t < base.trackPositions.size(); ++t)
        if (base.trackPositions[t] && other.trackPositions[t]) {
            const double far = (*other.trackPositions[t] - otherCentre).norm();
            if (far > 1e-12)
                ratios.push_back((*base.trackPositions[t] - baseCentre).norm() / far);
        }
    for (size_t i = 1; i < common.size(); ++i) {
        const double far = (other.cameras[size_t(common[i])].centre() - otherCentre).norm();
        if (far > 1e-12)
            ratios.push_back((base.cameras[size_t(common[i])].centre() - baseCentre).norm() / far);
    }
    if (ratios.size() < kMinJoinRatios)
        return false;
    std::sort(ratios.begin(), ratios.end());
    const double scale = ratios[ratios.size() / 2];
    // Most of the ratios must agree: points the two models placed differently say the
    // common views do not join them.
    const auto agreeing = std::count_if(ratios.begin(), ratios.end(), [&](double r) { return std::abs(r / scale - 1) < 0.1; });
    if (agreeing * 4 < long(ratios.size()) * 3)
        return false;
    for (const int v : added) {
        Camera c = other.cameras[size_t(v)];
        const Eigen::Vector3d centre = scale * (q * (c.centre() - otherCentre)) + baseCentre;
        c.rotation = c.rotation * q.transpose();
        c.translation = -c.rotation * centre;
        base.cameras[size_t(v)] = c;
    }
    base.registered += int(added.size());
    return true;
}

bool StructureFromMotion::Impl::growFrom(const Model &model, const std::function<bool()> &cancelled,
                                         const std::function<void(double)> &progress)
{
    resetModel();
    lenses = model.lenses;
    refreshRays();
    frameView = model.frameView;
    scaleView = model.scaleView;
    for (size_t v = 0; v < model.cameras.size(); ++v)
        if (model.cameras[v].registered)
            setPose(int(v), model.cameras[v].rotation, model.cameras[v].translation);
    for (int v = 0; v < int(views.size()); ++v)
        if (cameras[size_t(v)].registered)
            triangulateTracksOf(v);
    return grow(cancelled, progress);
}

bool StructureFromMotion::Impl::grow(const std::function<bool()> &cancelled, const std::function<void(double)> &progress)
{
    const int n = int(views.size());
    if (!adjust(false, 30, cancelled))
        return false;
    filterObservations();
    int registered = int(std::count_if(cameras.begin(), cameras.end(), [](const Camera &c) { return c.registered; }));
    int adjustedAt = registered, refinedAt = -1;
    // A view that failed is tried again once it sees clearly more points of the model.
    std::vector<int> countAtFailure(size_t(n), 0);
    while (!cancelled()) {
        // The next view: the one that sees most of the points so far.
        int bestView = -1, bestCount = 0;
        for (int v = 0; v < n; ++v) {
            if (cameras[size_t(v)].registered)
                continue;
            int count = 0;
            for (int t : trackOf[size_t(v)])
                count += t >= 0 && pointOfTrack[size_t(t)] >= 0 && !removed[size_t(pointOfTrack[size_t(t)])] ? 1 : 0;
            if (count > bestCount && count > countAtFailure[size_t(v)] * 5 / 4) {
                bestCount = count;
                bestView = v;
            }
        }
        if (bestView < 0 || bestCount < int(kMinScalePoints)) {
            // Stalled: once per registration, refine what is placed, triangulate what that
            // now allows, and give every view its chance again.
            if (refinedAt == registered || registered == n)
                break;
            refinedAt = registered;
            for (int v = 0; v < n; ++v)
                if (cameras[size_t(v)].registered)
                    triangulateTracksOf(v);
            if (!adjust(false, 30, cancelled))
                return false;
            filterObservations();
            adjustedAt = registered;
            std::fill(countAtFailure.begin(), countAtFailure.end(), 0);
            continue;
        }
        if (!registerView(bestView)) {
            countAtFailure[size_t(bestView)] = bestCount;
            continue;
        }
        ++registered;
        progress(double(registered) / double(n));
        if (registered >= adjustedAt * 6 / 5 + 1) {
            if (!adjust(false, 20, cancelled, kPointsPerViewWhileGrowing))
                return false;
            filterObservations();
            adjustedAt = registered;
        }
    }
    if (cancelled())
        return false;
    for (int round = 0; round < 2; ++round) {
        for (int v = 0; v < n; ++v)
            if (cameras[size_t(v)].registered)
                triangulateTracksOf(v);
        if (!adjust(false, 50, cancelled))
            return false;
        filterObservations();
        // With the lens refined, views it kept out (distortion far from the centre) may now
        // fit, and views the whole model rejects may find their true pose: one more chance
        // before the last round.
        if (round == 0) {
            registered -= dropUnconfirmedViews();
            for (int v = 0; v < n; ++v)
                if (!cameras[size_t(v)].registered && registerView(v))
                    progress(double(++registered) / double(n));
        }
    }
    return !cancelled();
}
