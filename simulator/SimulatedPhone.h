#pragma once

#include <QMatrix4x4>
#include <QVector3D>

#include <array>
#include <optional>
#include <random>

// Where the phone is and where it looks. World frame: +Z up, table top at z = 0.
struct PhonePose {
    QVector3D position;
    double yawDegrees = 0;   // direction the camera looks, about +Z, 0 = +X
    double pitchDegrees = 0; // up is positive

    QVector3D forward() const;
    // Camera axes: +X right, +Y down, +Z forward.
    QMatrix4x4 worldFromCamera() const;
    // Camera at `position` looking at `target`.
    static PhonePose lookingAt(const QVector3D &position, const QVector3D &target);
};

// How a user walks around the object. A careful user circles at a steady pace at a
// pass's height and distance, aiming at the object; the mistake settings make them walk
// too close, too far, too fast, aim away, or shake the phone.
struct AutopilotSettings {
    enum class Mistake { none, tooClose, tooFar, tooFast, aimingAway, erratic };

    double distanceMetres = 0.5;          // horizontal distance from the object's centre
    double degreesPerSecond = 15.0;       // walking pace around the object
    // Camera elevation above the object's centre, as the review sheet advises: the first
    // pass at a fixed height, the next lower, the third higher (a pass past the list uses
    // the last). Passes after a flip take their own list, by flip.
    std::vector<double> passElevationDegrees{20.0, 5.0, 45.0};
    std::vector<double> flippedPassElevationDegrees{10.0, 30.0};
    Mistake mistake = Mistake::none;
    bool clockwise = false;
    // A hand is never steady: the aim wanders by a few degrees and centimetres.
    bool aimJitter = true;

    static std::optional<Mistake> mistakeFromName(const QString &name);
};

// The phone's movement over time. Moved either by the autopilot or by manual moves
// (step, turn, raise...), which take effect at once; `advance` moves simulated time,
// updates speed and the tracking drift. Speed is what the last advance measured, so
// a big manual jump reads as a fast move, as it would on a real phone.
class SimulatedPhone {
public:
    explicit SimulatedPhone(quint32 seed = 1);

    PhonePose pose() const { return pose_; }
    void setPose(const PhonePose &pose) { pose_ = pose; }
    double heading() const; // degrees in [0, 360), compass-like (yaw)
    double speed() const { return speed_; }               // metres per second
    double angularSpeed() const { return angularSpeed_; } // degrees per second

    // The pose the phone's tracking reports: the true pose plus a slowly growing drift (in
    // position, heading and, less, tilt) and a jitter drawn anew at every advance.
    QMatrix4x4 trackedWorldFromCamera() const { return tracked(jitterEnabled_); }
    // The same without this frame's jitter: where the tracking's world lies, which the
    // jitter of one frame does not move. The truth of a tracking frame is taken from it.
    QMatrix4x4 driftedWorldFromCamera() const { return tracked(false); }
    void setDriftEnabled(bool enabled) { driftEnabled_ = enabled; }
    bool isDriftEnabled() const { return driftEnabled_; }
    void setJitterEnabled(bool enabled) { jitterEnabled_ = enabled; }

    // Manual moves, relative to where the phone looks.
    void step(double forwardMetres, double rightMetres = 0);
    void turn(double degrees); // positive turns left
    void tilt(double degrees); // positive looks up
    void raise(double metres); // negative lowers
    // Walks round `centre` (positive: counter-clockwise seen from above), turning with the
    // walk so the view stays on what it was on.
    void walkAround(const QVector3D &centre, double degrees);

    // Autopilot around `target` (the object's centre); none = manual control.
    void setAutopilot(std::optional<AutopilotSettings> settings);
    const std::optional<AutopilotSettings> &autopilot() const { return autopilot_; }
    AutopilotSettings *autopilotSettings() { return autopilot_ ? &*autopilot_ : nullptr; }
    void setTarget(const QVector3D &target) { target_ = target; }
    QVector3D target() const { return target_; }
    // The autopilot moves to the height of this pass and goes on circling; `flips` counts
    // the flips before it (0 for passes with the object as it first stood).
    void beginPass(int pass, int flips = 0);
    int pass() const { return pass_; }
    double passElevationDegrees() const;

    // A hand over the lens: the camera sees nothing and tracking is lost until uncovered.
    void setCovered(bool covered) { covered_ = covered; }
    bool isCovered() const { return covered_; }
    // A hard shake, felt in the next advance as a very fast turn.
    void shake();
    // Puts the phone on the autopilot's circle now, at its current angle.
    void placeOnCircle();

    void advance(double seconds);

private:
    PhonePose autopilotPose(double seconds);
    QMatrix4x4 tracked(bool withJitter) const;

    PhonePose pose_;
    PhonePose lastPose_;
    double speed_ = 0;
    double angularSpeed_ = 0;
    std::optional<AutopilotSettings> autopilot_;
    QVector3D target_{0, 0, 0.1f};
    double angleDegrees_ = 180.0; // position on the circle (azimuth from the target)
    double elevation_ = 20.0;     // where the autopilot is, easing towards the pass's elevation
    QVector3D aim_{0, 0, 0.1f};   // where it aims, easing towards the target
    double elapsed_ = 0;
    std::array<double, 5> jitterPhases_{};
    int pass_ = 0;
    int flips_ = 0;
    bool covered_ = false;
    double pendingShakeDegrees_ = 0;
    bool driftEnabled_ = true;
    QVector3D driftPosition_;
    double driftYawDegrees_ = 0;
    double driftTiltDegrees_[2] = {0, 0}; // about the world's X and Y
    bool jitterEnabled_ = true;
    QVector3D jitterPosition_;
    QVector3D jitterDegrees_; // about the world's X, Y and Z
    std::mt19937 random_;
    std::mt19937 jitter_; // its own stream: turning jitter off leaves the drift's draws alone
};
