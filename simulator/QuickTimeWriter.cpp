/*
 * Writes images as a Motion JPEG movie in a MOV container, off the caller's thread. The public
 * methods post calls to a Worker on a thread of its own, whose event queue runs them in order:
 * open, the frames, the end. A frame waits in pending_ until the next frame's time, or the movie's
 * duration, tells how long it lasts. The first error is kept, stops further writing and goes to
 * the finished callback. No frame may be added after finish, as the worker is deleted once its
 * thread ends.
 */
#include "QuickTimeWriter.h"

#include "PhotoMetadata.h"

#include <QBuffer>
#include <QThread>
#include <QTransform>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
}

namespace {
QString averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}
} // namespace

class QuickTimeWriter::Worker final : public QObject {
public:
    Worker(QString path, QSize size, int fps, std::optional<int> focal35mm)
        : path_(std::move(path)), size_(size), fps_(fps), focal35mm_(focal35mm)
    {
    }
    ~Worker() override { close(); }

    void open()
    {
        const QByteArray file = path_.toLocal8Bit();
        int rc = avformat_alloc_output_context2(&context_, nullptr, "mov", file.constData());
        if (rc < 0 || !context_)
            return fail(QStringLiteral("Cannot create the movie: %1").arg(averror(rc)));
        stream_ = avformat_new_stream(context_, nullptr);
        if (!stream_)
            return fail(QStringLiteral("Cannot create the movie's video track."));
        // Milliseconds are a request: writing the header may change the stream's time base, which
        // is why writePending rescales.
        stream_->time_base = AVRational{1, 1000};
        stream_->avg_frame_rate = AVRational{fps_, 1};
        AVCodecParameters *parameters = stream_->codecpar;
        parameters->codec_type = AVMEDIA_TYPE_VIDEO;
        parameters->codec_id = AV_CODEC_ID_MJPEG;
        // Upright movies are stored lying down: a size of 1080 x 1920 gives a 1920 x 1080 track,
        // and addFrame turns the pixels to match.
        const QSize stored = portrait() ? size_.transposed() : size_;
        parameters->width = stored.width();
        parameters->height = stored.height();
        parameters->format = AV_PIX_FMT_YUVJ420P;
        if (portrait()) {
            // Shown turned a quarter clockwise, as a phone held upright records.
            auto *matrix = reinterpret_cast<int32_t *>(av_stream_new_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
            if (!matrix)
                return fail(QStringLiteral("Out of memory."));
            av_display_rotation_set(matrix, 90);
        }
        // The lens, in the movie's key-value metadata as a phone writes it.
        AVDictionary *options = nullptr;
        if (focal35mm_) {
            av_dict_set(&context_->metadata, PhotoMetadata::quickTimeFocalLength35mmKey, QByteArray::number(*focal35mm_).constData(), 0);
            // Without this flag the muxer leaves out keys it does not know, and the focal length
            // would be lost.
            av_dict_set(&options, "movflags", "use_metadata_tags", 0);
        }
        rc = avio_open(&context_->pb, file.constData(), AVIO_FLAG_WRITE);
        if (rc < 0) {
            av_dict_free(&options);
            return fail(QStringLiteral("Cannot open %1: %2").arg(path_, averror(rc)));
        }
        rc = avformat_write_header(context_, &options);
        av_dict_free(&options);
        if (rc < 0)
            return fail(QStringLiteral("Cannot write the movie header: %1").arg(averror(rc)));
    }

    void addFrame(const QImage &frame, qint64 timeMs)
    {
        if (error_)
            return;
        // Frames at 0, 33 and 70 ms give the first 33 ms and the second 37; the third waits. Times
        // must therefore rise from frame to frame.
        if (pending_.second >= 0)
            writePending(timeMs - pending_.second);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImage scaled = frame.size() == size_ ? frame : frame.scaled(size_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // The display matrix set in open undoes this counter-clockwise turn on playback.
        if (portrait())
            scaled = scaled.transformed(QTransform().rotate(-90));
        if (!scaled.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", 80))
            return fail(QStringLiteral("Cannot encode a frame."));
        pending_ = {jpeg, timeMs};
    }

    void finish(qint64 durationMs, const Finished &finished)
    {
        // The last frame runs to the end of the movie, and for at least 1 ms even if durationMs is
        // not later than its start.
        if (!error_ && pending_.second >= 0)
            writePending(std::max<qint64>(1, durationMs - pending_.second));
        // A trailer needs a written header. error_ is set when open failed, so this test covers
        // that case too.
        if (!error_) {
            const int rc = av_write_trailer(context_);
            if (rc < 0)
                fail(QStringLiteral("Cannot finish the movie: %1").arg(averror(rc)));
        }
        // Closed before the callback, so the file is no longer held open when finished runs. That
        // happens on the worker's thread, and an empty optional means success.
        close();
        finished(error_);
    }

private:
    bool portrait() const { return size_.height() > size_.width(); }

    void writePending(qint64 durationMs)
    {
        AVPacket *packet = av_packet_alloc();
        const QByteArray &jpeg = pending_.first;
        if (av_new_packet(packet, int(jpeg.size())) < 0) {
            av_packet_free(&packet);
            return fail(QStringLiteral("Out of memory."));
        }
        memcpy(packet->data, jpeg.constData(), size_t(jpeg.size()));
        packet->pts = packet->dts = pending_.second;
        packet->duration = std::max<qint64>(1, durationMs);
        // A JPEG stands alone, so playback can start at this frame.
        packet->flags |= AV_PKT_FLAG_KEY;
        packet->stream_index = stream_->index;
        av_packet_rescale_ts(packet, AVRational{1, 1000}, stream_->time_base);
        const int rc = av_interleaved_write_frame(context_, packet);
        av_packet_free(&packet);
        pending_ = {QByteArray(), -1};
        if (rc < 0)
            fail(QStringLiteral("Cannot write a frame: %1").arg(averror(rc)));
    }

    void fail(const QString &message)
    {
        if (!error_)
            error_ = message;
    }

    void close()
    {
        // finish closes and the destructor closes again; the null context makes the second call do
        // nothing.
        if (!context_)
            return;
        if (context_->pb)
            avio_closep(&context_->pb);
        avformat_free_context(context_);
        context_ = nullptr;
    }

    QString path_;
    QSize size_;
    int fps_;
    std::optional<int> focal35mm_;
    AVFormatContext *context_ = nullptr;
    AVStream *stream_ = nullptr;
    // A frame is written once the next one (or the end) gives its duration.
    std::pair<QByteArray, qint64> pending_{QByteArray(), -1};
    std::optional<QString> error_;
};

QuickTimeWriter::QuickTimeWriter(const QString &path, QSize frameSize, int framesPerSecond, std::optional<int> focalLength35mm)
    : thread_(new QThread), worker_(new Worker(path, frameSize, framesPerSecond, focalLength35mm))
{
    thread_->setObjectName(QStringLiteral("simulator.camera.writer"));
    worker_->moveToThread(thread_);
    // Deleting the worker closes a file that is still open, through its destructor.
    QObject::connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    QObject::connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
    thread_->start();
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->open(); }, Qt::QueuedConnection);
}

// The quit is queued behind calls already posted, so those frames are still handled, but without
// finish no trailer is written.
QuickTimeWriter::~QuickTimeWriter()
{
    // The thread ends itself after finishing; a writer dropped unfinished closes its file.
    if (thread_)
        QMetaObject::invokeMethod(worker_, [t = thread_] { t->quit(); }, Qt::QueuedConnection);
}

void QuickTimeWriter::addFrame(const QImage &frame, qint64 timeMs)
{
    QMetaObject::invokeMethod(worker_, [w = worker_, frame, timeMs] { w->addFrame(frame, timeMs); }, Qt::QueuedConnection);
}

void QuickTimeWriter::finish(qint64 durationMs, Finished finished)
{
    QMetaObject::invokeMethod(
        worker_,
        [w = worker_, t = thread_, durationMs, finished = std::move(finished)] {
            w->finish(durationMs, finished);
            t->quit();
        },
        Qt::QueuedConnection);
    // finish has posted its own quit. Forgetting the thread keeps the destructor from posting to a
    // worker that may be gone.
    thread_ = nullptr;
}
