#pragma once

#include "PhotogrammetrySession.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The reconstruction pipeline, run on a worker thread by ReconstructionSession:
// shots and checkpoint data in, a textured USDZ out.
//
// Each capture is taken as what its shots carry: pose and depth from the capture (the
// path below); pose without depth, where stereo gives the depth; or the photos alone
// (HEIC, JPEG or PNG), where structure from motion gives the poses as well
// (PhotoAlignment). Shots that cannot be used are dropped with a log line.
//
// `prepare` reads and checks the capture (preProcessing), places every shot in the
// object frame, corrects its tracking drift and fuses its masked depth into a TSDF volume
// (imageAlignment), extracts the fused surface (pointCloudGeneration) and keeps the
// object's part of it (meshGeneration). Each `writeModel` then reduces that surface to the detail's triangle
// budget (optimization), bakes a texture atlas from the shots and writes the package, with
// the same model as binary glTF (.glb) beside it (textureMapping).
class ReconstructionEngine {
public:
    // Called with the stage under way and the fraction of it done (0..1).
    using Progress = std::function<void(Photogrammetry::ProcessingStage stage, double fraction)>;
    using Cancelled = std::function<bool()>;

    struct Options {
        // Photos alone carry no scale: the object is made this tall (20 cm when not given).
        std::optional<double> objectHeightMetres;
        // Where the cameras solved from the photos are written (CameraExport), when set.
        QString camerasFolder;
        // Where the object's masks are written, a PNG per photo (MaskFiles), when set.
        QString masksFolder;
        // The user's own masks, honoured where a photo has one, when set.
        QString userMasksFolder;
        // One line per notable event: a dropped shot, the kind of input, the scale used.
        std::function<void(const QString &line)> log;
    };

    struct Statistics {
        int shotCount = 0;
        int skippedImages = 0;  // photos without checkpoint data
        int droppedShots = 0;   // unreadable, too blurry or never placed
        double meanReprojectionError = 0; // pixels, where poses came from the photos
        int unplacedShots = 0;  // shots of a pass whose tracking frame could not be aligned
        double voxelSize = 0;   // metres
        int registeredShots = 0; // shots whose tracked pose was corrected by registration
        double largestPoseCorrection = 0; // metres
        double supportAboveFrame = 0; // metres the support stands above the capture frame's z = 0
        double depthScale = 1;  // the sensor's depth over the true distance, where it was corrected
        int fusedTriangles = 0; // before reduction
        int triangles = 0;      // in the last model written
        int textureSize = 0;    // atlas side in pixels
        int maskedShots = 0;    // shots with a mask of the object
        int userMasks = 0;      // of those, masks the user gave
        int closedHoles = 0;    // holes in the fused surface closed by a patch
        int openHoles = 0;      // holes left open: the views saw through them
        int boundaryEdges = 0;  // open edges of the last model written
    };

    ReconstructionEngine(const QString &imagesFolder, const QString &checkpointFolder, Progress progress,
                         Cancelled cancelled, Options options = {});
    ~ReconstructionEngine();

    // False with `error` set for bad input or nothing to reconstruct; false with an
    // empty error when cancelled.
    bool prepare(QString *error);
    bool writeModel(const QString &path, Photogrammetry::Detail detail, QString *error);

    const Statistics &statistics() const;

    static int triangleBudget(Photogrammetry::Detail detail);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
