/*
 * Runs a camera and a movie recorder through Qt Multimedia on a thread of their own. Configuration
 * and queries block the caller until the camera thread has done the work, while the access answer
 * and the start and stop of a recording are queued and return at once. A camera is first created
 * as pending and then added together with the recorder, after which it can run and record. The end
 * of a take is reported from the camera thread; preview frames are delivered on the main thread.
 */
#include "QtCameraSession.h"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QThread>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

namespace {
// Phones name their main camera's position; desktop cameras usually leave it open.
std::optional<QCameraDevice> backCamera()
{
    const auto inputs = QMediaDevices::videoInputs();
    for (const QCameraDevice &device : inputs)
        if (device.position() == QCameraDevice::BackFace)
            return device;
    // A second pass, so a back camera wins even when listed after one of unspecified position.
    // Front cameras are never chosen.
    for (const QCameraDevice &device : inputs)
        if (device.position() == QCameraDevice::UnspecifiedPosition)
            return device;
    return std::nullopt;
}
} // namespace

QtCameraSession::QtCameraSession(QObject *parent) : CameraSession(parent), thread_(std::make_unique<QThread>())
{
    thread_->setObjectName(QStringLiteral("camera"));
    context_ = new QObject;
    context_->moveToThread(thread_.get());
    // `context_` lives on the camera thread and is deleted there: Qt still handles deferred
    // deletions when a thread finishes.
    connect(thread_.get(), &QThread::finished, context_, &QObject::deleteLater);
    thread_->start();
    // The thread must already be started, as this call waits for its event loop. Creating the
    // objects there gives them that thread's affinity, and once it returns `sink_` is set and can
    // be connected from here.
    onOwnThread([this] {
        session_ = std::make_unique<QMediaCaptureSession>();
        sink_ = std::make_unique<QVideoSink>();
        session_->setVideoSink(sink_.get());
    });
    // Frames come to the main thread, where this session lives.
    connect(sink_.get(), &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
        // Checked before the conversion, so unwanted frames do not cost an image each.
        if (previewWanted_)
            emit frameAvailable(frame.toImage());
    });
}

// The media objects go first, on the thread they belong to and while its event loop still runs.
// The wait then makes sure the thread has ended before `thread_` is destroyed.
QtCameraSession::~QtCameraSession()
{
    onOwnThread([this] {
        session_.reset();
        recorder_.reset();
        camera_.reset();
        pendingCamera_.reset();
        sink_.reset();
    });
    thread_->quit();
    thread_->wait();
}

// Called from the camera thread, for example out of a finished callback, the work runs directly,
// because a blocking call to one's own thread would deadlock. As the caller waits, the work may
// capture locals by reference.
template <typename F> void QtCameraSession::onOwnThread(F &&work) const
{
    if (QThread::currentThread() == thread_.get())
        work();
    else
        QMetaObject::invokeMethod(context_, std::forward<F>(work), Qt::BlockingQueuedConnection);
}

// Returns before the work has run, so it must own what it captures. Work queued from one thread
// runs in the order it was posted.
template <typename F> void QtCameraSession::later(F &&work)
{
    QMetaObject::invokeMethod(context_, std::forward<F>(work), Qt::QueuedConnection);
}

void QtCameraSession::requestAccess(AccessAnswer answer)
{
    // Qt 6.4 has no permission API; desktop systems grant camera access to the user's
    // programs. The answer comes on the camera's thread, as a platform's would.
    later([answer = std::move(answer)] { answer(true); });
}

// Nothing is left to commit, because the methods that change the configuration apply it to the
// capture session as they go.
void QtCameraSession::commitConfiguration() {}

// Camera and recorder are detached from the capture session before they are destroyed. Dropping
// the pending camera too means `createDeviceInput` must be called again before an input can be
// added.
void QtCameraSession::removeAllInputsAndOutputs()
{
    onOwnThread([this] {
        session_->setCamera(nullptr);
        session_->setRecorder(nullptr);
        camera_.reset();
        recorder_.reset();
        pendingCamera_.reset();
    });
}

