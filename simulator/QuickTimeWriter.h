#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

class QThread;

// Writes a take as a QuickTime movie (Photo-JPEG frames, millisecond time stamps) on
// a thread of its own, so encoding never holds up the main thread. Frames are queued
// in order; `finish` closes the file and reports on the writer's thread. As a phone's
// camera does, it stores the sensor's landscape pixels: a portrait take is written turned
// a quarter counter-clockwise, with a display matrix that turns it upright again.
class QuickTimeWriter final {
public:
    using Finished = std::function<void(const std::optional<QString> &error)>;

    // `frameSize`: the frames as they are to be shown (upright). `focalLength35mm`, when
    // given, is recorded under the key phones use for it.
    QuickTimeWriter(const QString &path, QSize frameSize, int framesPerSecond, std::optional<int> focalLength35mm = {});
    ~QuickTimeWriter();
    QuickTimeWriter(const QuickTimeWriter &) = delete;
    QuickTimeWriter &operator=(const QuickTimeWriter &) = delete;

    // `timeMs` counts from the start of the take.
    void addFrame(const QImage &frame, qint64 timeMs);
    // `durationMs`: the take's length; the last frame is shown until then.
    void finish(qint64 durationMs, Finished finished);

private:
    class Worker;
    QThread *thread_;
    Worker *worker_;
};
