/*
 * Carries the answer to one save from the device's callback to the stored completion, on the
 * thread this object lives in.
 */
#include "ImageSaver.h"

#include "Device.h"

#include <QPointer>

void ImageSaver::save(Device &device, const QImage &image)
{
    // The callback may outlive this object.
    QPointer<ImageSaver> self(this);
    device.saveImageToPhotoLibrary(image, [self](bool ok, const QString &error) {
        if (!self)
            return;
        // Whatever thread the library answers on, the completion runs on ours.
        QMetaObject::invokeMethod(
            self,
            [self, ok, error] {
                // Checked again, since the object may be destroyed while the call is queued.
                if (self)
                    self->didFinishSaving(ok ? std::nullopt : std::optional<QString>(error));
            },
            Qt::AutoConnection);
    });
}

void ImageSaver::didFinishSaving(std::optional<QString> error)
{
    // The optional and the function inside it can each be empty.
    if (!completion || !*completion)
        return;
    if (error)
        (*completion)(false, error);
    else
        (*completion)(true, std::nullopt);
}
