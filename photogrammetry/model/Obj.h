#pragma once

#include "Usdz.h"

#include <QString>

// The same textured mesh as Wavefront OBJ, which modelling tools read: `name.obj` with its
// material library `name.mtl` and texture `name.jpg` or `name.png` beside it.
namespace Obj {

// Writes the three files atomically each; false with `error` set, and none of them left.
bool write(const QString &objPath, const Usdz::Model &model, QString *error);

} // namespace Obj
