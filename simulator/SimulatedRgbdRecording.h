#pragma once

#include "SceneRenderer.h"

#include <QSize>
#include <QString>

// A depth camera's recording of the simulated world, written in the Open3D / Redwood
// layout (image/*.jpg, depth/*.png in millimetres, trajectory.log, camera_intrinsic.json):
// a hand-held walk circling the object, for what reads such recordings.
struct SimulatedRgbdRecording {
    int frames = 300;
    int turns = 1;             // times the walk goes around the object
    double distance = 0.5;     // metres from the object's centre
    QSize size{640, 480};
    RenderSettings faults;     // the sensor's, as a phone's

    // False with `error` set when a file cannot be written.
    bool write(const Scene &scene, const QString &folder, QString *error) const;
};
