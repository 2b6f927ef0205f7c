#include "ReprojectionCost.h"
#include "StructureFromMotionModel.h"

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <algorithm>
#include <cmath>

using StructureFromMotionLimits::kLensViews;

namespace {

// How far tracking may be off (metres): where the first shot was taken (the frame was set
// just before), and what it adds between two shots, growing with the square root of the
// way between them, as a random walk does; never below the noise of one reading.
constexpr double kFirstPriorSigma = 0.002;
constexpr double kDriftPerRootMetre = 0.003;
constexpr double kStepSigma = 0.0005;

// What is expected of a lens where the views say little: the principal point near where it
// started, no distortion, and the file's focal length when it gave one (`sigmaF` 0: none).
struct LensPrior {
    double f0, cx0, cy0, sigmaF, sigmaC, sigmaK;

    template <typename T>
    bool operator()(const T *lens, T *residual) const
    {
        residual[0] = sigmaF > 0 ? (lens[0] - T(f0)) / T(sigmaF) : T(0);
        residual[1] = (lens[1] - T(cx0)) / T(sigmaC);
        residual[2] = (lens[2] - T(cy0)) / T(sigmaC);
        residual[3] = lens[3] / T(sigmaK);
        residual[4] = lens[4] / T(sigmaK);
        return true;
    }
};

// Where a camera (angle-axis rotation, then translation, world to camera) stands.
template <typename T>
void cameraCentre(const T *camera, T *centre)
{
    const T inverse[3] = {-camera[0], -camera[1], -camera[2]};
    const T minusT[3] = {-camera[3], -camera[4], -camera[5]};
    ceres::AngleAxisRotatePoint(inverse, minusT, centre);
}

// The prior's camera position, as a soft constraint.
struct PositionPrior {
    Eigen::Vector3d centre;
    double sigma;

    template <typename T>
    bool operator()(const T *camera, T *residual) const
    {
        T c[3];
        cameraCentre(camera, c);
        for (int k = 0; k < 3; ++k)
            residual[k] = (c[k] - T(centre[k])) / T(sigma);
        return true;
    }
};

// The way from one shot to the next as tracking measured it: drift gathers slowly, so
// tracking knows the steps far better than where the last shot stands in the frame.
struct StepPrior {
    Eigen::Vector3d step;
    double sigma;

    template <typename T>
    bool operator()(const T *from, const T *to, T *residual) const
    {
        T a[3], b[3];
        cameraCentre(from, a);
        cameraCentre(to, b);
        for (int k = 0; k < 3; ++k)
            residual[k] = (b[k] - a[k] - T(step[k])) / T(sigma);
        return true;
    }
};

class CancelCallback : public ceres::IterationCallback {
public:
    explicit CancelCallback(const std::function<bool()> &cancelled) : cancelled_(cancelled) {}
    ceres::CallbackReturnType operator()(const ceres::IterationSummary &) override
    {
        return cancelled_() ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
    }

private:
    const std::function<bool()> &cancelled_;
};

} // namespace

std::vector<bool> StructureFromMotion::Impl::pointsForEveryView(int pointsPerView) const
{
    std::vector<int> order;
    for (size_t p = 0; p < positions.size(); ++p)
        if (!removed[p])
            order.push_back(int(p));
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return observations[size_t(a)].size() > observations[size_t(b)].size(); });
    std::vector<int> kept(views.size(), 0);
    std::vector<bool> chosen(positions.size(), false);
    for (const int p : order) {
        const auto &obs = observations[size_t(p)];
        if (std::none_of(obs.begin(), obs.end(), [&](const auto &o) { return kept[size_t(o.first)] < pointsPerView; }))
            continue;
        chosen[size_t(p)] = true;
        for (const auto &o : obs)
            ++kept[size_t(o.first)];
    }
    return chosen;
}

// Gauss-Newton on each point's rays with the cameras held: a few steps take a point from
// where the cameras were to where they are.
void StructureFromMotion::Impl::fitPointsToCameras(const std::vector<bool> &which)
{
    for (size_t p = 0; p < positions.size(); ++p) {
        if (!which[p] || removed[p])
            continue;
        Eigen::Vector3d x = positions[p];
        for (int step = 0; step < 3; ++step) {
            Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
            Eigen::Vector3d gradient = Eigen::Vector3d::Zero();
            for (const auto &[view, f] : observations[p]) {
                const Camera &c = cameras[size_t(view)];
                const Eigen::Vector3d q = c.rotation * x + c.translation;
                if (q.z() <= 1e-9)
                    continue;
                const Eigen::Vector2d r = q.head<2>() / q.z() - normalised(view, f);
                Eigen::Matrix<double, 2, 3> byQ;
                byQ << 1 / q.z(), 0, -q.x() / (q.z() * q.z()), 0, 1 / q.z(), -q.y() / (q.z() * q.z());
                const Eigen::Matrix<double, 2, 3> j = byQ * c.rotation;
                normal += j.transpose() * j;
                gradient += j.transpose() * r;
            }
            const Eigen::Vector3d delta = normal.ldlt().solve(-gradient);
            if (!delta.allFinite())
                break;
            x += delta;
        }
        positions[p] = x;
    }
}

