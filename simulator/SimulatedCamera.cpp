/*
 * Plays a phone camera without hardware: it keeps the session's configuration flags, emits preview
 * frames and records takes through a movie writer, with pictures from the injected frame source.
 * The flags are guarded by a mutex because configuration may come from another thread, while
 * timers and the writer belong to the object's own thread. Recording needs a movie output to have
 * been added first. Preview runs only while the session is running and someone wants it.
 */
#include "SimulatedCamera.h"

#include "QuickTimeWriter.h"

#include <QLinearGradient>
#include <QPainter>
#include <QtMath>

SimulatedCamera::SimulatedCamera(Scheduler &scheduler, FrameSource frames, Profile profile, QObject *parent)
    : CameraSession(parent), scheduler_(scheduler), frames_(std::move(frames)), profile_(profile)
{
}

SimulatedCamera::~SimulatedCamera() = default;

QImage SimulatedCamera::standInFrame(QSize size, double heading)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient wall(0, 0, 0, size.height());
    wall.setColorAt(0, QColor(70, 80, 95));
    wall.setColorAt(1, QColor(40, 45, 55));
    painter.fillRect(image.rect(), wall);
    const int tableTop = size.height() * 3 / 5;
    painter.fillRect(QRect(0, tableTop, size.width(), size.height() - tableTop), QColor(120, 90, 60));
    // The object's patterned side turns with the heading, so frames differ as the phone walks round.
    const double turn = std::remainder(heading, 2 * M_PI) / (2 * M_PI);
    const int w = size.width() / 4, h = size.height() / 3;
    const QRect object(size.width() / 2 - w / 2, tableTop - h + h / 6, w, h);
    // turn runs from -0.5 to 0.5; taking off the floor keeps the hue in 0..1, and heading 0 gives
    // 0.5.
    painter.fillRect(object, QColor::fromHsvF(float(turn + 0.5 - std::floor(turn + 0.5)), 0.6f, 0.85f));
    painter.setPen(QPen(Qt::white, 2));
    // The remainder brings a full half turn back to the left edge. In a 640 wide frame the object
    // is 160 wide, and heading 0 puts the stripe 80 pixels in.
    const int stripe = object.left() + int((turn + 0.5) * w) % w;
    painter.drawLine(stripe, object.top(), stripe, object.bottom());
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPoint(size.width() / 2, size.height() / 2), 3, 3);
    return image;
}

void SimulatedCamera::requestAccess(AccessAnswer answer)
{
    // Answers before returning, so the caller's handler runs inside this call.
    answer(profile_.accessGranted);
}

void SimulatedCamera::beginConfiguration() {}

void SimulatedCamera::commitConfiguration()
{
    QMutexLocker lock(&mutex_);
    ++configurations_;
}

void SimulatedCamera::removeAllInputsAndOutputs()
{
    QMutexLocker lock(&mutex_);
    // The orientation goes with the output, so it has to be set again after each reconfiguration.
    inputCreated_ = hasInput_ = hasOutput_ = portrait_ = false;
}

bool SimulatedCamera::hasBackWideAngleCamera() const
{
    return profile_.hasBackCamera;
}

bool SimulatedCamera::createDeviceInput()
{
    QMutexLocker lock(&mutex_);
    if (!profile_.hasBackCamera || profile_.inputFails)
        return false;
    inputCreated_ = true;
    return true;
}

bool SimulatedCamera::canAddInput() const
{
    QMutexLocker lock(&mutex_);
    return inputCreated_ && !hasInput_;
}

bool SimulatedCamera::canAddMovieOutput() const
{
    QMutexLocker lock(&mutex_);
    return !hasOutput_;
}

void SimulatedCamera::addInputAndMovieOutput()
{
    QMutexLocker lock(&mutex_);
    // Adds without checking; callers ask canAddInput and canAddMovieOutput beforehand.
    hasInput_ = hasOutput_ = true;
}

bool SimulatedCamera::hasMovieOutput() const
{
    QMutexLocker lock(&mutex_);
    return hasOutput_;
}

