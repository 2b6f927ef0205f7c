#pragma once

#include <QSize>
#include <QString>

#include <memory>
#include <optional>

class SimulatedWorld;

// A take as the video mode records it, without the app: the simulated phone walks
// around the object on its autopilot while its camera records in portrait, on a
// manual clock (a minute of take in seconds of rendering). For tests and benchmarks
// of what is done with takes.
struct SimulatedTake {
    double seconds = 60;
    double degreesPerSecond = 360.0 / 54.0; // once around in under a minute, as a user walks
    QSize frameSize{640, 480};
    int framesPerSecond = 30;

    // Writes the take to `path`; the error when it cannot.
    std::optional<QString> record(const QString &path, std::shared_ptr<SimulatedWorld> world) const;
};
