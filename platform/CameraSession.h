#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The platform's capture session with its camera input and movie-file output, as the
// recorder uses it. The session may be configured and started from any thread (the
// recorder does so from its own serial queue); recording is started and stopped on the
// main thread. Implementations: Qt Multimedia on devices with a camera, and the
// simulated phone's camera.
class CameraSession : public QObject {
    Q_OBJECT

public:
    using AccessAnswer = std::function<void(bool granted)>;
    // Called on a platform thread when a take has ended; `error` holds its description.
    using RecordingFinished = std::function<void(const QString &filePath, const std::optional<QString> &error)>;

    using QObject::QObject;

    // Asks for video capture access every time; the answer arrives on a platform thread.
    virtual void requestAccess(AccessAnswer answer) = 0;

    virtual void beginConfiguration() = 0;
    virtual void commitConfiguration() = 0;
    virtual void removeAllInputsAndOutputs() = 0;
    // The default built-in wide-angle camera on the back, if the device has one.
    virtual bool hasBackWideAngleCamera() const = 0;
    // Creates a device input for that camera (not yet added); false when that fails.
    virtual bool createDeviceInput() = 0;
    virtual bool canAddInput() const = 0;
    virtual bool canAddMovieOutput() const = 0;
    // Adds the created input and a new movie-file output.
    virtual void addInputAndMovieOutput() = 0;
    virtual bool hasMovieOutput() const = 0;
    // Sets the movie output's video orientation to portrait where the connection supports it.
    virtual void setMovieOrientationPortrait() = 0;

    virtual void startRunning() = 0;
    virtual void stopRunning() = 0;
    virtual bool isRunning() const = 0;

    // Movie output; main thread. Without a movie output these do nothing.
    virtual void startRecording(const QString &filePath, RecordingFinished finished) = 0;
    virtual void stopRecording() = 0;

    // Live frames are sent while the session runs and the preview is wanted.
    virtual void setPreviewWanted(bool wanted) = 0;

signals:
    // Main thread.
    void frameAvailable(const QImage &frame);
};
