/*
 * Lets a person steer the simulated phone and its scene with keyboard and mouse, by filtering the
 * window's events. Motion keys are collected in held_ while down, and a repeating timer calls
 * move(), which applies each one in proportion to the time passed; other keys act once per press.
 * Steering by motion key, drag or wheel takes the phone away from the autopilot. A true result
 * from the filter keeps the event from the window, so what is not used here is passed on.
 */
#include "PhoneControls.h"

#include "CaptureOverlayView.h"
#include "CapturePrimaryView.h"
#include "ContentView.h"
#include "SimulatedWorld.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWheelEvent>

#include <algorithm>

PhoneControls::PhoneControls(SimulatedWorld &world, Scheduler &scheduler, std::function<void()> manualShot,
                             QObject *parent)
    : QObject(parent), world_(world), scheduler_(scheduler), manualShot_(std::move(manualShot))
{
}

PhoneControls::~PhoneControls() = default;

// The returned function looks the button up on each shot, because a new session brings a new
// capture screen and overlay. The QPointer makes it do nothing once the ContentView is gone. Space
// therefore works only while the on-screen button is present and enabled, and takes the same path
// as a tap.
std::function<void()> PhoneControls::manualShotButtonOf(ContentView &contentView)
{
    return [view = QPointer<ContentView>(&contentView)] {
        const CapturePrimaryView *capture = view ? view->capturePrimaryView() : nullptr;
        const CaptureOverlayView *overlay = capture ? capture->overlay() : nullptr;
        if (overlay && overlay->rightControl() == CaptureOverlayView::RightControl::ManualShot
            && overlay->manualShotButton()->isEnabled())
            overlay->manualShotButton()->tap();
    };
}

// Plain text with no link to keyPressed(): a key changed there has to be changed here by hand.
QStringList PhoneControls::keyLines() const
{
    return {QStringLiteral("← →  walk around the object"),
            QStringLiteral("↑ ↓  step closer / back (or Ctrl + wheel)"),
            QStringLiteral("PgUp PgDn  raise / lower"),
            QStringLiteral("W A S D  aim (or drag with the right button)"),
            QStringLiteral("Shift  move faster"),
            QStringLiteral("Space  manual shot"),
            QStringLiteral("F  turn the object over"),
            QStringLiteral("[ ]  dim / brighten the room"),
            QStringLiteral("C  cover the lens (again: uncover)"),
            QStringLiteral("X  shake the phone"),
            QStringLiteral("H  hide / show these keys")};
}

bool PhoneControls::keyPressed(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    // Taken from each press, auto-repeats included, before the key is looked up; move() uses the
    // latest value for all held motions.
    fast_ = modifiers.testFlag(Qt::ShiftModifier);
    static const std::map<int, Motion> motions = {
        {Qt::Key_Left, Motion::walkLeft},   {Qt::Key_Right, Motion::walkRight}, {Qt::Key_Up, Motion::closer},
        {Qt::Key_Down, Motion::back},       {Qt::Key_PageUp, Motion::up},       {Qt::Key_PageDown, Motion::down},
        {Qt::Key_A, Motion::aimLeft},       {Qt::Key_D, Motion::aimRight},      {Qt::Key_W, Motion::aimUp},
        {Qt::Key_S, Motion::aimDown}};
    if (const auto it = motions.find(key); it != motions.end()) {
        // The insert has to precede the mover_ test: a second key held with the first, say Left
        // with Up, must be recorded although the timer already runs. Repeats add nothing.
        if (!autoRepeat && held_.insert({key, it->second}).second && !mover_) {
            // The phone moves from now on, however late the first tick comes.
            world_.phone().setAutopilot(std::nullopt);
            // Without this the first move() would count the time since the previous motion: after
            // a ten-second pause the phone would jump by ten seconds of walking.
            lastMove_ = scheduler_.now();
            mover_ = scheduler_.repeating(moveInterval, [this] { move(); });
        }
        // Repeats count as handled too, so a held arrow key does not also act on the window.
        return true;
    }
    // Holding one of these keys acts once. Repeats of Space and the brackets are still swallowed,
    // so they do not reach the focused control.
    if (autoRepeat)
        return key == Qt::Key_Space || key == Qt::Key_BracketLeft || key == Qt::Key_BracketRight;
    Scene &scene = world_.scene();
    switch (key) {
    case Qt::Key_Space:
        // The callback may be empty; Space is then taken without effect.
        if (manualShot_)
            manualShot_();
        return true;
    case Qt::Key_F:
        scene.flip();
        return true;
    case Qt::Key_BracketLeft:
        // Scaling makes one step down and one step up cancel out, except at the limits. The floor
        // stays above 0 because dividing 0 could not brighten the room again.
        scene.setLightLevel(std::max(0.02, scene.lightLevel() * dimFactor));
        return true;
    case Qt::Key_BracketRight:
        scene.setLightLevel(std::min(1.0, scene.lightLevel() / dimFactor));
        return true;
    case Qt::Key_C:
        world_.phone().setCovered(!world_.phone().isCovered());
        return true;
    case Qt::Key_X:
        world_.phone().shake();
        return true;
    case Qt::Key_H:
        guideShown_ = !guideShown_;
        emit guideShownChanged();
        return true;
    default:
        return false;
    }
}