void SimulatedCamera::setMovieOrientationPortrait()
{
    QMutexLocker lock(&mutex_);
    // Takes effect only once there is an output, so a call before addInputAndMovieOutput leaves
    // the camera in landscape.
    portrait_ = hasOutput_;
}

bool SimulatedCamera::isPortrait() const
{
    QMutexLocker lock(&mutex_);
    return portrait_;
}

int SimulatedCamera::configurationCount() const
{
    QMutexLocker lock(&mutex_);
    return configurations_;
}

void SimulatedCamera::startRunning()
{
    {
        QMutexLocker lock(&mutex_);
        running_ = true;
    }
    // The caller may be on another thread, so the timer is touched through a queued call on this
    // object's thread, after the lock is released.
    QMetaObject::invokeMethod(this, [this] { updatePreviewTimer(); }, Qt::QueuedConnection);
}

void SimulatedCamera::stopRunning()
{
    {
        QMutexLocker lock(&mutex_);
        running_ = false;
    }
    QMetaObject::invokeMethod(this, [this] { updatePreviewTimer(); }, Qt::QueuedConnection);
}

bool SimulatedCamera::isRunning() const
{
    QMutexLocker lock(&mutex_);
    return running_;
}

void SimulatedCamera::setPreviewWanted(bool wanted)
{
    previewWanted_ = wanted;
    updatePreviewTimer();
}

void SimulatedCamera::updatePreviewTimer()
{
    // Works the wish out afresh from the current flags, so queued updates from quick starts and
    // stops end in the right state whatever their number.
    const bool want = previewWanted_ && isRunning();
    if (!want) {
        previewTimer_.reset();
        return;
    }
    // A timer already running is kept, so a repeated call does not delay the next frame.
    if (previewTimer_)
        return;
    // Whole milliseconds, rounded down: 15 frames per second give 66 ms. A rate of zero counts as
    // 1.
    const auto interval = Scheduler::Duration(1000 / std::max(1, profile_.previewFramesPerSecond));
    previewTimer_ = scheduler_.repeating(interval, [this] { emit frameAvailable(frames_(profile_.frameSize)); });
}

void SimulatedCamera::startRecording(const QString &filePath, RecordingFinished finished)
{
    // Without an output, or during a take, the request is dropped and its callback is not called.
    if (!hasMovieOutput() || writer_)
        return;
    finished_ = std::move(finished);
    recordingPath_ = filePath;
    recordingStart_ = scheduler_.now();
    QSize size = profile_.frameSize;
    // Turns 640x480 into 480x640. captureFrame applies the same rule so its frames match the size
    // given to the writer.
    if (isPortrait() && size.width() > size.height())
        size.transpose();
    writer_ = std::make_unique<QuickTimeWriter>(filePath, size, profile_.framesPerSecond,
                                                profile_.focalLength35mm ? profile_.focalLength35mm(size) : std::nullopt);
    // Taken at once, so even a take shorter than one interval has a frame.
    captureFrame();
    const auto interval = Scheduler::Duration(1000 / std::max(1, profile_.framesPerSecond));
    frameTimer_ = scheduler_.repeating(interval, [this] { captureFrame(); });
}

void SimulatedCamera::captureFrame()
{
    if (!writer_)
        return;
    QSize size = profile_.frameSize;
    if (isPortrait() && size.width() > size.height())
        size.transpose();
    // Frames carry the scheduler time since the start, so a late timer does not shift the frames
    // after it.
    writer_->addFrame(frames_(size), recordingStart_.msecsTo(scheduler_.now()));
}

void SimulatedCamera::stopRecording()
{
    if (!writer_)
        return;
    // Stopped first, so no frame is captured once the writer is finishing.
    frameTimer_.reset();
    const qint64 duration = recordingStart_.msecsTo(scheduler_.now());
    // Moving the writer out marks the take as over, and the callback gets its own path, so a new
    // take can start before the old one reports.
    auto writer = std::move(writer_);
    // The writer reports on its own thread, as a platform's movie output does.
    writer->finish(duration, [path = recordingPath_, finished = std::move(finished_)](const std::optional<QString> &error) {
        if (finished)
            finished(path, error);
    });
    // A moved-from std::function has no specified value, so it is cleared explicitly.
    finished_ = nullptr;
}
