/*
 * Moves a virtual phone through the world, by hand controls or by an autopilot circling a target,
 * and derives its speeds and tracking errors from the movement. The controls only edit the current
 * pose; advance() is the clock that lets the autopilot replace it, compares it with the pose of
 * the previous step and grows the drift. tracked() lays drift and jitter over a copy, so the
 * errors never feed back into the movement.
 */
#include "SimulatedPhone.h"

#include <QQuaternion>
#include <QString>

#include <algorithm>
#include <cmath>

namespace {

// Radians per degree: multiply to get radians, divide to get degrees.
constexpr double degrees = M_PI / 180.0;

double wrapDegrees(double a)
{
    // fmod keeps the sign of its input: -370 becomes -10, then 350.
    a = std::fmod(a, 360.0);
    return a < 0 ? a + 360.0 : a;
}

double angleBetween(double a, double b)
{
    // Takes the short way round: 350 and 10 differ by 340, which gives 20.
    const double d = std::fmod(std::abs(a - b), 360.0);
    return d > 180 ? 360 - d : d;
}

} // namespace

QVector3D PhonePose::forward() const
{
    // Yaw 0 looks along +x and grows counter-clockwise seen from above; positive pitch looks up,
    // towards +z.
    const double yaw = yawDegrees * degrees, pitch = pitchDegrees * degrees;
    return QVector3D(float(std::cos(pitch) * std::cos(yaw)), float(std::cos(pitch) * std::sin(yaw)), float(std::sin(pitch)));
}

QMatrix4x4 PhonePose::worldFromCamera() const
{
    const QVector3D f = forward();
    const double yaw = yawDegrees * degrees;
    // Right depends on yaw alone, so the camera never rolls and the axis keeps unit length at
    // steep pitch. The columns are right, down, forward: at yaw 0 and pitch 0 right is -y and down
    // is -z.
    const QVector3D right(float(std::sin(yaw)), float(-std::cos(yaw)), 0);
    const QVector3D down = QVector3D::crossProduct(f, right);
    QMatrix4x4 m;
    m.setColumn(0, QVector4D(right, 0));
    m.setColumn(1, QVector4D(down, 0));
    m.setColumn(2, QVector4D(f, 0));
    m.setColumn(3, QVector4D(position, 1));
    return m;
}

PhonePose PhonePose::lookingAt(const QVector3D &position, const QVector3D &target)
{
    const QVector3D d = target - position;
    const double horizontal = std::hypot(d.x(), d.y());
    // atan2 copes with a target straight below (yaw 0, pitch -90). Yaw comes out between -180 and
    // 180, not wrapped to 0...360.
    return {position, std::atan2(d.y(), d.x()) / degrees, std::atan2(d.z(), horizontal) / degrees};
}

std::optional<AutopilotSettings::Mistake> AutopilotSettings::mistakeFromName(const QString &name)
{
    using M = Mistake;
    static const std::pair<const char *, M> names[] = {{"none", M::none},         {"tooClose", M::tooClose},
                                                       {"tooFar", M::tooFar},     {"tooFast", M::tooFast},
                                                       {"aimingAway", M::aimingAway}, {"erratic", M::erratic}};
    for (const auto &[text, mistake] : names)
        if (name == QLatin1String(text))
            return mistake;
    // An unknown name gives no value, unlike "none", which is a valid setting. Matching is
    // case-sensitive.
    return std::nullopt;
}

// Jitter has its own generator, so switching it on leaves the random draws for drift and erratic
// aiming unchanged for the same seed.
SimulatedPhone::SimulatedPhone(quint32 seed) : random_(seed), jitter_(seed ^ 0x2F1A7C3Bu)
{
    std::uniform_real_distribution<double> phase(0.0, 2 * M_PI);
    for (double &p : jitterPhases_)
        p = phase(random_);
    pose_ = PhonePose::lookingAt(QVector3D(-0.5f, 0, 0.28f), target_);
    lastPose_ = pose_;
}

double SimulatedPhone::heading() const
{
    // Autopilot poses carry an unwrapped yaw, so it is wrapped on reading.
    return wrapDegrees(pose_.yawDegrees);
}

