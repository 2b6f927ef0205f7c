/*
 * Stands in for a phone's device services on a desktop, using the session bus, the clipboard, the
 * desktop's URL handler and a picture folder. Rating requests and haptics are merely counted, and
 * opened URLs and shared items are recorded, whether or not anything visible happens. The profile
 * decides where pictures go and whether URLs really leave the application.
 */
#include "DesktopDevice.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QClipboard>
#include <QMetaObject>
#include <QStandardPaths>

DesktopDevice::DesktopDevice(Profile profile, QObject *parent) : Device(parent), profile_(std::move(profile)) {}

DesktopDevice::~DesktopDevice()
{
    // Gives back a screen saver inhibition that is still held; does nothing if the timer is not
    // disabled.
    setIdleTimerDisabled(false);
}

void DesktopDevice::setOrientation(Orientation orientation)
{
    if (orientation == profile_.orientation)
        return;
    // Stored before the signal, so that slots reading the orientation see the new value.
    profile_.orientation = orientation;
    emit orientationChanged();
}

void DesktopDevice::openUrl(const QUrl &url)
{
    openedUrls_.append(url);
    if (profile_.opensUrlsExternally)
        QDesktopServices::openUrl(url);
}

void DesktopDevice::setIdleTimerDisabled(bool disabled)
{
    // Repeated calls with the same value stop here, so a second Inhibit cannot overwrite the
    // cookie needed to release the first.
    if (disabled == idleTimerDisabled_)
        return;
    // Set before the bus is tried, so the flag follows the request even where no screen saver
    // service answers.
    idleTimerDisabled_ = disabled;
    if (!QDBusConnection::sessionBus().isConnected())
        return;
    QDBusInterface screenSaver(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                               QStringLiteral("org.freedesktop.ScreenSaver"));
    if (!screenSaver.isValid())
        return;
    if (disabled) {
        const QDBusReply<quint32> reply =
            screenSaver.call(QStringLiteral("Inhibit"), QStringLiteral("Elomir Capture"), QStringLiteral("Capturing"));
        // 0 stands for no inhibition held; after a failed call the later release skips UnInhibit.
        inhibitCookie_ = reply.isValid() ? reply.value() : 0;
    } else if (inhibitCookie_ != 0) {
        screenSaver.call(QStringLiteral("UnInhibit"), inhibitCookie_);
        inhibitCookie_ = 0;
    }
}

void DesktopDevice::requestAppRating()
{
    ++ratingRequests_;
}

void DesktopDevice::impactHaptic()
{
    ++hapticImpacts_;
}

QString DesktopDevice::photoLibraryPath() const
{
    if (!profile_.photoLibraryPath.isEmpty())
        return profile_.photoLibraryPath;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // An empty path means there is no library, which saveImageToPhotoLibrary() reports as an
    // error.
    return pictures.isEmpty() ? QString() : QDir(pictures).filePath(QStringLiteral("Elomir"));
}

void DesktopDevice::saveImageToPhotoLibrary(const QImage &image, SaveCompletion completion)
{
    bool ok = false;
    QString error;
    const QString folder = photoLibraryPath();
    if (image.isNull()) {
        error = QStringLiteral("There is no image to save.");
    } else if (folder.isEmpty() || !QDir().mkpath(folder)) {
        error = QStringLiteral("The photo library is not available.");
    } else {
        const QString stem = QStringLiteral("IMG_%1").arg(QDateTime::currentDateTime().toString("yyyyMMdd_HHmmsszzz"));
        QString path = QDir(folder).filePath(stem + ".png");
        // Two saves within the same millisecond share a stem; the second file then gets "-1"
        // before its extension.
        for (int n = 1; QFileInfo::exists(path); ++n)
            path = QDir(folder).filePath(QStringLiteral("%1-%2.png").arg(stem).arg(n));
        ok = image.save(path, "PNG");
        if (!ok)
            error = QStringLiteral("The image could not be written to the photo library.");
    }
    // Queued even on failure, so completion runs after this method has returned, and not at all if
    // the device is destroyed first.
    QMetaObject::invokeMethod(this, [completion = std::move(completion), ok, error] { completion(ok, error); },
                              Qt::QueuedConnection);
}

ShareOutcome DesktopDevice::share(const QVariantList &items)
{
    shares_.append(items);
    ShareOutcome outcome;
    // A clipboard exists only in a GUI application.
    QClipboard *clipboard = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                                           : nullptr;
    // The clipboard holds one thing at a time, so a later image or text replaces an earlier one,
    // and copiedToClipboard tells how the last attempt went.
    for (const QVariant &item : items) {
        if (item.typeId() == QMetaType::QImage) {
            const QImage image = item.value<QImage>();
            if (!clipboard || image.isNull())
                continue;
            clipboard->setImage(image);
            // Only what the clipboard holds afterwards counts as copied.
            outcome.copiedToClipboard = !clipboard->image().isNull();
        } else if (item.typeId() == QMetaType::QUrl && item.toUrl().isLocalFile()) {
            // A local file is shared by opening the folder that contains it, not the file itself.
            const QString folder = QFileInfo(item.toUrl().toLocalFile()).absolutePath();
            if (profile_.opensUrlsExternally && QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
                outcome.openedFolders.append(folder);
        } else if (item.typeId() == QMetaType::QUrl || item.typeId() == QMetaType::QString) {
            const QString text = item.typeId() == QMetaType::QUrl ? item.toUrl().toString() : item.toString();
            if (!clipboard || text.isEmpty())
                continue;
            clipboard->setText(text);
            // Read back for the same reason as the image: setText() itself reports no failure.
            outcome.copiedToClipboard = clipboard->text() == text;
        }
    }
    return outcome;
}
