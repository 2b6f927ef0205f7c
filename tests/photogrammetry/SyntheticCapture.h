#pragma once

#include <QString>
#include <QVector3D>

// A small capture with known geometry, written the way the capture session writes one:
// a sphere on a table, ray-cast from a ring of poses into HEIC shots, depth maps and
// object masks. The sphere is red where x > 0 and blue elsewhere, so a texture that comes
// from the wrong shot or the wrong place shows.
struct SyntheticCapture {
    static constexpr double kRadius = 0.05; // metres; centre at (0, 0, kRadius)
    static constexpr double kWallY = 0.4 * kRadius; // the wall's plane, when there is one

    int shots = 24;
    double distance = 0.25;
    // Tracking drift: shot i's recorded position is off by i times this (metres).
    QVector3D driftPerShot;
    // Drift the tracking had gathered by the first shot, added to every recorded position.
    QVector3D driftBeforeFirstShot;
    // The higher shots (every second one) recorded as taken after a flip, under another
    // light: their colours are tinted green.
    bool higherShotsFlipped = false;
    // The sphere set into a wall (the plane y = kWallY) as a basin is: the cameras face the
    // wall from one side, and each mask is a phone's box around the sphere, wall and all.
    bool onWall = false;

    // Writes `images` and `checkpoint`; false with `error` set on failure.
    bool write(const QString &images, const QString &checkpoint, QString *error) const;
};
