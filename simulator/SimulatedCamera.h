#pragma once

#include "CameraSession.h"
#include "Scheduler.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSize>

#include <functional>
#include <optional>
#include <memory>

class QuickTimeWriter;

// The simulated phone's camera: live frames of the simulated scene from the phone's
// pose, and takes written as QuickTime movies. Frames are taken on the injected
// scheduler, so a take on the manual clock is as long as the time advanced.
class SimulatedCamera final : public CameraSession {
    Q_OBJECT

public:
    // A picture of the scene as the phone sees it now.
    using FrameSource = std::function<QImage(QSize size)>;

    struct Profile {
        bool accessGranted = true;   // the user's answer to the camera permission
        bool hasBackCamera = true;
        bool inputFails = false;     // the device input cannot be created
        QSize frameSize{640, 480};
        int framesPerSecond = 30;
        int previewFramesPerSecond = 15;
        // The lens's focal length in 35 mm terms for frames of a size, which a take records
        // as a phone's does; none: the take says nothing of its lens.
        std::function<std::optional<int>(QSize size)> focalLength35mm;
    };

    SimulatedCamera(Scheduler &scheduler, FrameSource frames, Profile profile, QObject *parent = nullptr);
    ~SimulatedCamera() override;

    // A plain stand-in scene: an object on a table that slides across the view as the
    // heading changes. Used where no scene renderer is given.
    static QImage standInFrame(QSize size, double heading);

    void requestAccess(AccessAnswer answer) override;
    void beginConfiguration() override;
    void commitConfiguration() override;
    void removeAllInputsAndOutputs() override;
    bool hasBackWideAngleCamera() const override;
    bool createDeviceInput() override;
    bool canAddInput() const override;
    bool canAddMovieOutput() const override;
    void addInputAndMovieOutput() override;
    bool hasMovieOutput() const override;
    void setMovieOrientationPortrait() override;
    void startRunning() override;
    void stopRunning() override;
    bool isRunning() const override;
    void startRecording(const QString &filePath, RecordingFinished finished) override;
    void stopRecording() override;
    void setPreviewWanted(bool wanted) override;

    bool isPortrait() const;
    int configurationCount() const;

private:
    void updatePreviewTimer(); // main thread
    void captureFrame();       // main thread

    Scheduler &scheduler_;
    FrameSource frames_;
    Profile profile_;

    // Configuration may come from the recorder's serial queue.
    mutable QMutex mutex_;
    bool inputCreated_ = false;
    bool hasInput_ = false;
    bool hasOutput_ = false;
    bool portrait_ = false;
    bool running_ = false;
    int configurations_ = 0;

    // Main thread only.
    bool previewWanted_ = false;
    TimerHandle previewTimer_;
    TimerHandle frameTimer_;
    std::unique_ptr<QuickTimeWriter> writer_;
    RecordingFinished finished_;
    QString recordingPath_;
    QDateTime recordingStart_;
};
