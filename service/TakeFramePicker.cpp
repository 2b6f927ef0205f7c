/*
 * Decodes a take in one pass and turns the sharpest frame of each time window into a JPEG. pick()
 * feeds packets to the decoder; consider() scores a small grey copy of each frame and keeps a
 * reference to the best so far, and writeBest() saves that one when a frame of another window
 * arrives or the take ends. These steps share `best` and `current`, which describe the same frame.
 * Blurred picks can be judged only after that, since the limit comes from the median of all
 * scores. videoType() opens takes through the same openTake() but decodes nothing.
 */
#include "TakeFramePicker.h"

#include "PhotoMetadata.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

QString averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

struct FormatCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};

// A take is a QuickTime/MP4 file and nothing else: no playlist, script or reference that
// would have another file or address read as this take.
std::unique_ptr<AVFormatContext, FormatCloser> openTake(const QString &takePath, int *rc)
{
    AVFormatContext *opened = nullptr;
    AVDictionary *options = nullptr;
    // The restrictions must be in place before the open call, which already parses the file. The
    // "file:" prefix keeps a colon in the path from being read as a protocol name.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
    av_dict_set(&options, "enable_drefs", "0", 0);
    *rc = avformat_open_input(&opened, ("file:" + QFile::encodeName(takePath)).constData(), av_find_input_format("mov"),
                              &options);
    // The open call leaves options it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&options);
    return std::unique_ptr<AVFormatContext, FormatCloser>(*rc < 0 ? nullptr : opened);
}
struct CodecFreer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct ScalerFreer {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// Converts decoded frames to grey (for scoring) or RGB (for writing), keeping the
// full range of the "J" formats that motion-JPEG takes decode to.
class Converter {
public:
    Converter(AVPixelFormat target) : target_(target) {}

    // Scales `frame` to width x height in the target format; false when no scaler can be made or
    // rows are missing. `out` must hold height * outStride bytes.
    bool convert(const AVFrame &frame, int width, int height, uint8_t *out, int outStride)
    {
        auto format = AVPixelFormat(frame.format);
        int fullRange = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
        // The "J" formats have the same layout as the plain ones and differ in range alone, so the
        // range is passed to the scaler separately.
        switch (format) {
        case AV_PIX_FMT_YUVJ420P: format = AV_PIX_FMT_YUV420P; fullRange = 1; break;
        case AV_PIX_FMT_YUVJ422P: format = AV_PIX_FMT_YUV422P; fullRange = 1; break;
        case AV_PIX_FMT_YUVJ444P: format = AV_PIX_FMT_YUV444P; fullRange = 1; break;
        case AV_PIX_FMT_YUVJ440P: format = AV_PIX_FMT_YUV440P; fullRange = 1; break;
        default: break;
        }
        // This call either returns the context it was given or frees it and makes another.
        // Ownership is therefore released first; keeping it in scaler_ would free it twice.
        SwsContext *context = sws_getCachedContext(scaler_.release(), frame.width, frame.height, format, width, height,
                                                   target_, SWS_AREA, nullptr, nullptr, nullptr);
        scaler_.reset(context);
        if (!context)
            return false;
        const int *coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
        // Output is full range; brightness 0 and contrast and saturation of 1 << 16 (1.0 in 16.16
        // fixed point) leave the picture otherwise unchanged.
        sws_setColorspaceDetails(context, coefficients, fullRange, coefficients, 1, 0, 1 << 16, 1 << 16);
        uint8_t *planes[4] = {out, nullptr, nullptr, nullptr};
        int strides[4] = {outStride, 0, 0, 0};
        return sws_scale(context, frame.data, frame.linesize, 0, frame.height, planes, strides) == height;
    }

private:
    AVPixelFormat target_;
    std::unique_ptr<SwsContext, ScalerFreer> scaler_;
};

// How a frame is to be turned (and mirrored) to be seen as recorded: phones store the
// sensor's landscape pixels and say in the track's display matrix how to show them.
QTransform displayTransform(const AVStream &stream)
{
    QTransform transform;
    const auto *matrix = reinterpret_cast<const int32_t *>(av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix)
        return transform;
    // The matrix's own angle is counter-clockwise; a mirrored one has a negative determinant.
    const double determinant = double(matrix[0]) * matrix[4] - double(matrix[1]) * matrix[3];
    if (determinant < 0)
        transform.scale(-1, 1);
    const double angle = -av_display_rotation_get(matrix);
    // A matrix that cannot be inverted has no angle and gives NaN, which must not reach lround.
    if (!std::isfinite(angle))
        return transform;
    // Rounds to whole quarter turns and wraps them into 0..3: 90 degrees gives 1, and -90 gives -1
    // & 3 = 3, or 270 degrees.
    const int quarters = int(std::lround(angle / 90.0)) & 3;
    return transform * QTransform().rotate(90.0 * quarters);
}

// Blur shows at the scale of a few pixels: score at most this wide, whatever the take.
constexpr int kScoringSize = 640;

} // namespace

