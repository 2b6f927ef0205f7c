#pragma once

#include "Device.h"

#include <QStringList>

class QDBusInterface;

// Linux stands in for a phone: addresses open through the desktop, the idle timer maps
// to screensaver inhibition over D-Bus where a session offers it, the photo library is a
// folder. The rating prompt and haptics have no hardware here: they are recorded so the
// behaviour stays observable. Idiom and orientation come from the device profile.
class DesktopDevice final : public Device {
    Q_OBJECT

public:
    struct Profile {
        Idiom idiom = Idiom::Phone;
        Orientation orientation = Orientation::Portrait;
        QString photoLibraryPath;        // empty: "<Pictures>/Elomir"
        bool opensUrlsExternally = true; // false when headless (tests, demo)
    };

    explicit DesktopDevice(Profile profile, QObject *parent = nullptr);
    ~DesktopDevice() override;

    Idiom idiom() const override { return profile_.idiom; }
    Orientation orientation() const override { return profile_.orientation; }
    void setOrientation(Orientation orientation);

    void openUrl(const QUrl &url) override;
    bool isIdleTimerDisabled() const override { return idleTimerDisabled_; }
    void requestAppRating() override;
    void impactHaptic() override;
    void saveImageToPhotoLibrary(const QImage &image, SaveCompletion completion) override;
    // No share sheet here: an image or text goes to the clipboard, and the folder of a
    // shared file is opened (only when addresses open externally).
    ShareOutcome share(const QVariantList &items) override;

    // What was asked of the hardware that Linux does not have.
    int appRatingRequests() const { return ratingRequests_; }
    int hapticImpacts() const { return hapticImpacts_; }
    const QList<QUrl> &openedUrls() const { return openedUrls_; }
    const QList<QVariantList> &shares() const { return shares_; }
    QString photoLibraryPath() const;

protected:
    void setIdleTimerDisabled(bool disabled) override;

private:
    Profile profile_;
    bool idleTimerDisabled_ = false;
    quint32 inhibitCookie_ = 0;
    int ratingRequests_ = 0;
    int hapticImpacts_ = 0;
    QList<QUrl> openedUrls_;
    QList<QVariantList> shares_;
};
