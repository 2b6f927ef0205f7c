#pragma once

#include <ceres/sized_cost_function.h>

// Where a point lands in a photo, against where its feature was found, with the
// derivatives written out: bundle adjustment evaluates this for every observation in every
// iteration, and automatic differentiation spends most of an adjustment there.
//
// Parameters: the camera (angle-axis rotation, then translation, world to camera), the
// point, and the lens (focal length in x, principal point, radial k1 and k2); `aspect` is
// fy / fx. A point behind the camera gives no residual and no gradient.
class ReprojectionCost final : public ceres::SizedCostFunction<2, 6, 3, 5> {
public:
    ReprojectionCost(double u, double v, double aspect) : u_(u), v_(v), aspect_(aspect) {}

    bool Evaluate(const double *const *parameters, double *residuals, double **jacobians) const override;

private:
    double u_, v_, aspect_;
};
