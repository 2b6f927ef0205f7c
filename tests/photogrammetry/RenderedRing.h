#pragma once

#include "SceneRenderer.h"

#include <QImage>
#include <QMatrix4x4>
#include <QString>

#include <vector>

// Photos of the simulated mug on its table from known poses: a ring around it at two
// heights, rendered without sensor faults, so a reconstruction from the photos alone can
// be held against the truth.
struct RenderedRing {
    int views = 24;
    double distance = 0.45; // metres from the object's centre
    QSize size{480, 360};

    struct View {
        QImage colour;
        QMatrix4x4 cameraToObject; // true pose, in the object frame (Z up, support at z = 0)
    };

    std::vector<View> render() const;
    // Writes the photos as PNG files "view_NN.png"; false on failure.
    static bool writePhotos(const std::vector<View> &views, const QString &folder);

    // The photos-only path does not yet cut the object out of a cluttered room, so these
    // rings hold the object on a bare table; the benchmarks measure the room.
    Scene scene{SceneSettings{SceneObject::mug, false, false}};
    CameraIntrinsics intrinsics() const { return SceneRenderer::intrinsics(size); }
};