bool PhoneControls::keyReleased(int key, bool autoRepeat)
{
    // Some platforms send a release with every auto-repeat. The key is still down, so the motion
    // goes on and the event is taken only if the key is held.
    if (autoRepeat)
        return held_.count(key) > 0;
    // erase() returns 0 for a key that started no motion here, such as one typed into a text
    // field, and its release passes on.
    if (held_.erase(key) == 0)
        return false;
    if (held_.empty()) {
        move(); // the last stretch up to the release
        mover_.reset();
    }
    return true;
}

void PhoneControls::move()
{
    const QDateTime now = scheduler_.now();
    // Uses the scheduler's clock, so a late tick gives a longer step, not a slower phone. A gap of
    // 250 ms gives 0.25 s, multiplied by fastFactor with Shift; dividing by 1000.0 keeps the
    // fraction. A clock set back counts as 0.
    const double seconds = std::max<qint64>(0, lastMove_.msecsTo(now)) / 1000.0;
    lastMove_ = now;
    const double pace = seconds * (fast_ ? fastFactor : 1.0);
    SimulatedPhone &phone = world_.phone();
    // Held motions add up within a tick, so Left with Up circles and approaches at once. Opposite
    // keys are both applied, with opposite signs.
    for (const auto &[key, motion] : held_) {
        switch (motion) {
        case Motion::walkLeft: phone.walkAround(world_.scene().objectCentreWorld(), -walkDegreesPerSecond * pace); break;
        case Motion::walkRight: phone.walkAround(world_.scene().objectCentreWorld(), walkDegreesPerSecond * pace); break;
        case Motion::closer: phone.step(stepMetresPerSecond * pace); break;
        case Motion::back: phone.step(-stepMetresPerSecond * pace); break;
        case Motion::up: phone.raise(raiseMetresPerSecond * pace); break;
        case Motion::down: phone.raise(-raiseMetresPerSecond * pace); break;
        case Motion::aimLeft: phone.turn(aimDegreesPerSecond * pace); break;
        case Motion::aimRight: phone.turn(-aimDegreesPerSecond * pace); break;
        case Motion::aimUp: phone.tilt(aimDegreesPerSecond * pace); break;
        case Motion::aimDown: phone.tilt(-aimDegreesPerSecond * pace); break;
        }
    }
}

void PhoneControls::aimBy(const QPointF &mousePixels)
{
    world_.phone().setAutopilot(std::nullopt);
    // Signs match the aim keys: dragging 10 pixels to the right gives a negative turn, as D does,
    // and dragging down gives a negative tilt, as S does.
    world_.phone().turn(-mousePixels.x() * mouseDegreesPerPixel);
    world_.phone().tilt(-mousePixels.y() * mouseDegreesPerPixel);
}

void PhoneControls::stepByWheel(double notches)
{
    world_.phone().setAutopilot(std::nullopt);
    world_.phone().step(notches * wheelMetresPerNotch);
}

bool PhoneControls::isTextEntry(QObject *watched)
{
    const auto *window = qobject_cast<QQuickWindow *>(watched);
    const QQuickItem *focus = window ? window->activeFocusItem() : nullptr;
    // Text fields set this flag to receive input. Without an active focus item, or when the
    // watched object is not a QQuickWindow, the answer is false and keys steer the phone.
    return focus && focus->flags().testFlag(QQuickItem::ItemAcceptsInputMethod);
}

bool PhoneControls::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        const auto *key = static_cast<QKeyEvent *>(event);
        // While a text field has focus, letters such as W or H must reach it, so presses are left
        // alone.
        return !isTextEntry(watched) && keyPressed(key->key(), key->modifiers(), key->isAutoRepeat());
    }
    case QEvent::KeyRelease: {
        const auto *key = static_cast<QKeyEvent *>(event);
        // No text-field check here: a key pressed before the focus moved to a field must still
        // leave held_, or its motion would go on.
        return keyReleased(key->key(), key->isAutoRepeat());
    }
    case QEvent::MouseButtonPress: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::RightButton)
            return false;
        dragging_ = true;
        lastMouse_ = mouse->position();
        return true;
    }
    case QEvent::MouseMove: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (!dragging_)
            return false;
        aimBy(mouse->position() - lastMouse_);
        // Moved along each time, so every event adds only its own part: positions 100, 104, 110
        // give 4 and then 6 pixels.
        lastMouse_ = mouse->position();
        return true;
    }
    case QEvent::MouseButtonRelease: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // Releasing another button during a right-button drag does not end it.
        if (mouse->button() != Qt::RightButton || !dragging_)
            return false;
        dragging_ = false;
        return true;
    }
    case QEvent::Wheel: {
        // Ctrl: the plain wheel still scrolls the pages.
        const auto *wheel = static_cast<QWheelEvent *>(event);
        if (!wheel->modifiers().testFlag(Qt::ControlModifier))
            return false;
        // One notch of a standard wheel reports 120, so 120 becomes 1.0 and steps closer, -120
        // steps back, and a finer wheel's 60 gives half a step.
        stepByWheel(wheel->angleDelta().y() / 120.0);
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}
