#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class Device;

// Receives the photo library's answer to one save and passes it to `completion`
// (on the main thread).
class ImageSaver : public QObject {
    Q_OBJECT

public:
    using Completion = std::function<void(bool success, std::optional<QString> error)>;

    using QObject::QObject;

    std::optional<Completion> completion;

    // Hands `image` to the device's photo library with this object as the callback target.
    void save(Device &device, const QImage &image);
    // The library's callback: an error, or none on success. Nothing without a completion.
    void didFinishSaving(std::optional<QString> error);
};
