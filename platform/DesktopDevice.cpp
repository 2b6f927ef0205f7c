#include "DesktopDevice.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>

DesktopDevice::DesktopDevice(Profile profile, QObject *parent) : Device(parent), profile_(std::move(profile)) {}

DesktopDevice::~DesktopDevice()
{
    setIdleTimerDisabled(false);
}

void DesktopDevice::setOrientation(Orientation orientation)
{
    if (orientation == profile_.orientation)
        return;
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
    if (disabled == idleTimerDisabled_)
        return;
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
        for (int n = 1; QFileInfo::exists(path); ++n)
            path = QDir(folder).filePath(QStringLiteral("%1-%2.png").arg(stem).arg(n));
        ok = image.save(path, "PNG");
        if (!ok)
            error = QStringLiteral("The image could not be written to the photo library.");
    }
    QMetaObject::invokeMethod(this, [completion = std::move(completion), ok, error] { completion(ok, error); },
                              Qt::QueuedConnection);
}

void DesktopDevice::share(const QVariantList &items)
{
    shares_.append(items);
    if (!profile_.opensUrlsExternally)
        return;
    // No share sheet on the desktop: reveal shared files where the user can pick them up.
    for (const QVariant &item : items) {
        const QUrl url = item.toUrl();
        if (url.isLocalFile())
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(url.toLocalFile()).absolutePath()));
    }
}