bool StructureFromMotion::Impl::adjust(bool withPriors, int iterations, const std::function<bool()> &cancelled,
                                       int pointsPerView)
{
    ceres::Problem problem;
    ceres::LossFunction *loss = new ceres::HuberLoss(1.0);
    int fixed = -1;
    const std::vector<bool> chosen = pointsPerView > 0 ? pointsForEveryView(pointsPerView) : std::vector<bool>(positions.size(), true);
    for (size_t p = 0; p < positions.size(); ++p) {
        if (removed[p] || !chosen[p])
            continue;
        for (const auto &[view, f] : observations[p]) {
            const cv::Point2f &pt = features[size_t(view)].points[size_t(f)];
            Lens &lens = lenses[size_t(lensOf[size_t(view)])];
            auto *cost = new ReprojectionCost(pt.x, pt.y, lens.aspect);
            problem.AddResidualBlock(cost, loss, parameters[size_t(view)].data(), positions[p].data(), lens.parameters.data());
            if (fixed < 0)
                fixed = view;
        }
    }
    if (fixed < 0)
        return false;
    if (withPriors) {
        // Tracking drifts the longer it runs, as a random walk: the shots come in capture
        // order, the first is held where tracking put it and each later one by its step
        // from the one before. Holding every shot to where tracking put it instead would
        // move the whole model by the drift averaged over the capture.
        int previous = -1;
        for (size_t v = 0; v < views.size(); ++v) {
            if (!views[v].priorCameraToWorld || !problem.HasParameterBlock(parameters[v].data()))
                continue;
            const Eigen::Vector3d centre = views[v].priorCameraToWorld->block<3, 1>(0, 3);
            if (previous < 0) {
                problem.AddResidualBlock(new ceres::AutoDiffCostFunction<PositionPrior, 3, 6>(
                                             new PositionPrior{centre, kFirstPriorSigma}),
                                         nullptr, parameters[v].data());
            } else {
                const Eigen::Vector3d step = centre - views[size_t(previous)].priorCameraToWorld->block<3, 1>(0, 3);
                const double sigma = std::max(kStepSigma, kDriftPerRootMetre * std::sqrt(step.norm()));
                problem.AddResidualBlock(new ceres::AutoDiffCostFunction<StepPrior, 3, 6, 6>(new StepPrior{step, sigma}),
                                         nullptr, parameters[size_t(previous)].data(), parameters[v].data());
            }
            previous = int(v);
        }
    } else {
        // The first view holds the frame and one coordinate of the second the scale: left
        // free, scale makes the problem singular.
        const int frame = frameView >= 0 && problem.HasParameterBlock(parameters[size_t(frameView)].data()) ? frameView : fixed;
        problem.SetParameterBlockConstant(parameters[size_t(frame)].data());
        if (scaleView >= 0 && scaleView != frame && problem.HasParameterBlock(parameters[size_t(scaleView)].data())) {
            const auto &p = parameters[size_t(scaleView)];
            const int largest = 3 + int(std::max_element(p.begin() + 3, p.end(), [](double a, double b) {
                                            return std::abs(a) < std::abs(b);
                                        }) - p.begin() - 3);
            problem.SetManifold(parameters[size_t(scaleView)].data(), new ceres::SubsetManifold(6, {largest}));
        }
    }
    // A lens is refined by the views of its camera: its focal length once four are placed,
    // its principal point and distortion once there are more.
    std::vector<int> placedViews(lenses.size(), 0);
    for (size_t v = 0; v < cameras.size(); ++v)
        placedViews[size_t(lensOf[v])] += cameras[v].registered ? 1 : 0;
    for (size_t l = 0; l < lenses.size(); ++l) {
        Lens &lens = lenses[l];
        double *block = lens.parameters.data();
        if (!problem.HasParameterBlock(block))
            continue;
        const bool focalFree = !lens.known && placedViews[l] >= 4;
        const bool shapeFree = !lens.known && placedViews[l] >= kLensViews;
        if (!focalFree && !shapeFree) {
            problem.SetParameterBlockConstant(block);
            continue;
        }
        if (!shapeFree)
            problem.SetManifold(block, new ceres::SubsetManifold(5, {1, 2, 3, 4}));
        const double f0 = lens.initial[0];
        problem.SetParameterLowerBound(block, 0, 0.3 * f0);
        problem.SetParameterUpperBound(block, 0, 3.0 * f0);
        const double side = std::max(lens.width, lens.height);
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<LensPrior, 5, 5>(new LensPrior{
                                     f0, lens.initial[1], lens.initial[2], lens.focalGiven ? 0.1 * f0 : 0.0, 0.05 * side, 0.1}),
                                 nullptr, block);
    }
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::SPARSE_SCHUR;
    options.max_num_iterations = iterations;
    // One thread: every observation also touches its lens, so the elimination's threads
    // queue for the lens's cells, and two ran slower than one.
    options.num_threads = 1;
    options.function_tolerance = 1e-6;
    CancelCallback callback(cancelled);
    options.callbacks.push_back(&callback);
    options.update_state_every_iteration = false;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    for (size_t v = 0; v < views.size(); ++v)
        if (cameras[v].registered)
            syncCamera(int(v));
    if (std::any_of(lenses.begin(), lenses.end(), [](const Lens &l) { return !l.known; }))
        refreshRays();
    if (pointsPerView > 0) {
        std::vector<bool> others(chosen.size());
        std::transform(chosen.begin(), chosen.end(), others.begin(), [](bool c) { return !c; });
        fitPointsToCameras(others);
    }
    return !cancelled();
}

// Drops observations the refined model does not explain, and points left with too few.
void StructureFromMotion::Impl::filterObservations()
{
    for (size_t p = 0; p < positions.size(); ++p) {
        if (removed[p])
            continue;
        auto &obs = observations[p];
        obs.erase(std::remove_if(obs.begin(), obs.end(),
                                 [&](const auto &o) {
                                     return reprojectionError(o.first, o.second, positions[p]) > pixelLimit(o.first);
                                 }),
                  obs.end());
        if (obs.size() < 2)
            removed[p] = true;
    }
}
