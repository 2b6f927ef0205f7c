#include "PassAlignment.h"

#include "Parallel.h"

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Feature.h>
#include <open3d/pipelines/registration/Registration.h>

#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#include <opencv2/imgproc.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <random>
#include <set>

namespace {

using open3d::geometry::KDTreeFlann;
using open3d::geometry::PointCloud;
namespace registration = open3d::pipelines::registration;

// A pair of points believed to be the same point of the object: in the frame to place,
// and in the first frame.
struct Match {
    Eigen::Vector3d source;
    Eigen::Vector3d target;
};

Eigen::Vector3d cameraPoint(const CameraIntrinsics &k, double x, double y, double z)
{
    return {(x + 0.5 - k.cx) / k.fx * z, (y + 0.5 - k.cy) / k.fy * z, z};
}

Eigen::Vector3d transformed(const Eigen::Matrix4d &m, const Eigen::Vector3d &p)
{
    return m.block<3, 3>(0, 0) * p + m.block<3, 1>(0, 3);
}

// The object's surface as one frame's shots measured it, with normals facing the cameras.
std::shared_ptr<PointCloud> surfaceOf(const std::vector<const PassAlignment::View *> &views, double voxel)
{
    PointCloud cloud;
    for (const PassAlignment::View *v : views) {
        const DepthMap &d = *v->depth;
        const CameraIntrinsics &k = v->depthIntrinsics;
        constexpr int step = 2;
        for (int y = 0; y + step < d.height; y += step)
            for (int x = 0; x + step < d.width; x += step) {
                const double z = d.at(x, y), zx = d.at(x + step, y), zy = d.at(x, y + step);
                if (z <= 0 || zx <= 0 || zy <= 0 || std::abs(zx - z) > 0.01 || std::abs(zy - z) > 0.01)
                    continue;
                const Eigen::Vector3d p = cameraPoint(k, x, y, z);
                Eigen::Vector3d n = (cameraPoint(k, x + step, y, zx) - p).cross(cameraPoint(k, x, y + step, zy) - p);
                if (n.norm() <= 0)
                    continue;
                n.normalize();
                if (n.dot(p) > 0)
                    n = -n;
                cloud.points_.push_back(transformed(v->cameraToFrame, p));
                cloud.normals_.push_back(v->cameraToFrame.block<3, 3>(0, 0) * n);
            }
    }
    auto sampled = cloud.VoxelDownSample(voxel);
    sampled->NormalizeNormals();
    return sampled;
}

// Mutual nearest neighbours in FPFH space.
std::vector<Match> shapeMatches(const PointCloud &denseSource, const PointCloud &denseTarget, double voxel)
{
    // A coarser sampling describes the shape as well, at a fraction of the cost: the
    // surfaces refine the placement afterwards.
    const auto source = denseSource.VoxelDownSample(1.5 * voxel), target = denseTarget.VoxelDownSample(1.5 * voxel);
    source->NormalizeNormals();
    target->NormalizeNormals();
    const open3d::geometry::KDTreeSearchParamHybrid param(5 * voxel, 100);
    const auto sf = registration::ComputeFPFHFeature(*source, param);
    const auto tf = registration::ComputeFPFHFeature(*target, param);
    const KDTreeFlann sourceTree(*sf), targetTree(*tf);
    std::vector<Match> matches;
    std::vector<int> index(1);
    std::vector<double> distance(1);
    for (int i = 0; i < int(source->points_.size()); ++i) {
        if (targetTree.SearchKNN(Eigen::VectorXd(sf->data_.col(i)), 1, index, distance) < 1)
            continue;
        const int j = index[0];
        if (sourceTree.SearchKNN(Eigen::VectorXd(tf->data_.col(j)), 1, index, distance) < 1 || index[0] != i)
            continue;
        matches.push_back({source->points_[size_t(i)], target->points_[size_t(j)]});
    }
    return matches;
}

// SIFT keypoints of a frame's shots that land on measured depth, lifted into the frame.
struct LiftedFeatures {
    cv::Mat descriptors; // CV_32F, one row per point
    std::vector<Eigen::Vector3d> points;
};

LiftedFeatures liftedFeatures(const std::vector<const PassAlignment::View *> &frameViews)
{
    // A dozen shots spread over the pass see all of it; more only cost time.
    constexpr size_t maximumViews = 12;
    // Keypoints land on depth of a few hundred pixels across: finer images add no match.
    constexpr int workingSide = 1024;
    std::vector<const PassAlignment::View *> views;
    const size_t count = std::min(frameViews.size(), maximumViews);
    for (size_t i = 0; i < count; ++i)
        views.push_back(frameViews[i * frameViews.size() / count]);
    std::vector<LiftedFeatures> perView(views.size());
    parallelEach(int(views.size()), [&](int n) {
        const PassAlignment::View *v = views[size_t(n)];
        if (!v->colour || v->colour->isNull())
            return;
        QImage grey = v->colour->convertToFormat(QImage::Format_Grayscale8);
        if (std::max(grey.width(), grey.height()) > workingSide)
            grey = grey.scaled(workingSide, workingSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        const cv::Mat image(grey.height(), grey.width(), CV_8UC1, const_cast<uchar *>(grey.constBits()),
                            size_t(grey.bytesPerLine()));
        std::vector<cv::KeyPoint> keypoints;
        cv::Mat descriptors;
        cv::SIFT::create(500)->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
        const DepthMap &d = *v->depth;
        const CameraIntrinsics &ck = v->colourIntrinsics, &dk = v->depthIntrinsics;
        const double sx = double(grey.width()) / ck.width, sy = double(grey.height()) / ck.height;
        LiftedFeatures &out = perView[size_t(n)];
        for (size_t i = 0; i < keypoints.size(); ++i) {
            // Colour pixel to the depth sensor's pixel through the shared field of view.
            const double xn = (keypoints[i].pt.x / sx - ck.cx) / ck.fx, yn = (keypoints[i].pt.y / sy - ck.cy) / ck.fy;
            const int dx = int(xn * dk.fx + dk.cx), dy = int(yn * dk.fy + dk.cy);
            if (dx < 0 || dy < 0 || dx >= d.width || dy >= d.height)
                continue;
            const double z = d.at(dx, dy);
            if (z <= 0)
                continue;
            out.points.push_back(transformed(v->cameraToFrame, Eigen::Vector3d(xn * z, yn * z, z)));
            out.descriptors.push_back(descriptors.row(int(i)));
        }
    }, [] { return false; });
    LiftedFeatures lifted;
    for (const LiftedFeatures &view : perView) {
        lifted.points.insert(lifted.points.end(), view.points.begin(), view.points.end());
        lifted.descriptors.push_back(view.descriptors);
    }
    return lifted;
}

// Nearest descriptors across the two frames. The same point shows in many shots, so the
// ratio test compares with the nearest descriptor of another place on the object.
std::vector<Match> imageMatches(const LiftedFeatures &source, const LiftedFeatures &target, double voxel)
{
    std::vector<Match> matches;
    if (source.descriptors.rows < 3 || target.descriptors.rows < 8)
        return matches;
    cv::flann::Index index(target.descriptors, cv::flann::KDTreeIndexParams(4));
    constexpr int k = 8;
    cv::Mat indices, distances;
    index.knnSearch(source.descriptors, indices, distances, k, cv::flann::SearchParams(64));
    const double samePlace = 4 * voxel;
    for (int i = 0; i < source.descriptors.rows; ++i) {
        const int best = indices.at<int>(i, 0);
        if (best < 0)
            continue;
        const Eigen::Vector3d &bestPoint = target.points[size_t(best)];
        for (int n = 1; n < k; ++n) {
            const int other = indices.at<int>(i, n);
            if (other < 0 || (target.points[size_t(other)] - bestPoint).norm() < samePlace)
                continue;
            // Squared distances: a ratio of 0.8 on distances.
            if (distances.at<float>(i, 0) < 0.64f * distances.at<float>(i, n))
                matches.push_back({source.points[size_t(i)], bestPoint});
            break;
        }
    }
    return matches;
}

Eigen::Matrix4d rigidFit(const std::vector<const Match *> &matches)
{
    Eigen::Matrix3Xd from(3, matches.size()), to(3, matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
        from.col(long(i)) = matches[i]->source;
        to.col(long(i)) = matches[i]->target;
    }
    return Eigen::umeyama(from, to, false);
}

// The rigid motion most matches agree on (within `tolerance`), with a fixed seed so the
// same capture gives the same model.
std::optional<Eigen::Matrix4d> consensus(const std::vector<Match> &matches, double tolerance, const PassAlignment::Cancelled &cancelled)
{
    if (matches.size() < 3)
        return std::nullopt;
    std::mt19937 random(17);
    std::uniform_int_distribution<size_t> pick(0, matches.size() - 1);
    size_t bestInliers = 0;
    Eigen::Matrix4d best = Eigen::Matrix4d::Identity();
    constexpr int iterations = 10000;
    for (int it = 0; it < iterations; ++it) {
        if (it % 1000 == 0 && cancelled())
            return std::nullopt;
        const Match *m[3] = {&matches[pick(random)], &matches[pick(random)], &matches[pick(random)]};
        // The three must keep their distances apart, and not lie nearly on one line.
        bool rigid = true;
        for (int a = 0; a < 3 && rigid; ++a) {
            const int b = (a + 1) % 3;
            const double ds = (m[a]->source - m[b]->source).norm(), dt = (m[a]->target - m[b]->target).norm();
            rigid = ds > 3 * tolerance && std::abs(ds - dt) < tolerance;
        }
        if (!rigid || (m[1]->source - m[0]->source).cross(m[2]->source - m[0]->source).norm() < 1e-5)
            continue;
        const Eigen::Matrix4d t = rigidFit({m[0], m[1], m[2]});
        size_t inliers = 0;
        for (const Match &match : matches)
            inliers += (transformed(t, match.source) - match.target).norm() < tolerance ? 1 : 0;
        if (inliers > bestInliers) {
            bestInliers = inliers;
            best = t;
        }
    }
    if (bestInliers < 6)
        return std::nullopt;
    std::vector<const Match *> agreeing;
    for (const Match &match : matches)
        if ((transformed(best, match.source) - match.target).norm() < tolerance)
            agreeing.push_back(&match);
    return rigidFit(agreeing);
}

// The matches that `t` carries onto their partners.
std::vector<Match> agreeingWith(const Eigen::Matrix4d &t, const std::vector<Match> &matches, double tolerance)
{
    std::vector<Match> agreeing;
    for (const Match &match : matches)
        if ((transformed(t, match.source) - match.target).norm() < tolerance)
            agreeing.push_back(match);
    return agreeing;
}

// Point-to-plane ICP held by anchors, the feature matches that agree with the start. The
// surfaces alone leave the turn about a body of revolution's axis free, and plain ICP
// slides along it to wherever the handle happens to fit least badly; the anchors pin it.
Eigen::Matrix4d anchoredIcp(const PointCloud &source, const PointCloud &target, const KDTreeFlann &targetTree,
                            const std::vector<Match> &anchors, Eigen::Matrix4d t, double maxDistance, double tolerance)
{
    std::vector<int> index(1);
    std::vector<double> distance(1);
    for (int iteration = 0; iteration < 30; ++iteration) {
        Eigen::Matrix<double, 6, 6> normal = Eigen::Matrix<double, 6, 6>::Zero();
        Eigen::Matrix<double, 6, 1> rhs = Eigen::Matrix<double, 6, 1>::Zero();
        int surfacePairs = 0;
        for (const Eigen::Vector3d &p : source.points_) {
            const Eigen::Vector3d q = transformed(t, p);
            if (targetTree.SearchKNN(q, 1, index, distance) < 1 || distance[0] > maxDistance * maxDistance)
                continue;
            const Eigen::Vector3d &n = target.normals_[size_t(index[0])];
            Eigen::Matrix<double, 6, 1> j;
            j << q.cross(n), n;
            const double r = n.dot(q - target.points_[size_t(index[0])]);
            normal += j * j.transpose();
            rhs -= j * r;
            ++surfacePairs;
        }
        if (surfacePairs < 6)
            break;
        // Together the anchors weigh as a fifth of the surface: enough to hold the free turn,
        // little against the surfaces everywhere else.
        std::vector<const Match *> holding;
        for (const Match &a : anchors)
            if ((transformed(t, a.source) - a.target).norm() < tolerance)
                holding.push_back(&a);
        const double weight = holding.empty() ? 0 : 0.2 * surfacePairs / (3.0 * double(holding.size()));
        for (const Match *a : holding) {
            const Eigen::Vector3d q = transformed(t, a->source);
            const Eigen::Vector3d r = q - a->target;
            Eigen::Matrix<double, 3, 6> j;
            j << -(Eigen::Matrix3d() << 0, -q.z(), q.y(), q.z(), 0, -q.x(), -q.y(), q.x(), 0).finished(),
                Eigen::Matrix3d::Identity();
            normal += weight * j.transpose() * j;
            rhs -= weight * j.transpose() * r;
        }
        const Eigen::Matrix<double, 6, 1> step = normal.ldlt().solve(rhs);
        if (!step.allFinite())
            break;
        Eigen::Matrix4d update = Eigen::Matrix4d::Identity();
        const double angle = step.head<3>().norm();
        if (angle > 0)
            update.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, step.head<3>() / angle).toRotationMatrix();
        update.block<3, 1>(0, 3) = step.tail<3>();
        t = update * t;
        if (angle < 1e-6 && step.tail<3>().norm() < 1e-7)
            break;
    }
    return t;
}

} // namespace