int TakeFramePicker::Result::written() const
{
    return int(std::count_if(picks.begin(), picks.end(), [](const Pick &p) { return !p.path.isEmpty(); }));
}

int TakeFramePicker::Result::droppedAsBlurred() const
{
    return int(picks.size()) - written();
}

double TakeFramePicker::sharpness(const unsigned char *grey, int width, int height, int stride)
{
    // Without an interior pixel the count n below would be zero or wrong.
    if (width < 3 || height < 3)
        return 0;
    double sum = 0, sumSquares = 0;
    for (int y = 1; y + 1 < height; ++y) {
        const unsigned char *above = grey + (y - 1) * stride, *row = grey + y * stride, *below = grey + (y + 1) * stride;
        for (int x = 1; x + 1 < width; ++x) {
            // Zero on flat areas and even gradients, large at edges. One pixel 10 brighter than a
            // flat surrounding gives 40 there and -10 at its four neighbours; in a 5x5 image that
            // is 2000 / 9, about 222.
            const double laplacian = 4.0 * row[x] - row[x - 1] - row[x + 1] - above[x] - below[x];
            sum += laplacian;
            sumSquares += laplacian * laplacian;
        }
    }
    const double n = double(width - 2) * double(height - 2);
    const double mean = sum / n;
    return sumSquares / n - mean * mean;
}