QMatrix4x4 SimulatedPhone::tracked(bool withJitter) const
{
    PhonePose reported = pose_;
    QQuaternion tilt;
    if (driftEnabled_) {
        reported.position += driftPosition_;
        reported.yawDegrees += driftYawDegrees_;
        // Qt applies these angles about x and y, the horizontal axes here; drift about the
        // vertical is already in the yaw.
        tilt = QQuaternion::fromEulerAngles(float(driftTiltDegrees_[0]), float(driftTiltDegrees_[1]), 0);
    }
    if (withJitter) {
        reported.position += jitterPosition_;
        tilt = QQuaternion::fromEulerAngles(jitterDegrees_) * tilt;
    }
    QMatrix4x4 m = reported.worldFromCamera();
    if (tilt.isIdentity())
        return m;
    // Tilted about the camera, not the world's origin.
    QMatrix4x4 turn;
    // Each call multiplies on the right, so a point meets the last one first: moved to the origin,
    // rotated, moved back.
    turn.translate(reported.position);
    turn.rotate(tilt);
    turn.translate(-reported.position);
    return turn * m;
}

void SimulatedPhone::step(double forwardMetres, double rightMetres)
{
    // Pitch is ignored, so the phone keeps its height even when it looks down.
    const double yaw = pose_.yawDegrees * degrees;
    pose_.position += QVector3D(float(std::cos(yaw) * forwardMetres + std::sin(yaw) * rightMetres),
                                float(std::sin(yaw) * forwardMetres - std::cos(yaw) * rightMetres), 0);
}

void SimulatedPhone::turn(double degreesLeft)
{
    pose_.yawDegrees = wrapDegrees(pose_.yawDegrees + degreesLeft);
}

void SimulatedPhone::tilt(double degreesUp)
{
    pose_.pitchDegrees = std::clamp(pose_.pitchDegrees + degreesUp, -89.0, 89.0);
}

void SimulatedPhone::raise(double metres)
{
    pose_.position.setZ(pose_.position.z() + float(metres));
}

// Position and yaw turn by the same angle, which keeps the centre at the same place in the view.
// From (-0.5, 0) looking along +x, 90 degrees around the origin leads to (0, -0.5) looking along
// +y.
void SimulatedPhone::walkAround(const QVector3D &centre, double degreesAround)
{
    QMatrix4x4 rotation;
    rotation.rotate(float(degreesAround), 0, 0, 1);
    const QVector3D offset = pose_.position - QVector3D(centre.x(), centre.y(), pose_.position.z());
    pose_.position = QVector3D(centre.x(), centre.y(), pose_.position.z()) + rotation.mapVector(offset);
    turn(degreesAround);
}

void SimulatedPhone::setAutopilot(std::optional<AutopilotSettings> settings)
{
    autopilot_ = std::move(settings);
    if (autopilot_) {
        // Takes up the circle at the angle where the phone already stands. Distance and height are
        // not taken over; the next autopilot pose sets them.
        const QVector3D d = pose_.position - target_;
        angleDegrees_ = std::atan2(d.y(), d.x()) / degrees;
    }
}

void SimulatedPhone::beginPass(int pass, int flips)
{
    pass_ = pass;
    flips_ = flips;
}

double SimulatedPhone::passElevationDegrees() const
{
    if (!autopilot_)
        return 20.0;
    const std::vector<double> &list = flips_ > 0 ? autopilot_->flippedPassElevationDegrees : autopilot_->passElevationDegrees;
    // Passes count from 0 but flips from 1, and after a flip the pass number no longer matters.
    // Past the end the last entry repeats: with three entries, pass 5 uses entry 2.
    const int index = flips_ > 0 ? flips_ - 1 : pass_;
    return list.empty() ? 20.0 : list[size_t(std::min<int>(index, int(list.size()) - 1))];
}

void SimulatedPhone::shake()
{
    // A jerk of the wrist: the view whips by far more than any steady turn.
    pendingShakeDegrees_ += 40.0;
}

void SimulatedPhone::placeOnCircle()
{
    if (!autopilot_)
        return;
    // Zero seconds makes the autopilot jump to its height and aim; resetting lastPose_ keeps that
    // jump out of the measured speed and drift.
    pose_ = autopilotPose(0);
    lastPose_ = pose_;
}

