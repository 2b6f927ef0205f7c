#include "PhotoAlignment.h"

#include "FeatureMatching.h"
#include "MultiViewStereo.h"
#include "ObjectTop.h"
#include "Parallel.h"
#include "StaticFeatures.h"
#include "StructureFromMotion.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

using Photogrammetry::ProcessingStage;

namespace PhotoAlignment {

namespace {

double pixelScale(const cv::Mat &image)
{
    return std::max(image.cols, image.rows) / 640.0;
}

// Reports a share of work done from any thread, in order.
class SharedProgress {
public:
    SharedProgress(const Progress &progress, ProcessingStage stage, double from, double to, int total)
        : progress_(progress), stage_(stage), from_(from), to_(to), total_(std::max(1, total))
    {
    }
    void step()
    {
        std::lock_guard lock(mutex_);
        progress_(stage_, from_ + (to_ - from_) * double(++done_) / double(total_));
    }

private:
    const Progress &progress_;
    ProcessingStage stage_;
    double from_, to_;
    int total_;
    int done_ = 0;
    std::mutex mutex_;
};

// Moves a solution into the frame of the photos' pose priors, by the similarity that maps
// its camera centres best onto theirs; false when too few placed photos have a prior.
bool moveIntoPriorFrame(StructureFromMotion::Result &solution, const std::vector<Photo> &photos)
{
    std::vector<size_t> known;
    for (size_t i = 0; i < photos.size(); ++i)
        if (solution.cameras[i].registered && photos[i].priorCameraToObject)
            known.push_back(i);
    if (known.size() < 3)
        return false;
    Eigen::Matrix3Xd from(3, long(known.size())), to(3, long(known.size()));
    for (size_t k = 0; k < known.size(); ++k) {
        from.col(long(k)) = solution.cameras[known[k]].centre();
        to.col(long(k)) = photos[known[k]].priorCameraToObject->block<3, 1>(0, 3);
    }
    const Eigen::Matrix4d similarity = Eigen::umeyama(from, to, true);
    const double scale = similarity.block<3, 1>(0, 0).norm();
    if (!similarity.allFinite() || scale < 1e-9)
        return false;
    const Eigen::Matrix3d turn = similarity.block<3, 3>(0, 0) / scale;
    const Eigen::Vector3d shift = similarity.block<3, 1>(0, 3);
    for (auto &c : solution.cameras) {
        const Eigen::Matrix3d rotation = c.rotation * turn.transpose();
        c.translation = scale * c.translation - rotation * shift;
        c.rotation = rotation;
    }
    for (auto &p : solution.points)
        p.position = scale * turn * p.position + shift;
    return true;
}

// Where a view's depth is wanted: inside the object's box as the view sees it, and inside
// the photo's own mask when it has one.
cv::Mat stereoMask(const MultiViewStereo::View &view, const ObjectRegion &region, const cv::Mat &photoMask)
{
    const CameraIntrinsics &k = view.intrinsics;
    cv::Mat mask(k.height, k.width, CV_8U, cv::Scalar(255));
    const Eigen::Matrix4d objectToCamera = view.cameraToWorld.inverse();
    std::vector<cv::Point> corners;
    for (int corner = 0; corner < 8; ++corner) {
        const Eigen::Vector3d p((corner & 1 ? region.boundsMax() : region.boundsMin()).x(),
                                (corner & 2 ? region.boundsMax() : region.boundsMin()).y(),
                                (corner & 4 ? region.boundsMax() : region.boundsMin()).z());
        const Eigen::Vector3d c = (objectToCamera * p.homogeneous()).head<3>();
        if (c.z() <= 1e-6) {
            corners.clear(); // the camera is inside or beside the box: all of the photo may show it
            break;
        }
        corners.emplace_back(int(std::lround(k.fx * c.x() / c.z() + k.cx)), int(std::lround(k.fy * c.y() / c.z() + k.cy)));
    }
    if (!corners.empty()) {
        std::vector<cv::Point> hull;
        cv::convexHull(corners, hull);
        mask.setTo(0);
        cv::fillConvexPoly(mask, hull, cv::Scalar(255));
    }
    if (!photoMask.empty()) {
        cv::Mat sized;
        cv::resize(photoMask, sized, mask.size(), 0, 0, cv::INTER_NEAREST);
        cv::bitwise_and(mask, sized, mask);
    }
    return mask;
}

// A turntable's still background, left out of `mask` (at its own size): the textured
// pixels that every photo taken from the same place shows alike. Stereo would find the
// room consistent along the turning axis, where the turn leaves it in place. Plain
// pixels stay: a plain object looks the same as it turns.
void leaveOutStillBackground(const std::function<cv::Mat(int)> &greyOf, int photo, const std::vector<int> &partners,
                             cv::Mat &mask)
{
    if (partners.empty())
        return;
    auto smooth = [](const cv::Mat &grey) {
        cv::Mat out;
        cv::GaussianBlur(grey, out, cv::Size(5, 5), 1.2);
        out.convertTo(out, CV_16S);
        return out;
    };
    const cv::Mat ownGrey = greyOf(photo);
    const cv::Mat own = smooth(ownGrey);
    cv::Mat gradient, gx, gy;
    cv::Sobel(own, gx, CV_32F, 1, 0);
    cv::Sobel(own, gy, CV_32F, 0, 1);
    cv::magnitude(gx, gy, gradient);
    cv::Mat still = gradient > 40.0f;
    for (const int other : partners) {
        const cv::Mat otherGrey = greyOf(other);
        if (otherGrey.size() != ownGrey.size())
            return;
        cv::Mat difference;
        cv::absdiff(own, smooth(otherGrey), difference);
        still &= difference < 6;
    }
    // Whole areas, not specks of the object that happen to agree.
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7));
    cv::morphologyEx(still, still, cv::MORPH_OPEN, kernel);
    cv::dilate(still, still, kernel);
    cv::Mat sized;
    cv::resize(still, sized, mask.size(), 0, 0, cv::INTER_NEAREST);
    mask.setTo(0, sized);
}

} // namespace

