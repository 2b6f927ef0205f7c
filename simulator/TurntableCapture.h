#pragma once

#include "Scene.h"
#include "SceneRenderer.h"

#include <QMatrix4x4>
#include <QSize>
#include <QString>

#include <vector>

// Photos of an object turned on a turntable before a camera on a tripod: the object and
// its printed plate turn between shots, the table, the things on it and the room stay
// still in every photo. One turn per camera height. Written as a phone hands over
// photos: JPEG with the focal length in the Exif, nothing else.
struct TurntableCapture {
    int shotsPerTurn = 36;
    std::vector<double> elevationDegrees{18, 38}; // the tripod's heights, one turn each
    double distance = 0.50;                        // metres from the object's centre
    QSize size{640, 480};
    bool colourFaults = true;                      // the camera's noise; no motion blur on a tripod
    Scene scene{SceneSettings{SceneObject::mug, true, true, true}};

    struct Shot {
        QString file;              // the photo's file name
        QMatrix4x4 cameraToObject; // true pose relative to the turning object (Z up, its support at z = 0)
        QMatrix4x4 worldFromCamera;
    };

    // The shots' names and true poses, in the order they are taken.
    std::vector<Shot> shots() const;
    // Renders and writes every photo into `folder`; false with `error` set on failure.
    bool write(const QString &folder, QString *error) const;
};
