#pragma once

#include "CameraSession.h"

#include <memory>

class QCamera;
class QMediaCaptureSession;
class QMediaRecorder;
class QVideoSink;

// The capture session on devices with a camera, through Qt Multimedia. The Qt objects
// live on the thread that created this session; calls from other threads are carried
// over to it and wait for it.
class QtCameraSession final : public CameraSession {
    Q_OBJECT

public:
    explicit QtCameraSession(QObject *parent = nullptr);
    ~QtCameraSession() override;

    void requestAccess(AccessAnswer answer) override;
    void beginConfiguration() override {}
    void commitConfiguration() override;
    void removeAllInputsAndOutputs() override;
    bool hasBackWideAngleCamera() const override;
    bool createDeviceInput() override;
    bool canAddInput() const override;
    bool canAddMovieOutput() const override;
    void addInputAndMovieOutput() override;
    bool hasMovieOutput() const override;
    void setMovieOrientationPortrait() override {}
    void startRunning() override;
    void stopRunning() override;
    bool isRunning() const override;
    void startRecording(const QString &filePath, RecordingFinished finished) override;
    void stopRecording() override;
    void setPreviewWanted(bool wanted) override;

private:
    template <typename F> void onOwnThread(F &&work) const;

    std::unique_ptr<QMediaCaptureSession> session_;
    std::unique_ptr<QCamera> pendingCamera_;
    std::unique_ptr<QCamera> camera_;
    std::unique_ptr<QMediaRecorder> recorder_;
    std::unique_ptr<QVideoSink> sink_;
    RecordingFinished finished_;
    QString recordingPath_;
    bool previewWanted_ = false;
};
