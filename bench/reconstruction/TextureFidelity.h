#pragma once

#include "Usdz.h"

#include <QImage>
#include <QMatrix4x4>
#include <QString>

#include <vector>

class SimulatedWorld;

// How closely a textured model looks like the true object: the model is rendered from
// viewpoints no shot was taken from and compared with the simulator's noise-free render
// of the true object from the same viewpoints, over the object's pixels.
class TextureFidelity {
public:
    struct View {
        double psnr = 0; // dB, RGB over the object's pixels
        double ssim = 0; // luma, mean over windows centred on the object's pixels
        QImage model;    // the model's render, then the truth's, side by side
    };

    explicit TextureFidelity(const SimulatedWorld &world);

    // Cameras around the object between and beside the capture's passes, aimed at its centre.
    static std::vector<QMatrix4x4> heldOutViewpoints(const SimulatedWorld &world, int count);

    // `correction` moves the model in the object frame first (to take out its rigid offset).
    View compare(const Usdz::Model &model, const QMatrix4x4 &worldFromCamera, const QMatrix4x4 &correction = {}) const;

private:
    const SimulatedWorld &world_;
};
