#pragma once

// What the photogrammetry benchmark's data sets share: options, reference cameras and
// their errors, COLMAP's command line, and the run of one real set.
#include "HeldOutViews.h"

#include <QString>
#include <QStringList>
#include <QVector3D>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QImage;

struct BenchOptions {
    QString folder;       // captures, models and renders
    bool colmap = true;   // COLMAP's sparse model beside ours
    bool heldOut = true;  // the measure on views the engine never saw
    bool heldOutOnly = false; // the real sets measured on held-out views alone
    int threads = 1;      // ours and COLMAP's, the same
    int seeds = 3;        // simulated captures per row
    QString memoryPhotos; // the memory row's photos instead of the 200 rendered ones
};

// --- models ---------------------------------------------------------------------------------

struct Mesh {
    std::vector<QVector3D> points; // the capture's frame, Z up
    std::vector<std::array<int, 3>> triangles;
    int openEdges = 0; // edges of one triangle, the points split at texture seams joined
};
std::optional<Mesh> readModel(const QString &path);

// --- reference cameras --------------------------------------------------------------------

struct PoseErrors {
    int registered = 0;
    double meanRotation = 0, maxRotation = 0; // degrees
    double meanPosition = 0, maxPosition = 0; // share of the ring's radius
};

// Errors of `solved` (by image name) against the calibration, after a similarity alignment
// of the centres (given in `solvedToTruth` when asked for).
PoseErrors compare(const std::map<QString, Pose> &solved, const std::vector<Calibration> &truth,
                   Eigen::Matrix4d *solvedToTruth = nullptr);
void printErrors(const char *who, const PoseErrors &e, int total, double reprojection, double wall, double cpu);

// The Middlebury calibration file: "name k11..k33 r11..r33 t1 t2 t3" per line.
std::vector<Calibration> readCalibration(const QString &path);

// A JPEG with the Exif focal length in 35 mm terms, as a camera writes it.
bool writeJpegWithFocal(const QImage &image, int focal35mm, const QString &path);
// An upright photo written as a phone does: stored turned a quarter to the left with Exif
// orientation 6, and its 35 mm equivalent focal length.
bool writePhonePhoto(const QImage &upright, double focal35mm, const QString &path);

struct Lens {
    QString model;
    double f = 0, cx = 0, cy = 0, k1 = 0, k2 = 0;
    int width = 0;
};
// Poses (by image base name) and the first camera of a COLMAP text model in `folder`.
bool readTextModel(const QString &folder, std::map<QString, Pose> *poses, Lens *lens);

// --- COLMAP's command line ----------------------------------------------------------------

struct ColmapRun {
    double wallSeconds = 0, cpuSeconds = 0; // CPU: of the child processes
    double reprojection = 0;
    std::map<QString, Pose> poses;
    Lens lens;
};
// Features, every pair, the incremental mapper, with the focal length ours reads from the
// files as the prior; `threads` for every step.
std::optional<ColmapRun> colmapWithFocal(const QString &images, const QString &work, double focal, int threads);
// Without intrinsics (one camera, its own guess), features at `maxSide`: the sparse model
// only; `sequential` for video frames.
std::optional<ColmapRun> colmapSparse(const QString &images, const QString &work, int maxSide, bool sequential, int threads);

// --- one real set -------------------------------------------------------------------------

struct RealSet {
    const char *name;
    QString images;                  // the photos as the engine reads them
    std::vector<Calibration> truth;  // the reference cameras, by photo base name
    double referenceK1 = 0;          // for the lens found; 0: none to compare
    bool sequential = false;         // video frames: COLMAP matches in sequence
    // The object's region in a held-out photo as the data gives it (the photo as stored,
    // before undistortion); an empty result: the whole frame.
    std::function<cv::Mat(const Calibration &, const cv::Mat &photo)> region;
    QString regionSource;            // how the region was made, printed
    QString heldOutGoal;             // printed beside the held-out figures
};

// Our whole engine on every photo (cameras against the reference, times) beside COLMAP's
// sparse model at the same thread count; then the engine on all but the held-out photos
// and the model measured from those.
void benchmarkRealSet(const RealSet &set, const BenchOptions &options);
// The held-out part alone.
void measureHeldOut(const RealSet &set, const BenchOptions &options);

// --- the data sets --------------------------------------------------------------------------

bool benchmarkMug(const BenchOptions &options);
bool benchmarkTemple(const BenchOptions &options);
bool benchmarkHerzJesu(const BenchOptions &options);
bool benchmarkFox(const BenchOptions &options);
bool benchmarkBuddha(const BenchOptions &options);
bool benchmarkManyPhonePhotos(const BenchOptions &options);
bool benchmarkPhoneSize(const BenchOptions &options);
bool benchmarkCostGrowth(const BenchOptions &options);
bool benchmarkMemory(const BenchOptions &options);

QString sharedData(const char *set);
// A committed region mask, NAME.png in `folder`; says so on stderr when it is missing (the
// view is then measured over its whole frame).
cv::Mat readMask(const QString &folder, const QString &name);
