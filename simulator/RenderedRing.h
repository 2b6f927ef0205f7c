#pragma once

#include "SceneRenderer.h"

#include <QImage>
#include <QMatrix4x4>
#include <QPointF>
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
    // View `index` of the ring alone, for rings too large to hold in memory at once.
    View render(const SceneRenderer &renderer, int index) const;
    // A camera at `distance` from `target` in the given direction, looking at it with the
    // world's Z up: its columns are the camera's right, down and forward, then its eye.
    static QMatrix4x4 lookingAt(const QVector3D &target, double distance, double azimuth, double elevation);
    // Writes the photos as PNG files "view_NN.png"; false on failure.
    static bool writePhotos(const std::vector<View> &views, const QString &folder);
    QImage throughLens(const SceneRenderer &renderer, const QMatrix4x4 &worldFromCamera, const RenderSettings &settings) const;

    // A real lens: the principal point off the centre by this many pixels, and radial
    // distortion of normalised coordinates, x (1 + k1 r^2 + k2 r^4).
    QPointF principalOffset;
    double k1 = 0, k2 = 0;

    // The object on a bare table: what the rings measure is poses and lenses; the
    // reconstruction benchmark measures the room.
    Scene scene{SceneSettings{SceneObject::mug, false, false}};
    CameraIntrinsics intrinsics() const
    {
        CameraIntrinsics k = SceneRenderer::intrinsics(size);
        k.cx += principalOffset.x();
        k.cy += principalOffset.y();
        return k;
    }
};
