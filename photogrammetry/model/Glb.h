#pragma once

#include "Usdz.h"

#include <QString>

// The same textured mesh as a binary glTF (.glb), what Android viewers and the web read:
// one mesh with positions, normals and texture coordinates, a metallic-roughness material
// with the texture as its base colour, double-sided where the model is.
namespace Glb {

// Writes atomically (nothing at `path` on failure); false with `error` set.
bool write(const QString &path, const Usdz::Model &model, QString *error);

} // namespace Glb