bool QtCameraSession::hasBackWideAngleCamera() const
{
    bool has = false;
    onOwnThread([&has] { has = backCamera().has_value(); });
    return has;
}

bool QtCameraSession::createDeviceInput()
{
    bool ok = false;
    onOwnThread([this, &ok] {
        const auto device = backCamera();
        if (!device)
            return;
        auto camera = std::make_unique<QCamera>(*device);
        if (camera->error() != QCamera::NoError)
            return;
        // Held apart from `camera_` until it is added, so creating an input does not touch the
        // running configuration.
        pendingCamera_ = std::move(camera);
        ok = true;
    });
    return ok;
}

bool QtCameraSession::canAddInput() const
{
    bool ok = false;
    // True only after `createDeviceInput` has succeeded and while no camera is in use.
    onOwnThread([this, &ok] { ok = pendingCamera_ && !camera_; });
    return ok;
}

bool QtCameraSession::canAddMovieOutput() const
{
    bool ok = false;
    onOwnThread([this, &ok] { ok = !recorder_; });
    return ok;
}

// Expects `canAddInput` and `canAddMovieOutput` to have held. The move empties `pendingCamera_`,
// so `canAddInput` is false afterwards.
void QtCameraSession::addInputAndMovieOutput()
{
    onOwnThread([this] {
        camera_ = std::move(pendingCamera_);
        session_->setCamera(camera_.get());
        recorder_ = std::make_unique<QMediaRecorder>();
        recorder_->setMediaFormat(QMediaFormat(QMediaFormat::QuickTime));
        session_->setRecorder(recorder_.get());
        // The end of a take is reported on the camera's thread.
        connect(recorder_.get(), &QMediaRecorder::recorderStateChanged, context_, [this](QMediaRecorder::RecorderState state) {
            if (state != QMediaRecorder::StoppedState || !finished_)
                return;
            // Taken out before it is called, so one take is reported once even if the stopped
            // state is signalled again.
            auto finished = std::move(finished_);
            finished_ = nullptr;
            // The recorder may settle on a different file name than requested, so its own location
            // is preferred, with the requested path as the fallback.
            const QString path = recorder_->actualLocation().isLocalFile() ? recorder_->actualLocation().toLocalFile() : recordingPath_;
            if (recorder_->error() != QMediaRecorder::NoError)
                finished(path, recorder_->errorString());
            else
                finished(path, std::nullopt);
        });
    });
}

bool QtCameraSession::hasMovieOutput() const
{
    bool has = false;
    onOwnThread([this, &has] { has = recorder_ != nullptr; });
    return has;
}

void QtCameraSession::startRunning()
{
    onOwnThread([this] {
        if (camera_)
            camera_->start();
    });
}

void QtCameraSession::stopRunning()
{
    onOwnThread([this] {
        if (camera_)
            camera_->stop();
    });
}

bool QtCameraSession::isRunning() const
{
    bool running = false;
    onOwnThread([this, &running] { running = camera_ && camera_->isActive(); });
    return running;
}

void QtCameraSession::startRecording(const QString &filePath, RecordingFinished finished)
{
    // The lambda is mutable so that the callback can be moved on out of its capture. It is stored
    // before `record()`, so it is in place for any state change that follows.
    later([this, filePath, finished = std::move(finished)]() mutable {
        if (!recorder_)
            return;
        finished_ = std::move(finished);
        recordingPath_ = filePath;
        recorder_->setOutputLocation(QUrl::fromLocalFile(filePath));
        recorder_->record();
    });
}

// Queued like the start, so a stop posted after a start from the same thread cannot overtake it.
// The result arrives through the recorder's state change, not from here.
void QtCameraSession::stopRecording()
{
    later([this] {
        if (recorder_)
            recorder_->stop();
    });
}

void QtCameraSession::setPreviewWanted(bool wanted)
{
    // Affects only whether frames are passed on; the camera keeps running either way.
    previewWanted_ = wanted;
}
