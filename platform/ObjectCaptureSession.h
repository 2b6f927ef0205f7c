#pragma once

#include "AsyncStream.h"
#include "ShotCheckpoint.h"

#include <QImage>
#include <QList>
#include <QMatrix4x4>
#include <QObject>
#include <QPointF>
#include <QSet>
#include <QString>
#include <QVector3D>

#include <array>
#include <memory>
#include <optional>

// The platform's guided object-capture session, as the application uses it. On phones
// this is the platform's own session; on Linux the simulated phone implements it.
namespace ObjectCapture {

// Only these values are acted on; the session may report others.
enum class Feedback {
    objectTooClose,
    objectTooFar,
    movingTooFast,
    environmentLowLight,
    environmentTooDark,
    outOfFieldOfView,
    overCapturing,
    objectNotFlippable,
    other
};

struct Error {
    enum class Code { cancelled, invalidImagesDirectory, invalidCheckpointDirectory, sessionFailed };
    Code code = Code::sessionFailed;
    QString message;
    bool isCancelled() const { return code == Code::cancelled; }
    QString text() const; // the error's text form, as logged and shown
};

struct CaptureState {
    enum class Kind { initializing, ready, detecting, capturing, finishing, completed, failed };
    Kind kind = Kind::initializing;
    Error error; // meaningful when kind == failed

    QString text() const; // "initializing", ..., "failed(<error>)"
    bool operator==(const CaptureState &other) const
    {
        return kind == other.kind && (kind != Kind::failed || error.code == other.error.code);
    }
};

enum class CameraTracking { normal, limited, notAvailable };

struct Configuration {
    QString checkpointDirectory;
    bool isOverCaptureEnabled = false;
};

struct CloudPoint {
    QVector3D position; // metres, object frame
    QRgb color;
};

using FeedbackSet = QSet<Feedback>;

// The box around the object, in the object's frame (metres, +Z up): what the session
// takes to be the object. Empty until detection has found the object.
struct BoundingBox {
    QVector3D centre;
    QVector3D halfExtent;

    bool isEmpty() const { return halfExtent.x() <= 0 || halfExtent.y() <= 0 || halfExtent.z() <= 0; }
    bool contains(const QVector3D &p) const;
    // The four bottom corners, then the four top corners above them.
    std::array<QVector3D, 8> corners() const;
    bool operator==(const BoundingBox &other) const
    {
        return centre == other.centre && halfExtent == other.halfExtent;
    }
};

// Where the current camera feed frame was seen from, so guidance can be drawn into it.
struct FeedGeometry {
    CameraIntrinsics intrinsics; // of the feed frame; width 0 when there is none
    QMatrix4x4 cameraFromObject;

    bool isValid() const { return intrinsics.width > 0 && intrinsics.height > 0; }
    // The feed pixel where an object-frame point appears; none behind the camera.
    std::optional<QPointF> project(const QVector3D &objectPoint) const;
    // The object-frame point at height `z` seen at a feed pixel; none when the ray misses that plane.
    std::optional<QVector3D> pointAtHeight(const QPointF &pixel, float z) const;
};

class Session : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void start(const QString &imagesDirectory, const Configuration &configuration) = 0;

    virtual CaptureState state() const = 0;
    // Every state change from now on, in order; one stream per reader.
    virtual AsyncStream<CaptureState> stateUpdates() = 0;
    virtual FeedbackSet feedback() const = 0;
    // Each element is the complete current set; one stream per reader.
    virtual AsyncStream<FeedbackSet> feedbackUpdates() = 0;

    virtual bool startDetecting() = 0;
    virtual void startCapturing() = 0;
    virtual bool canRequestImageCapture() const = 0;
    virtual void requestImageCapture() = 0;
    virtual int numberOfShotsTaken() const = 0;
    // The most shots one scan is meant to hold (the image counter's maximum).
    virtual int maximumNumberOfShots() const = 0;
    virtual bool userCompletedScanPass() const = 0;
    virtual void beginNewScanPass() = 0;
    virtual void beginNewScanPassAfterFlip() = 0;
    virtual void finish() = 0;
    virtual void cancel() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual bool isPaused() const = 0;
    virtual CameraTracking cameraTracking() const = 0;

    // What the session's own views draw: the camera feed, and the points captured so far.
    virtual QImage cameraFeedFrame() const = 0;
    virtual FeedGeometry cameraFeedGeometry() const = 0;
    virtual QList<CloudPoint> capturedPoints() const = 0;

    // The box detection put around the object; while detecting the user may resize it,
    // which changes what the session captures as the object. Ignored in other states.
    virtual BoundingBox boundingBox() const = 0;
    virtual void setBoundingBox(const BoundingBox &box) = 0;

signals:
    void stateChanged();
    void feedbackChanged();
    void numberOfShotsTakenChanged();
    void canRequestImageCaptureChanged();
    void userCompletedScanPassChanged();
    void isPausedChanged();
    void cameraTrackingChanged();
    void cameraFeedFrameChanged();
    void boundingBoxChanged();
};

// Makes sessions, and says whether this device can run guided capture at all.
class SessionFactory {
public:
    virtual ~SessionFactory() = default;
    virtual bool isSupported() const = 0;
    virtual std::unique_ptr<Session> create() = 0;
};

} // namespace ObjectCapture
