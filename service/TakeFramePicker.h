#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Picks the photos a take is modelled from: the take's length is cut into `frameCount`
// equal windows, the sharpest frame of each window is written as a JPEG, and picks
// much blurrier than the take's typical pick are dropped again. Decodes the take once,
// holding one frame per window at most, so memory does not grow with the take.
class TakeFramePicker {
public:
    struct Settings {
        int frameCount = 80;
        // A pick whose sharpness is below this share of the median pick is blurred.
        double blurredBelow = 0.5;
    };

    struct Pick {
        int window = 0;
        qint64 timeMs = 0;
        double sharpness = 0;
        QString path; // empty when dropped as blurred
    };

    struct Result {
        int framesDecoded = 0;
        std::vector<Pick> picks; // one per window that had a frame, in time order
        int written() const;
        int droppedAsBlurred() const;
    };

    using Progress = std::function<void(double fraction)>;

    explicit TakeFramePicker(Settings settings) : settings_(settings) {}

    // Writes "frame-NNNN.jpg" files into `folder` (which must exist). Nothing with
    // `error` set when the take cannot be read or holds no video.
    std::optional<Result> pick(const QString &takePath, const QString &folder, const Progress &progress,
                               QString *error) const;

    // The media type of a take the decoder opens ("video/quicktime" or "video/mp4");
    // empty for anything it does not read as a take with video.
    static QByteArray videoType(const QString &takePath);

    // Variance of the Laplacian of an 8-bit grey image: high for sharp detail, low
    // for blur.
    static double sharpness(const unsigned char *grey, int width, int height, int stride);

private:
    Settings settings_;
};
