/*
 * Computes the pixel error of one observed point under a pinhole camera with two radial distortion
 * terms, along with its analytic derivatives. The point is rotated, shifted, divided by its depth,
 * distorted and scaled to pixels, and the observed position is then subtracted. The derivatives
 * follow the same chain backwards and reuse its intermediate values, so any change to the
 * projection needs a matching change in the Jacobians.
 */
#include "ReprojectionCost.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>

namespace {

// Matrix form of the cross product: skew(w) * v equals w x v.
Eigen::Matrix3d skew(const Eigen::Vector3d &w)
{
    Eigen::Matrix3d s;
    s << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
    return s;
}

} // namespace

bool ReprojectionCost::Evaluate(const double *const *parameters, double *residuals, double **jacobians) const
{
    const double *camera = parameters[0];
    const Eigen::Map<const Eigen::Vector3d> point(parameters[1]);
    const double *lens = parameters[2];
    const Eigen::Map<const Eigen::Vector3d> w(camera);

    // Rodrigues, and the left Jacobian of the rotation: a change dw of the angle-axis turns
    // R X by -[R X]x J dw. Near zero both take their series.
    const double theta2 = w.squaredNorm();
    const Eigen::Matrix3d W = skew(w);
    Eigen::Matrix3d R, J;
    // The test is on the squared angle, so the series takes over below 1e-6 rad, where the
    // divisions would tend to 0/0.
    if (theta2 > 1e-12) {
        const double theta = std::sqrt(theta2);
        const double s = std::sin(theta), c = std::cos(theta);
        R = Eigen::Matrix3d::Identity() + (s / theta) * W + ((1 - c) / theta2) * W * W;
        J = Eigen::Matrix3d::Identity() + ((1 - c) / theta2) * W + ((theta - s) / (theta2 * theta)) * W * W;
    } else {
        R = Eigen::Matrix3d::Identity() + W;
        J = Eigen::Matrix3d::Identity() + 0.5 * W;
    }
    const Eigen::Vector3d rotated = R * point;
    const Eigen::Vector3d p = rotated + Eigen::Vector3d(camera[3], camera[4], camera[5]);

    // A point at or behind the camera plane has no usable projection, so it adds neither error nor
    // gradient.
    if (p.z() <= 1e-9) {
        residuals[0] = residuals[1] = 0;
        if (jacobians) {
            const int sizes[3] = {6, 3, 5};
            for (int b = 0; b < 3; ++b)
                if (jacobians[b])
                    std::fill(jacobians[b], jacobians[b] + 2 * sizes[b], 0.0);
        }
        return true;
    }

    const double f = lens[0], k1 = lens[3], k2 = lens[4];
    const double x = p.x() / p.z(), y = p.y() / p.z();
    const double r2 = x * x + y * y;
    const double d = 1 + k1 * r2 + k2 * r2 * r2;
    residuals[0] = f * x * d + lens[1] - u_;
    residuals[1] = f * aspect_ * y * d + lens[2] - v_;
    if (!jacobians)
        return true;

    // Residual by the normalised point, then the normalised point by the camera point.
    const double dd = 2 * (k1 + 2 * k2 * r2); // d's derivative by x, over x
    Eigen::Matrix2d byXY;
    // With x = 0.5, y = 0, k1 = 0.1, k2 = 0: d = 1.025, dd = 0.2, and the first entry is 1.075 f.
    byXY << f * (d + x * x * dd), f * x * y * dd, f * aspect_ * x * y * dd, f * aspect_ * (d + y * y * dd);
    Eigen::Matrix<double, 2, 3> xyByP;
    xyByP << 1 / p.z(), 0, -x / p.z(), 0, 1 / p.z(), -y / p.z();
    const Eigen::Matrix<double, 2, 3> byP = byXY * xyByP;

    if (jacobians[0]) {
        Eigen::Map<Eigen::Matrix<double, 2, 6, Eigen::RowMajor>> byCamera(jacobians[0]);
        // Uses the point before translation, since the rotation does not turn the shift.
        byCamera.leftCols<3>() = -byP * skew(rotated) * J;
        byCamera.rightCols<3>() = byP;
    }
    if (jacobians[1]) {
        Eigen::Map<Eigen::Matrix<double, 2, 3, Eigen::RowMajor>> byPoint(jacobians[1]);
        byPoint = byP * R;
    }
    if (jacobians[2]) {
        Eigen::Map<Eigen::Matrix<double, 2, 5, Eigen::RowMajor>> byLens(jacobians[2]);
        // Columns follow the order of `lens`; the aspect ratio is held fixed, so it only scales
        // the second row.
        byLens << x * d, 1, 0, f * x * r2, f * x * r2 * r2, //
            aspect_ * y * d, 0, 1, f * aspect_ * y * r2, f * aspect_ * y * r2 * r2;
    }
    return true;
}
