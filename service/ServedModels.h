#pragma once

#include "Usdz.h"

#include <QString>
#include <QVector3D>

#include <optional>

// The model files a code's page serves, made from the code's USDZ with our own reader and
// writers: a USDZ for Quick Look and a binary glTF for WebXR and Android's viewer, both in
// metres, Y up, the origin at the centre of the model's base, so the model stands on the
// floor at its real size. Kept in a folder of their own beside the code's files and made
// again when the source or the wanted height changes.
namespace ServedModels {

struct Files {
    QString usdz;
    QString glb;
    QVector3D size; // metres: width (x), height (y), depth (z)
};

// The model moved to stand on its base, in metres with Y up, scaled to `heightMetres`
// when that is above zero. None, with `error`, for a model without a visible surface.
std::optional<Usdz::Model> standing(Usdz::Model model, double heightMetres, QString *error);

// The extent of a model's points (what `standing` returns: width, height, depth).
QVector3D extent(const Usdz::Model &model);

// Writes both files of `model` (already standing) into `folder` and reads the glb back
// to check it. False, with `error` and nothing left behind, on failure.
bool write(const Usdz::Model &model, const QString &folder, const QString &stamp, QString *error);

// The files of `sourceUsdz` at `heightMetres` (0: as captured) in `folder`, made when they
// are missing or were made from another source or height.
std::optional<Files> ensure(const QString &sourceUsdz, const QString &folder, double heightMetres, QString *error);

} // namespace ServedModels
