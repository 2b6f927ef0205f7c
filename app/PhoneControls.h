#pragma once

#include "Scheduler.h"

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <map>

class ContentView;
class SimulatedWorld;

// The simulated phone in the user's hands: keys and the mouse move it around the object,
// aim it, take a manual shot through the capture screen's own button, turn the object
// over, dim or brighten the room, cover the lens and shake the phone. A held key moves the
// phone at a walker's pace on the scheduler's clock, so the capture session sees a real
// speed (Shift is faster, fast enough to be told so). Installed as an event filter on the
// window; keys meant for a text field are left to it.
class PhoneControls : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList keyLines READ keyLines CONSTANT)
    Q_PROPERTY(bool guideShown READ isGuideShown NOTIFY guideShownChanged)

public:
    static constexpr Scheduler::Duration moveInterval{33};
    static constexpr double walkDegreesPerSecond = 20.0;  // around the object
    static constexpr double stepMetresPerSecond = 0.15;   // closer and back
    static constexpr double raiseMetresPerSecond = 0.1;
    static constexpr double aimDegreesPerSecond = 30.0;
    static constexpr double fastFactor = 3.0;             // with Shift
    static constexpr double mouseDegreesPerPixel = 0.2;
    static constexpr double wheelMetresPerNotch = 0.02;
    static constexpr double dimFactor = 0.7;

    // `manualShot` presses the capture screen's manual shot button, if it is there.
    PhoneControls(SimulatedWorld &world, Scheduler &scheduler, std::function<void()> manualShot,
                  QObject *parent = nullptr);
    ~PhoneControls() override;

    // Presses the manual shot button of the capture screen, when the screen shows it.
    static std::function<void()> manualShotButtonOf(ContentView &contentView);

    QStringList keyLines() const;
    bool isGuideShown() const { return guideShown_; }

    // True when the key is one of the phone's.
    bool keyPressed(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat = false);
    bool keyReleased(int key, bool autoRepeat = false);
    void aimBy(const QPointF &mousePixels); // right-button drag: right turns right, down looks down
    void stepByWheel(double notches);       // forward is closer

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void guideShownChanged();

private:
    enum class Motion { walkLeft, walkRight, closer, back, up, down, aimLeft, aimRight, aimUp, aimDown };
    void move();
    static bool isTextEntry(QObject *watched);

    SimulatedWorld &world_;
    Scheduler &scheduler_;
    std::function<void()> manualShot_;
    std::map<int, Motion> held_; // by key
    bool fast_ = false;
    bool guideShown_ = true;
    TimerHandle mover_;
    QDateTime lastMove_;
    bool dragging_ = false;
    QPointF lastMouse_;
};