std::optional<Poses> solvePoses(const std::vector<Photo> &photos, const Settings &settings, const Progress &progress,
                                const std::function<bool()> &cancelled, QString *error)
{
    error->clear();
    const int n = int(photos.size());
    FeatureMatching::Settings matching;
    // Tracked poses say which photos overlap and from where: fewer features and nearer
    // neighbours give the same model for less work.
    const bool tracked = std::all_of(photos.begin(), photos.end(), [](const Photo &p) { return bool(p.priorCameraToObject); });
    if (tracked)
        matching.sequentialNeighbours = 3;
    // Enough features for a wide baseline, few enough that matching stays cheap: about
    // one per 150 pixels, within bounds.
    auto maxFeatures = [tracked](const cv::Mat &image) {
        constexpr int fewest = 2000;
        return tracked ? fewest : std::clamp(int(image.total() / 150), fewest, 4000);
    };

    std::vector<FeatureMatching::ImageFeatures> features(static_cast<size_t>(n));
    {
        SharedProgress report(progress, ProcessingStage::ImageAlignment, 0.0, 0.3, n);
        parallelEach(n, [&](int i) {
            features[size_t(i)] = FeatureMatching::extract(photos[size_t(i)].grey, maxFeatures(photos[size_t(i)].grey));
            report.step();
        }, cancelled);
    }
    if (cancelled())
        return std::nullopt;

    std::vector<std::optional<Eigen::Vector3d>> directions;
    for (const Photo &p : photos)
        directions.push_back(p.priorCameraToObject ? std::optional<Eigen::Vector3d>(p.priorCameraToObject->block<3, 1>(0, 2))
                                                   : std::nullopt);
    auto pairs = FeatureMatching::selectPairs(features, directions, matching);
    std::vector<FeatureMatching::PairMatches> matches;
    // Photos alone may come from a turntable: their unchecked matches are kept to find
    // what stands still in the image.
    const bool anyPrior = std::any_of(photos.begin(), photos.end(), [](const Photo &p) { return bool(p.priorCameraToObject); });
    std::vector<FeatureMatching::PairMatches> candidates;
    // The chosen pairs first; then photos they left (nearly) alone with every other photo,
    // within a budget that keeps matching linear in the photos.
    const auto matchPairs = [&](size_t from, double progressFrom, double progressTo) {
        matches.resize(pairs.size());
        candidates.resize(anyPrior ? 0 : pairs.size());
        SharedProgress report(progress, ProcessingStage::ImageAlignment, progressFrom, progressTo, int(pairs.size() - from));
        parallelEach(int(pairs.size() - from), [&](int i) {
            const size_t k = from + size_t(i);
            const auto [a, b] = pairs[k];
            auto found = FeatureMatching::candidates(features[size_t(a)], features[size_t(b)]);
            matches[k] = FeatureMatching::verify(features[size_t(a)], features[size_t(b)], a, b, found,
                                                 pixelScale(photos[size_t(a)].grey), matching.minInliers);
            if (!anyPrior)
                candidates[k] = {a, b, std::move(found)};
            report.step();
        }, cancelled);
    };
    matchPairs(0, 0.3, 0.55);
    if (cancelled())
        return std::nullopt;
    const size_t chosen = pairs.size();
    for (const auto &pair : FeatureMatching::pairsForIsolated(n, matches, matching.isolatedBelow,
                                                                      matching.isolatedPairsPerPhoto * n))
        pairs.push_back(pair);
    matchPairs(chosen, 0.55, 0.6);
    if (cancelled())
        return std::nullopt;
    std::optional<int> staticFeaturesLeftOut;
    std::vector<std::vector<int>> stillPartners;
    if (!anyPrior) {
        std::vector<double> scales;
        for (const Photo &p : photos)
            scales.push_back(pixelScale(p.grey));
        const StaticFeatures still(features, candidates, scales);
        if (still.takenAsTurntable()) {
            // The object turned before a camera that stood still: its matches alone, checked
            // again without the background's, which held every pair still.
            parallelEach(int(pairs.size()), [&](int k) {
                const auto [a, b] = pairs[size_t(k)];
                auto &found = candidates[size_t(k)].matches;
                found.erase(std::remove_if(found.begin(), found.end(),
                                           [&](const auto &m) { return still.isStatic(a, m.first) || still.isStatic(b, m.second); }),
                            found.end());
                matches[size_t(k)] = FeatureMatching::verify(features[size_t(a)], features[size_t(b)], a, b, found,
                                                             pixelScale(photos[size_t(a)].grey), matching.minInliers);
            }, cancelled);
            if (cancelled())
                return std::nullopt;
            staticFeaturesLeftOut = still.features();
            for (int i = 0; i < n; ++i)
                stillPartners.push_back(still.stillPartners(i));
        }
    }
    candidates.clear();

    std::vector<StructureFromMotion::View> views;
    for (const Photo &p : photos) {
        StructureFromMotion::View v;
        v.intrinsics = {p.intrinsics.fx, p.intrinsics.fy, p.intrinsics.cx, p.intrinsics.cy, 0, 0};
        v.intrinsicsKnown = p.intrinsicsKnown;
        v.focalGiven = p.focalGiven;
        v.camera = p.camera;
        v.width = p.grey.cols;
        v.height = p.grey.rows;
        v.priorCameraToWorld = p.priorCameraToObject;
        v.pixelScale = pixelScale(p.grey);
        views.push_back(v);
    }
    StructureFromMotion sfm(std::move(views), features, matches);
    auto solution = sfm.solve(cancelled, [&](double f) { progress(ProcessingStage::ImageAlignment, 0.6 + 0.4 * f); });
    if (cancelled())
        return std::nullopt;
    if (!solution || solution->registered < settings.minimumShots) {
        *error = QStringLiteral("Too few usable shots: %1 of %2 could be placed; at least %3 are needed.")
                     .arg(solution ? solution->registered : 0)
                     .arg(n)
                     .arg(settings.minimumShots);
        return std::nullopt;
    }

    // Where every photo has a pose the solution is already in their frame; where only some
    // have (a pass tracked in a frame of its own has none), it is moved into theirs.
    const bool everyPrior = std::all_of(photos.begin(), photos.end(), [](const Photo &p) { return bool(p.priorCameraToObject); });
    const bool framed = everyPrior || moveIntoPriorFrame(*solution, photos);

    Poses poses;
    poses.staticFeaturesLeftOut = staticFeaturesLeftOut;
    poses.stillPartners = std::move(stillPartners);
    poses.registered = solution->registered;
    poses.meanReprojectionError = solution->meanReprojectionError;
    poses.points = int(solution->points.size());
    std::vector<ObjectRegion::Camera> cameras;
    for (int i = 0; i < n; ++i) {
        const auto &c = solution->cameras[size_t(i)];
        CameraIntrinsics k = photos[size_t(i)].intrinsics;
        k.fx = c.intrinsics.fx;
        k.fy = c.intrinsics.fy;
        k.cx = c.intrinsics.cx;
        k.cy = c.intrinsics.cy;
        poses.intrinsics.push_back(k);
        poses.distortion.push_back({c.intrinsics.k1, c.intrinsics.k2});
        if (c.registered)
            cameras.push_back({c.cameraToWorld(), k});
    }
    // Two views agree on a false match along their epipolar line; the region trusts points
    // a third view confirms, when there are enough of them.
    std::vector<Eigen::Vector3d> points, confirmed;
    for (const auto &p : solution->points) {
        points.push_back(p.position);
        if (p.observations.size() >= 3)
            confirmed.push_back(p.position);
    }
    if (confirmed.size() >= 100)
        points = std::move(confirmed);
    const auto region = framed ? ObjectRegion::inKnownFrame(cameras, points)
                               : ObjectRegion::inNewFrame(cameras, points, settings.objectHeightMetres);
    if (!region) {
        *error = QStringLiteral("Nothing to reconstruct: the photos show no object the cameras agree on.");
        return std::nullopt;
    }
    poses.region = *region;
    if (framed && settings.objectBox)
        poses.region.keepWithin(*settings.objectBox);
    poses.pointsSeen.assign(size_t(n), {});
    poses.pixelsSeen.assign(size_t(n), {});
    for (size_t p = 0; p < solution->points.size(); ++p) {
        poses.pointsInObject.push_back(poses.region.toObject(solution->points[p].position));
        for (const auto &[view, feature] : solution->points[p].observations) {
            poses.pointsSeen[size_t(view)].push_back(int(p));
            const cv::Point2f &pixel = features[size_t(view)].points[size_t(feature)];
            poses.pixelsSeen[size_t(view)].emplace_back(pixel.x, pixel.y);
        }
    }
    for (int i = 0; i < n; ++i) {
        const auto &c = solution->cameras[size_t(i)];
        poses.cameraToObject.push_back(c.registered ? std::optional<Eigen::Matrix4d>(poses.region.cameraToObject(c.cameraToWorld()))
                                                    : std::nullopt);
    }
    progress(ProcessingStage::ImageAlignment, 1.0);
    return poses;
}