PassAlignment::PassAlignment(std::vector<View> views) : views_(std::move(views))
{
    // The sampling follows the object's size, from the first frame's depth.
    Eigen::Vector3d low = Eigen::Vector3d::Constant(1e9), high = -low;
    const std::vector<int> all = frames();
    for (const View &v : views_) {
        if (all.empty() || v.frame != all.front())
            continue;
        const DepthMap &d = *v.depth;
        for (int y = 0; y < d.height; y += 4)
            for (int x = 0; x < d.width; x += 4)
                if (const double z = d.at(x, y); z > 0) {
                    const Eigen::Vector3d p = transformed(v.cameraToFrame, cameraPoint(v.depthIntrinsics, x, y, z));
                    low = low.cwiseMin(p);
                    high = high.cwiseMax(p);
                }
    }
    if ((high - low).minCoeff() > 0)
        voxel_ = std::max((high - low).maxCoeff() / 60.0, 0.002);
}

std::vector<int> PassAlignment::frames() const
{
    std::set<int> frames;
    for (const View &v : views_)
        frames.insert(v.frame);
    return {frames.begin(), frames.end()};
}

std::optional<std::map<int, PassAlignment::Placement>> PassAlignment::alignToFirstFrame(const Cancelled &cancelled) const
{
    std::map<int, Placement> placements;
    const std::vector<int> all = frames();
    if (all.size() < 2)
        return placements;
    auto viewsOf = [this](int frame) {
        std::vector<const View *> views;
        for (const View &v : views_)
            if (v.frame == frame)
                views.push_back(&v);
        return views;
    };
    // Each frame is placed against everything placed before it, so a second flip can lean
    // on the first flipped pass as well.
    const auto firstViews = viewsOf(all.front());
    auto target = surfaceOf(firstViews, voxel_);
    LiftedFeatures targetFeatures = liftedFeatures(firstViews);
    if (target->points_.size() < 100)
        return placements;

    for (size_t f = 1; f < all.size(); ++f) {
        if (cancelled())
            return std::nullopt;
        const auto views = viewsOf(all[f]);
        const auto source = surfaceOf(views, voxel_);
        if (source->points_.size() < 100)
            continue;
        const LiftedFeatures sourceFeatures = liftedFeatures(views);
        // Candidates from the shape and from the images, each with the matches that agree.
        struct Candidate {
            Eigen::Matrix4d transform;
            std::vector<Match> anchors;
        };
        std::vector<Candidate> candidates;
        const double tolerance = 2.5 * voxel_;
        const std::vector<Match> pictured = imageMatches(sourceFeatures, targetFeatures, voxel_);
        for (const auto &matches : {shapeMatches(*source, *target, voxel_), pictured}) {
            const auto found = consensus(matches, tolerance, cancelled);
            if (cancelled())
                return std::nullopt;
            if (found)
                candidates.push_back({*found, agreeingWith(*found, matches, tolerance)});
        }
        // The surfaces judge how well a candidate fits. Where several fit about as well (a
        // body of revolution fits at any turn), the one most image matches agree with wins.
        struct Scored {
            Placement placement;
            size_t pictureAgreement;
        };
        std::vector<Scored> scored;
        const KDTreeFlann targetTree(*target);
        for (const Candidate &candidate : candidates) {
            Eigen::Matrix4d t = candidate.transform;
            for (double distance : {4 * voxel_, 2 * voxel_, voxel_})
                t = anchoredIcp(*source, *target, targetTree, candidate.anchors, t, distance, tolerance);
            const auto score = registration::EvaluateRegistration(*source, *target, 1.5 * voxel_, t);
            scored.push_back({{t, score.fitness_, score.inlier_rmse_}, agreeingWith(t, pictured, tolerance).size()});
        }
        std::optional<Placement> best;
        double bestFitness = 0;
        for (const Scored &s : scored)
            bestFitness = std::max(bestFitness, s.placement.overlap);
        size_t bestAgreement = 0;
        for (const Scored &s : scored)
            if (s.placement.overlap >= 0.9 * bestFitness && (!best || s.pictureAgreement > bestAgreement)) {
                best = s.placement;
                bestAgreement = s.pictureAgreement;
            }
        // A flipped pass shares a good part of its surface with the first: less means the
        // match is chance.
        if (!best || best->overlap < 0.3)
            continue;
        placements[all[f]] = *best;
        PointCloud placed = *source;
        placed.Transform(best->firstFromFrame);
        *target += placed;
        target = target->VoxelDownSample(voxel_);
        target->NormalizeNormals();
        for (size_t i = 0; i < sourceFeatures.points.size(); ++i) {
            targetFeatures.points.push_back(transformed(best->firstFromFrame, sourceFeatures.points[i]));
            targetFeatures.descriptors.push_back(sourceFeatures.descriptors.row(int(i)));
        }
    }
    return placements;
}
