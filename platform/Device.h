#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>

// What a share did: the platform's share sheet, or on a desktop the clipboard and the
// folders opened for shared files. Nothing at all when no item could be shared.
struct ShareOutcome {
    bool presentedShareSheet = false;
    bool copiedToClipboard = false;
    QStringList openedFolders;
    bool sharedNothing() const { return !presentedShareSheet && !copiedToClipboard && openedFolders.isEmpty(); }
};

// The device the application runs on: idiom, orientation, and the few system services
// the screens call (open an address, idle timer, rating prompt, haptic, photo library,
// share sheet).
class Device : public QObject {
    Q_OBJECT
    Q_PROPERTY(Idiom idiom READ idiom CONSTANT)
    Q_PROPERTY(Orientation orientation READ orientation NOTIFY orientationChanged)

public:
    enum class Idiom { Phone, Tablet };
    Q_ENUM(Idiom)
    enum class Orientation { Unknown, Portrait, PortraitUpsideDown, LandscapeLeft, LandscapeRight, FaceUp, FaceDown };
    Q_ENUM(Orientation)

    using SaveCompletion = std::function<void(bool ok, const QString &error)>;

    using QObject::QObject;

    virtual Idiom idiom() const = 0;
    virtual Orientation orientation() const = 0;

    virtual void openUrl(const QUrl &url) = 0;
    // The automatic screen lock stays off while any hold lives. Each holder (a screen on
    // show, a request in flight) takes its own, so one holder letting go never turns the
    // lock back on under another.
    using AwakeHold = std::shared_ptr<void>;
    [[nodiscard]] AwakeHold keepAwake();
    virtual bool isIdleTimerDisabled() const = 0;
    virtual void requestAppRating() = 0;
    virtual void impactHaptic() = 0;
    // Completion runs on the main thread.
    virtual void saveImageToPhotoLibrary(const QImage &image, SaveCompletion completion) = 0;
    // Items: QImage, QUrl (file or web address) or QString.
    virtual ShareOutcome share(const QVariantList &items) = 0;

signals:
    void orientationChanged();

protected:
    // What the platform does; only the holds decide when.
    virtual void setIdleTimerDisabled(bool disabled) = 0;

private:
    int awakeHolds_ = 0;
};