std::optional<std::vector<std::optional<Depth>>> depthMaps(const std::vector<Photo> &photos, const Poses &poses,
                                                           const Settings &settings, const Progress &progress,
                                                           const std::function<bool()> &cancelled,
                                                           const StraightGrey &straightGrey)
{
    std::vector<int> registered;
    for (size_t i = 0; i < photos.size(); ++i)
        if (poses.cameraToObject[i])
            registered.push_back(int(i));

    const ObjectRegion &region = poses.region;
    std::vector<MultiViewStereo::View> views;
    std::vector<Eigen::Matrix4d> cameras;
    std::vector<std::vector<int>> seen;
    for (int i : registered) {
        const CameraIntrinsics &k = poses.intrinsics[size_t(i)];
        const double factor = std::min(1.0, double(settings.stereoMaxSide) / std::max(k.width, k.height));
        const int w = std::max(1, int(std::lround(k.width * factor))), h = std::max(1, int(std::lround(k.height * factor)));
        MultiViewStereo::View v;
        v.intrinsics = {w, h, k.fx * w / k.width, k.fy * h / k.height, k.cx * w / k.width, k.cy * h / k.height};
        v.cameraToWorld = *poses.cameraToObject[size_t(i)];
        // Search the object's box, no more.
        const Eigen::Matrix4d objectToCamera = v.cameraToWorld.inverse();
        double nearest = std::numeric_limits<double>::infinity(), farthest = 0;
        for (int corner = 0; corner < 8; ++corner) {
            const Eigen::Vector3d p((corner & 1 ? region.boundsMax() : region.boundsMin()).x(),
                                    (corner & 2 ? region.boundsMax() : region.boundsMin()).y(),
                                    (corner & 4 ? region.boundsMax() : region.boundsMin()).z());
            const double z = (objectToCamera * p.homogeneous()).z();
            nearest = std::min(nearest, z);
            farthest = std::max(farthest, z);
        }
        // Tighter where the view's own points inside the box say where the object is.
        std::vector<double> depths;
        for (int p : poses.pointsSeen[size_t(i)]) {
            const Eigen::Vector3d &x = poses.pointsInObject[size_t(p)];
            if (region.contains(x)) {
                depths.push_back((objectToCamera * x.homogeneous()).z());
                v.seeds.push_back(x);
            }
        }
        if (depths.size() >= 20) {
            std::sort(depths.begin(), depths.end());
            const double low = depths[depths.size() / 50], high = depths[depths.size() - 1 - depths.size() / 50];
            const double margin = 0.15 * (high - low) + 0.02 * high;
            nearest = std::max(nearest, low - margin);
            farthest = std::min(farthest, high + margin);
        }
        v.nearDepth = std::max(nearest, 0.05 * farthest);
        v.farDepth = farthest;
        cameras.push_back(v.cameraToWorld);
        seen.push_back(poses.pointsSeen[size_t(i)]);
        views.push_back(std::move(v));
    }
    const auto neighbours = MultiViewStereo::chooseNeighbours(cameras, seen, poses.pointsInObject, settings.stereoNeighbours);
    for (size_t v = 0; v < views.size(); ++v)
        views[v].neighbours = neighbours[v];

    MultiViewStereo::Images images;
    // A photo's grey, undistorted, at its view's size (photos taken from one place share it).
    std::vector<int> viewOf(photos.size(), -1);
    for (size_t v = 0; v < registered.size(); ++v)
        viewOf[size_t(registered[v])] = int(v);
    const auto straightSized = [&](int i) {
        const Photo &photo = photos[size_t(i)];
        cv::Mat straight = straightGrey ? straightGrey(size_t(i)) : cv::Mat();
        if (straight.empty())
            straight = undistorted(photo.grey, poses.intrinsics[size_t(i)], poses.distortion[size_t(i)]);
        const CameraIntrinsics &k = views[size_t(viewOf[size_t(i)])].intrinsics;
        if (straight.cols == k.width && straight.rows == k.height)
            return straight;
        cv::Mat sized;
        cv::resize(straight, sized, cv::Size(k.width, k.height), 0, 0, cv::INTER_AREA);
        return sized;
    };
    images.grey = [&](int v) {
        cv::Mat grey;
        straightSized(registered[size_t(v)]).convertTo(grey, CV_32F, 1.0 / 255.0);
        return grey;
    };
    images.mask = [&](int v) {
        cv::Mat mask = stereoMask(views[size_t(v)], region, photos[size_t(registered[size_t(v)])].mask);
        if (!poses.stillPartners.empty())
            leaveOutStillBackground([&](int i) { return viewOf[size_t(i)] >= 0 ? straightSized(i) : cv::Mat(); },
                                    registered[size_t(v)], poses.stillPartners[size_t(registered[size_t(v)])], mask);
        return mask;
    };

    std::vector<std::optional<Depth>> depth(photos.size());
    MultiViewStereo::Settings stereo;
    const bool finished = MultiViewStereo::compute(
        views, images, stereo,
        [&](int v, MultiViewStereo::Result &&result) {
            // Keep the object alone: its box, above its support.
            const CameraIntrinsics &k = views[size_t(v)].intrinsics;
            DepthMap &map = result.depth;
            for (int y = 0; y < map.height; ++y)
                for (int x = 0; x < map.width; ++x) {
                    float &z = map.metres[size_t(y) * size_t(map.width) + size_t(x)];
                    if (z <= 0)
                        continue;
                    const Eigen::Vector4d p((x + 0.5 - k.cx) / k.fx * z, (y + 0.5 - k.cy) / k.fy * z, z, 1);
                    if (!region.contains((views[size_t(v)].cameraToWorld * p).head<3>())) {
                        z = 0;
                        result.normals.at<cv::Vec3f>(y, x) = cv::Vec3f(0, 0, 0);
                        result.confidence.at<float>(y, x) = 0;
                    }
                }
            Depth d{std::move(result.depth), k, {}, {}};
            result.normals.convertTo(d.normals, CV_8SC3, 127.0);
            result.confidence.convertTo(d.confidence, CV_8U, 255.0);
            depth[size_t(registered[size_t(v)])] = std::move(d);
        },
        cancelled, [&](double f) { progress(ProcessingStage::PointCloudGeneration, 0.6 * f); });
    if (!finished)
        return std::nullopt;
    return depth;
}

