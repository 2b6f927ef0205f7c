#pragma once

#include "ShotCheckpoint.h"
#include "Usdz.h"

#include <QImage>
#include <QMatrix4x4>

#include <vector>

// The model as a viewer shows it: its texture unlit (the photos' light is in it),
// z-buffered, perspective-correct, seen by a pinhole camera; `cameraFromObject` takes the
// object frame (Z up) to the camera's (x right, y down, z forward) and may scale. Pixels
// it leaves empty are black and marked false in `covered`.
QImage renderModel(const Usdz::Model &model, const QMatrix4x4 &cameraFromObject, const CameraIntrinsics &k,
                   std::vector<bool> *covered);
