#pragma once

#include "CameraSession.h"

#include <memory>

class QCamera;
class QMediaCaptureSession;
class QMediaRecorder;
class QThread;
class QVideoSink;

// The capture session on devices with a camera, through Qt Multimedia. The Qt Multimedia
// objects live on a thread of this session's own, which never waits for anything: calls
// from the recorder's queue wait for that thread, never for the main thread (which may be
// waiting for the queue, as it does when the video screen goes away). Access answers and
// the end of a take arrive on that thread; frames reach the main thread.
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
    template <typename F> void later(F &&work);

    std::unique_ptr<QThread> thread_;
    QObject *context_ = nullptr; // lives on thread_
    std::unique_ptr<QMediaCaptureSession> session_;
    std::unique_ptr<QCamera> pendingCamera_;
    std::unique_ptr<QCamera> camera_;
    std::unique_ptr<QMediaRecorder> recorder_;
    std::unique_ptr<QVideoSink> sink_;
    RecordingFinished finished_;
    QString recordingPath_;
    bool previewWanted_ = false;
};