PhonePose SimulatedPhone::autopilotPose(double seconds)
{
    const AutopilotSettings &a = *autopilot_;
    using M = AutopilotSettings::Mistake;
    double distance = a.distanceMetres;
    double pace = a.degreesPerSecond;
    if (a.mistake == M::tooClose)
        distance = 0.16;
    else if (a.mistake == M::tooFar)
        distance = 1.6;
    else if (a.mistake == M::tooFast)
        pace = 150.0;
    angleDegrees_ = wrapDegrees(angleDegrees_ + (a.clockwise ? -pace : pace) * seconds);
    const double wantedElevation = passElevationDegrees();
    // A user walks to a new height or a moved object at a human pace, not in a jump.
    if (seconds <= 0) {
        elevation_ = wantedElevation;
        aim_ = target_;
    } else {
        // Limits of 10 degrees and 5 cm per second: going from 20 to 45 degrees takes 2.5 seconds.
        const double maxTurn = 10.0 * seconds;
        elevation_ += std::clamp(wantedElevation - elevation_, -maxTurn, maxTurn);
        const QVector3D toTarget = target_ - aim_;
        const float maxMove = float(0.05 * seconds);
        aim_ += toTarget.length() > maxMove ? toTarget.normalized() * maxMove : toTarget;
    }
    const double angle = angleDegrees_ * degrees;
    // The distance is horizontal, so the camera is farther from the aim point the higher it
    // stands: 0.4 m at 60 degrees makes 0.8 m.
    const double height = distance * std::tan(elevation_ * degrees);
    const QVector3D position = aim_ + QVector3D(float(distance * std::cos(angle)), float(distance * std::sin(angle)), float(height));
    QVector3D aimedAt = aim_;
    double yawWobble = 0, pitchWobble = 0;
    if (a.aimJitter) {
        // Slow wobbles of the hand: about 2 cm where it aims and 2 degrees of turn.
        const double t = elapsed_ + seconds;
        // Sines of time change smoothly between steps; fresh random draws would read as fast
        // movement.
        const auto &p = jitterPhases_;
        aimedAt += QVector3D(float(0.02 * std::sin(0.7 * t + p[0])), float(0.02 * std::sin(0.53 * t + p[1])),
                             float(0.01 * std::sin(0.61 * t + p[2])));
        yawWobble = 2.0 * std::sin(0.9 * t + p[3]);
        pitchWobble = 1.5 * std::sin(1.1 * t + p[4]);
    }
    PhonePose pose = PhonePose::lookingAt(position, aimedAt);
    pose.yawDegrees += yawWobble;
    pose.pitchDegrees += pitchWobble;
    if (a.mistake == M::aimingAway)
        pose.yawDegrees += 60.0;
    if (a.mistake == M::erratic) {
        // Drawn anew each step, so successive poses jump and the measured angular speed is high.
        std::normal_distribution<double> shake(0.0, 12.0);
        pose.yawDegrees += shake(random_);
        pose.pitchDegrees += shake(random_);
    }
    return pose;
}

void SimulatedPhone::advance(double seconds)
{
    // Also guards the divisions by seconds below.
    if (seconds <= 0)
        return;
    elapsed_ += seconds;
    if (autopilot_)
        pose_ = autopilotPose(seconds);
    const double moved = double((pose_.position - lastPose_.position).length());
    speed_ = moved / seconds;
    // Yaw needs the short way round, since 359 to 1 is a turn of 2 degrees; pitch does not wrap.
    const double turned = std::hypot(angleBetween(pose_.yawDegrees, lastPose_.yawDegrees), pose_.pitchDegrees - lastPose_.pitchDegrees);
    // A shake raises only the speed of this one step, not the pose: 40 degrees in 33 ms is about
    // 1200 degrees per second.
    angularSpeed_ = (turned + pendingShakeDegrees_) / seconds;
    pendingShakeDegrees_ = 0;
    if (driftEnabled_ && moved > 0) {
        // Tracking error grows like a random walk with the distance travelled:
        // about 2 mm and 0.1 degree over a metre.
        std::normal_distribution<double> step(0.0, 1.0);
        // The square root makes the spread independent of step length: 100 steps of 1 cm add 0.2
        // mm each, which combine to 2 mm, as one step of a metre would.
        const double scale = std::sqrt(moved);
        driftPosition_ += QVector3D(float(step(random_)), float(step(random_)), float(step(random_))) * float(0.002 * scale);
        driftYawDegrees_ += step(random_) * 0.1 * scale;
        // Gravity holds the tilt better than the heading, but not still.
        for (double &t : driftTiltDegrees_)
            t += step(random_) * 0.04 * scale;
    }
    if (jitterEnabled_) {
        // Frame to frame the reported pose shakes by about half a millimetre and a
        // twentieth of a degree, whether or not the phone moved.
        std::normal_distribution<float> shake(0.f, 1.f);
        // Replaced each step rather than added up, so unlike drift it stays bounded around the
        // pose.
        jitterPosition_ = QVector3D(shake(jitter_), shake(jitter_), shake(jitter_)) * 0.0005f;
        jitterDegrees_ = QVector3D(shake(jitter_), shake(jitter_), shake(jitter_)) * 0.05f;
    }
    // Must come last: the speeds and drift above measure against the previous step.
    lastPose_ = pose_;
}