std::optional<TakeFramePicker::Result> TakeFramePicker::pick(const QString &takePath, const QString &folder,
                                                             const Progress &progress, QString *error) const
{
    auto fail = [error](const QString &message) {
        *error = message;
        return std::nullopt;
    };
    int rc = 0;
    std::unique_ptr<AVFormatContext, FormatCloser> format = openTake(takePath, &rc);
    if (!format)
        return fail(QStringLiteral("the take cannot be read: %1").arg(averror(rc)));
    if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0)
        return fail(QStringLiteral("the take cannot be read: %1").arg(averror(rc)));
    const AVCodec *codec = nullptr;
    const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (streamIndex < 0 || !codec)
        return fail(QStringLiteral("the take holds no video that can be decoded"));
    const AVStream *stream = format->streams[streamIndex];
    const QTransform upright = displayTransform(*stream);
    // A phone states its lens in the take; the frames carry it on in their Exif, as photos do.
    std::optional<int> focal35mm;
    if (const AVDictionaryEntry *lens = av_dict_get(format->metadata, PhotoMetadata::quickTimeFocalLength35mmKey, nullptr, 0)) {
        bool ok = false;
        const double value = QByteArray(lens->value).toDouble(&ok);
        // Values outside 5 to 1000 mm, NaN included, leave the lens unset, and the frames are then
        // written without it.
        if (ok && value >= 5 && value <= 1000)
            focal35mm = int(std::lround(value));
    }
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0)
        return fail(QStringLiteral("the take's video cannot be decoded"));
    // Zero lets the decoder choose its thread count; it has to be set before the decoder is
    // opened.
    decoder->thread_count = 0;
    if ((rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
        return fail(QStringLiteral("the take's video cannot be decoded: %1").arg(averror(rc)));

    // Times in the stream's own ticks, so windows split the take exactly.
    const qint64 start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    qint64 duration = stream->duration;
    // The container's length is in microseconds: 10,000,000 becomes 6000 ticks at a time base of
    // 1/600.
    if (duration <= 0 && format->duration > 0)
        duration = av_rescale_q(format->duration, AV_TIME_BASE_Q, stream->time_base);
    if (duration <= 0)
        return fail(QStringLiteral("the take's length is unknown"));
    const double secondsPerTick = av_q2d(stream->time_base);

    const int windows = std::max(1, settings_.frameCount);
    Result result;
    Converter toGrey(AV_PIX_FMT_GRAY8), toRgb(AV_PIX_FMT_RGB24);
    std::vector<uint8_t> grey;
    FramePtr best(av_frame_alloc()), frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!best || !frame || !packet)
        return fail(QStringLiteral("out of memory"));
    // Window -1 means that no frame is held.
    Pick current{-1, 0, -1, {}};
    QString writeError;

    // Writes the held frame at full size, upright, and resets the state. The first failing step
    // ends the chain and sets writeError, which stops the reading loop and makes pick() fail.
    auto writeBest = [&] {
        if (current.window < 0)
            return;
        QImage image(best->width, best->height, QImage::Format_RGB888);
        // Numbered by window from 1, so a window without frames leaves a gap in the names.
        const QString path = QDir(folder).filePath(QStringLiteral("frame-%1.jpg").arg(current.window + 1, 4, 10, QLatin1Char('0')));
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        QFile file(path);
        if (image.isNull() || !toRgb.convert(*best, best->width, best->height, image.bits(), int(image.bytesPerLine()))
            || !buffer.open(QIODevice::WriteOnly)
            || !(upright.isIdentity() ? image : image.transformed(upright)).save(&buffer, "JPEG", 95)
            || !file.open(QIODevice::WriteOnly)
            || file.write(focal35mm ? PhotoMetadata::withFocalLength35mm(jpeg, *focal35mm) : jpeg) < 0 || !file.flush())
            writeError = QStringLiteral("cannot write the frame %1").arg(path);
        current.path = path;
        result.picks.push_back(current);
        av_frame_unref(best.get());
        current = Pick{-1, 0, -1, {}};
    };

    auto consider = [&](AVFrame &decoded) {
        ++result.framesDecoded;
        const qint64 ticks = (decoded.best_effort_timestamp == AV_NOPTS_VALUE ? start : decoded.best_effort_timestamp) - start;
        const double seconds = double(ticks) * secondsPerTick;
        // Multiplying before dividing keeps the windows even: with 80 windows over 6000 ticks,
        // tick 150 falls in window 2. Tick 6000 would give 80 and is clamped to 79.
        const int window = int(std::clamp<qint64>(ticks * windows / duration, 0, windows - 1));
        if (window != current.window)
            writeBest();
        const double scale = std::min(1.0, double(kScoringSize) / std::max(decoded.width, decoded.height));
        // The longer side is brought down to 640, so 1280x720 is scored at 640x360; smaller frames
        // are not enlarged. At least 3 pixels a side leaves sharpness() an interior.
        const int width = std::max(3, int(decoded.width * scale)), height = std::max(3, int(decoded.height * scale));
        grey.resize(size_t(width) * size_t(height));
        if (!toGrey.convert(decoded, width, height, grey.data(), width))
            return;
        const double score = sharpness(grey.data(), width, height, width);
        // On a tie the earlier frame stays.
        if (current.window == window && score <= current.sharpness)
            return;
        // The target of av_frame_ref must be empty. The new reference shares the pixels and keeps
        // them alive after drain() lets go of its own frame.
        av_frame_unref(best.get());
        if (av_frame_ref(best.get(), &decoded) < 0)
            return;
        current = Pick{window, qint64(std::llround(seconds * 1000)), score, {}};
        if (progress)
            progress(std::clamp(double(ticks) / double(duration), 0.0, 1.0));
    };

    auto drain = [&] {
        // Ends when the decoder wants more input or is finished. Emptying it after each packet
        // lets it accept the next one.
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            consider(*frame);
            av_frame_unref(frame.get());
        }
    };

    // Damaged packets are skipped: a take with a few bad frames still has the others.
    while (writeError.isEmpty() && (rc = av_read_frame(format.get(), packet.get())) >= 0) {
        if (packet->stream_index == streamIndex && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            drain();
        av_packet_unref(packet.get());
    }
    // A read error after some frames were decoded is tolerated, and the picks so far are used.
    if (rc < 0 && rc != AVERROR_EOF && result.framesDecoded == 0)
        return fail(QStringLiteral("the take cannot be read: %1").arg(averror(rc)));
    // An empty packet makes the decoder hand out the frames it still holds back. The last window
    // then needs its own writeBest(), as no later frame triggers it.
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    writeBest();
    if (!writeError.isEmpty())
        return fail(writeError);
    if (result.picks.empty())
        return fail(QStringLiteral("the take holds no frames that can be decoded"));

    std::vector<double> scores;
    for (const Pick &p : result.picks)
        scores.push_back(p.sharpness);
    // Puts the median in its place without a full sort; an even count takes the upper one. Scores
    // 40, 100, 120, 200 give 120, so a share of 0.5 sets the limit at 60 and drops the first.
    std::nth_element(scores.begin(), scores.begin() + long(scores.size() / 2), scores.end());
    const double threshold = settings_.blurredBelow * scores[scores.size() / 2];
    for (Pick &p : result.picks)
        if (p.sharpness < threshold) {
            QFile::remove(p.path);
            // The pick stays in the list with an empty path, which is how written() and
            // droppedAsBlurred() tell the two apart.
            p.path.clear();
        }
    if (progress)
        progress(1.0);
    return result;
}

QByteArray TakeFramePicker::videoType(const QString &takePath)
{
    int rc = 0;
    const std::unique_ptr<AVFormatContext, FormatCloser> format = openTake(takePath, &rc);
    if (!format)
        return {};
    bool hasVideo = false;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        hasVideo = hasVideo || format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (!hasVideo)
        return {};
    // QuickTime files carry a brand starting with "qt"; a different or absent brand counts as MP4.
    const AVDictionaryEntry *brand = av_dict_get(format->metadata, "major_brand", nullptr, 0);
    return brand && QByteArray(brand->value).startsWith("qt") ? QByteArrayLiteral("video/quicktime")
                                                             : QByteArrayLiteral("video/mp4");
}