void fitHeight(Poses &poses, std::vector<std::optional<Depth>> &depth, double heightMetres)
{
    std::vector<ObjectTop::View> views;
    for (size_t i = 0; i < depth.size(); ++i)
        if (depth[i] && poses.cameraToObject[i])
            views.push_back({&depth[i]->map, depth[i]->intrinsics, *poses.cameraToObject[i]});
    // Only a turntable's still room stands along the axis above the object. Elsewhere the
    // strays were not the fault: dropping them made the service's model of a take 6 % large.
    ObjectTop::Settings settings;
    settings.dropSeenThrough = poses.staticFeaturesLeftOut.has_value();
    const std::optional<double> top = ObjectTop(std::move(views), settings).height();
    if (!top)
        return; // too little depth to say more than the points did
    // The support is at z = 0.
    const double measured = *top - poses.region.boundsMin().z();
    if (!(measured > 0))
        return;
    const double factor = heightMetres / measured;
    for (auto &pose : poses.cameraToObject)
        if (pose)
            pose->block<3, 1>(0, 3) *= factor;
    for (Eigen::Vector3d &p : poses.pointsInObject)
        p *= factor;
    poses.region.scaleBy(factor);
    for (auto &d : depth)
        if (d)
            for (float &z : d->map.metres)
                z = float(z * factor);
}

cv::Mat undistorted(const cv::Mat &image, const CameraIntrinsics &k, const Radial &distortion)
{
    if (distortion.none() || image.empty())
        return image;
    // The intrinsics are those of the image: scale them when it is another size.
    const double sx = double(image.cols) / k.width, sy = double(image.rows) / k.height;
    const cv::Matx33d matrix(k.fx * sx, 0, k.cx * sx, 0, k.fy * sy, k.cy * sy, 0, 0, 1);
    const cv::Vec4d coefficients(distortion.k1, distortion.k2, 0, 0);
    cv::Mat mapX, mapY, out;
    cv::initUndistortRectifyMap(matrix, coefficients, cv::noArray(), matrix, image.size(), CV_32FC1, mapX, mapY);
    cv::remap(image, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

} // namespace PhotoAlignment
