// Makes the object's region masks of held-out photos from a few hand-chosen seeds, by a
// graph cut on colour (OpenCV's GrabCut); the masks are made once and committed, and each
// is checked by eye on the outline image written beside it.
//
//   region-masks SEEDS IMAGES OUT
//
// SEEDS holds lines "PHOTO rect X Y W H" (the object lies inside, nothing outside is the
// object), "PHOTO fg X0 Y0 X1 Y1 R" and "PHOTO bg X0 Y0 X1 Y1 R" (strokes of radius R
// that are surely the object or surely not), in the photo's pixels; '#' starts a comment.
// Writes OUT/PHOTO.png (255: the object) and OUT/check/PHOTO.jpg (the outline in green,
// object strokes blue, background strokes red).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTextStream>

#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <map>

namespace {

struct Stroke {
    cv::Point a, b;
    int radius = 1;
    bool object = true;
};

struct Seeds {
    cv::Rect rect;
    std::vector<Stroke> strokes;
};

cv::Mat fromQImage(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    return cv::Mat(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar *>(rgb.constBits()), size_t(rgb.bytesPerLine())).clone();
}

// The largest part of the cut, with the holes in it filled: the region is one object.
cv::Mat cleaned(const cv::Mat &object)
{
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(object, labels, stats, centroids, 8);
    int largest = 0;
    for (int i = 1; i < count; ++i)
        if (largest == 0 || stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(largest, cv::CC_STAT_AREA))
            largest = i;
    cv::Mat region = cv::Mat::zeros(object.size(), CV_8U);
    if (largest == 0)
        return region;
    region.setTo(255, labels == largest);
    std::vector<std::vector<cv::Point>> outer;
    cv::findContours(region.clone(), outer, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    cv::drawContours(region, outer, -1, cv::Scalar(255), cv::FILLED);
    return region;
}

cv::Mat cut(const cv::Mat &photo, const Seeds &seeds)
{
    // At most 1400 pixels on the long side: the cut's cost grows with the pixels.
    const double f = std::min(1.0, 1400.0 / double(std::max(photo.cols, photo.rows)));
    cv::Mat small, bgr;
    cv::resize(photo, small, cv::Size(), f, f, cv::INTER_AREA);
    cv::cvtColor(small, bgr, cv::COLOR_RGB2BGR);
    const cv::Rect rect(int(seeds.rect.x * f), int(seeds.rect.y * f), int(seeds.rect.width * f), int(seeds.rect.height * f));
    cv::Mat labels(small.size(), CV_8U, cv::Scalar(cv::GC_BGD));
    labels(rect & cv::Rect(0, 0, small.cols, small.rows)).setTo(cv::GC_PR_FGD);
    for (const Stroke &s : seeds.strokes)
        cv::line(labels, s.a * f, s.b * f, cv::Scalar(s.object ? cv::GC_FGD : cv::GC_BGD), std::max(1, int(2 * s.radius * f)));
    cv::Mat background, foreground;
    cv::grabCut(bgr, labels, rect, background, foreground, 8, cv::GC_INIT_WITH_MASK);
    cv::Mat object = (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD), full;
    cv::resize(object, full, photo.size(), 0, 0, cv::INTER_LINEAR);
    cv::threshold(full, full, 127, 255, cv::THRESH_BINARY);
    return cleaned(full);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: region-masks SEEDS IMAGES OUT\n");
        return 2;
    }
    QFile file(arguments[1]);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(arguments[1]));
        return 1;
    }
    std::map<QString, Seeds> photos;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().section('#', 0, 0).trimmed();
        const QStringList f = line.split(' ', Qt::SkipEmptyParts);
        if (f.isEmpty())
            continue;
        std::vector<int> n;
        for (int i = 2; i < f.size(); ++i)
            n.push_back(f[i].toInt());
        if (f.value(1) == "rect" && n.size() == 4)
            photos[f[0]].rect = {n[0], n[1], n[2], n[3]};
        else if ((f.value(1) == "fg" || f.value(1) == "bg") && n.size() == 5)
            photos[f[0]].strokes.push_back({{n[0], n[1]}, {n[2], n[3]}, n[4], f[1] == "fg"});
        else {
            std::fprintf(stderr, "cannot read the line: %s\n", qPrintable(line));
            return 1;
        }
    }
    const QDir out(arguments[3]);
    QDir().mkpath(out.filePath("check"));
    for (const auto &[name, seeds] : photos) {
        const QString path = QDir(arguments[2]).entryInfoList({name + ".*"}, QDir::Files).value(0).filePath();
        const cv::Mat photo = fromQImage(QImage(path));
        if (photo.empty() || seeds.rect.area() == 0) {
            std::fprintf(stderr, "%s: no photo or no rectangle\n", qPrintable(name));
            return 1;
        }
        const cv::Mat region = cut(photo, seeds);
        QImage(region.data, region.cols, region.rows, int(region.step), QImage::Format_Grayscale8).save(out.filePath(name + ".png"));
        cv::Mat check = photo.clone();
        std::vector<std::vector<cv::Point>> outline;
        cv::findContours(region.clone(), outline, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
        cv::drawContours(check, outline, -1, cv::Scalar(0, 255, 0), 3);
        for (const Stroke &s : seeds.strokes)
            cv::line(check, s.a, s.b, s.object ? cv::Scalar(0, 0, 255) : cv::Scalar(255, 0, 0), 3);
        cv::rectangle(check, seeds.rect, cv::Scalar(255, 255, 0), 2);
        cv::resize(check, check, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        QImage(check.data, check.cols, check.rows, int(check.step), QImage::Format_RGB888).save(out.filePath("check/" + name + ".jpg"));
        std::printf("%s: %.1f %% of the frame\n", qPrintable(name), 100.0 * cv::countNonZero(region) / double(region.total()));
    }
    return 0;
}
