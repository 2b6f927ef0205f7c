#pragma once

// What the benchmark programs share: distances to a surface, the simulated capture of the
// standard object, and a reconstruction timed stage by stage.
#include "PhotogrammetrySession.h"
#include "Scene.h"
#include "ShotCheckpoint.h"

#include <QByteArray>
#include <QMatrix4x4>
#include <QString>
#include <QStringList>
#include <QVector3D>

#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ObjectCapture {
class Session;
}
class ManualScheduler;
class SimulatedWorld;

QVector3D closestOnTriangle(const QVector3D &p, const QVector3D &a, const QVector3D &b, const QVector3D &c);

// Distance from a point to a triangle mesh, through a uniform grid of triangles.
class MeshDistance {
public:
    MeshDistance(std::vector<QVector3D> points, std::vector<std::array<int, 3>> triangles);
    // Searches rings of cells until the nearest triangle found is nearer than the ring;
    // past 5 cm, every triangle. Distances above `limit` come back as `limit`.
    double distance(const QVector3D &p, double limit = std::numeric_limits<double>::infinity()) const;

private:
    static constexpr double kCell = 0.005;
    static int cell(double v) { return int(std::floor(v / kCell)); }
    static qint64 key(int x, int y, int z)
    {
        return (qint64(x + 100000) << 40) | (qint64(y + 100000) << 20) | qint64(z + 100000);
    }
    std::vector<QVector3D> points_;
    std::vector<std::array<int, 3>> triangles_;
    std::unordered_map<qint64, std::vector<int>> cells_;
};

std::vector<QVector3D> sampleSurface(const std::vector<QVector3D> &points, const std::vector<std::array<int, 3>> &triangles,
                                     int count);

// Which true surface samples some shot's depth sensor measured: facing the camera, inside
// the object's mask and where the measured depth agrees. What no shot saw (the inside
// below the rim's shadow, the base standing on the table) no reconstruction can recover.
// `objectFromFrame` is the simulator's truth for each tracking frame of the capture.
std::vector<bool> observedByShots(const std::vector<SurfaceSample> &samples, const QString &snapshots,
                                  const std::vector<QMatrix4x4> &objectFromFrame = {QMatrix4x4()});

// Which true surface samples some view saw: facing the camera, inside the picture and not
// hidden by anything in the scene (by geometry: a noise-free depth render of each view).
// What no view saw (the inside below the rim's shadow, the base on the table) no
// reconstruction can recover. `worldFromCameras` place the views with the object as `scene` has it.
std::vector<bool> seenFromViewpoints(const std::vector<SurfaceSample> &samples, const Scene &scene,
                                     const std::vector<QMatrix4x4> &worldFromCameras, const CameraIntrinsics &k);

// The same for the shots of a capture: each placed by the truth of its tracking frame,
// with the object as it lay for that frame (one flip before each new frame).
std::vector<bool> seenByShots(const std::vector<SurfaceSample> &samples, const QString &snapshots, Scene scene,
                              const std::vector<QMatrix4x4> &objectFromFrame);

// The truth of a capture's tracking frames (object from frame), kept in a file beside the
// capture so a reused capture is measured as when it was made. Reading a missing file
// gives one frame, the identity.
void writeFrameTruth(const QString &path, const std::vector<QMatrix4x4> &objectFromFrame);
std::vector<QMatrix4x4> readFrameTruth(const QString &path);

// Distances in metres, summarised; nothing is capped.
struct Summary {
    double mean = 0, p95 = 0, within2mm = 0, within3mm = 0;
    double beyond1cm = 0; // share farther than 1 cm (of a model's area: its floaters)
};
Summary summarise(std::vector<double> d);

// The argument after `name` on the command line, or `fallback` when there is none.
QString argumentAfter(const QStringList &arguments, const QString &name, const QString &fallback = {});

// CPU seconds of the whole process: on a shared machine wall time says little alone.
double cpuSeconds();

// Autopilot passes around the object, then finish; the number of shots, or -1. With three
// passes the second follows a flip, as the app's review sheet offers: the session finds the
// object again and puts that pass in a tracking frame of its own.
int captureStandardObject(ManualScheduler &scheduler, ObjectCapture::Session &capture, const QString &images,
                          const QString &snapshots, int passes);

// The standard simulated take of `world` (a minute around the object), recorded at `path`
// unless a take is there already: its bytes, or nothing once stderr says why.
std::optional<QByteArray> standardTake(const QString &path, const std::shared_ptr<SimulatedWorld> &world);

// A reconstruction timed from the stage outputs as they arrive.
struct TimedReconstruction {
    struct Stage {
        Photogrammetry::ProcessingStage stage;
        double wallSeconds = 0, cpuSeconds = 0;
        double peakMegabytes = 0; // resident, during the stage
    };
    bool completed = false;
    QString failure;
    std::vector<Stage> stages;
    double wallSeconds = 0, cpuSeconds = 0, peakMegabytes = 0;

    // Prints the stages and the total, with `goal` after the total.
    void print(const char *goal) const;
};
TimedReconstruction reconstructTimed(const QString &images, const Photogrammetry::Configuration &configuration,
                                     const QString &model, Photogrammetry::Detail detail);
