/*
 * Turns a folder of colour frames, depth maps and poses into a Recording, then decodes its frames
 * one at a time on request. read() picks the layout from the files present and hands over to one
 * reader, which fills in paths, intrinsics and poses; colour and depth images are not decoded at
 * that stage beyond their sizes. settleConvention() then runs last, decoding a few frames through
 * a FrameReader to test how the poses are to be read. Failures return empty or false with a
 * message in `error`, while oddities that can be lived with go into the notes. A FrameReader
 * refers to its Recording throughout, so the Recording must outlive it.
 */
#include "RgbdRecording.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextStream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace RgbdRecording {

namespace {

const QStringList colourPatterns{QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.png")};

// The order is that of the names as text, so files paired by position need zero-padded numbers:
// 10.png sorts before 2.png.
QStringList sortedFiles(const QDir &dir, const QStringList &patterns)
{
    QStringList names = dir.entryList(patterns, QDir::Files, QDir::Name);
    for (QString &name : names)
        name = dir.filePath(name);
    return names;
}

// Whitespace- or comma-separated numbers of a line; none when any is not a number.
std::optional<std::vector<double>> numbers(const QString &line)
{
    std::vector<double> out;
    // Runs of separators count as one, so "1, 2" gives two numbers and "1,,2" gives two as well:
    // an empty field does not hold its place. An empty line gives an empty list, not a failure.
    for (const QString &token : line.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const double value = token.toDouble(&ok);
        // Infinities and NaN are kept as non-finite values instead of failing the line. A pose
        // lost by tracking then still counts sixteen numbers, which lets the callers tell it from
        // a malformed file.
        if (!ok && token.compare(QLatin1String("-inf"), Qt::CaseInsensitive) != 0
            && token.compare(QLatin1String("inf"), Qt::CaseInsensitive) != 0
            && token.compare(QLatin1String("nan"), Qt::CaseInsensitive) != 0)
            return std::nullopt;
        out.push_back(ok ? value : std::numeric_limits<double>::quiet_NaN());
    }
    return out;
}

// Blank lines are dropped, so an index into the result is not the line's number in the file. An
// empty file gives an empty list; `error` is written only when the file cannot be opened.
std::optional<QStringList> lines(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QStringList out;
    QTextStream stream(&file);
    while (!stream.atEnd()) {
        const QString line = stream.readLine().trimmed();
        if (!line.isEmpty())
            out << line;
    }
    return out;
}

// The values are taken row by row: value 7 lands at row 1, column 3, the y of the translation.
// None is returned both for a wrong count and for an unusable pose, so a caller that must tell
// them apart checks the count itself.
std::optional<Eigen::Matrix4d> matrix(const std::vector<double> &values)
{
    if (values.size() != 16)
        return std::nullopt;
    Eigen::Matrix4d m;
    for (int i = 0; i < 16; ++i)
        m(i / 4, i % 4) = values[size_t(i)];
    // Lost tracking is written as infinities or NaN.
    if (!m.allFinite() || std::abs(m.block<3, 3>(0, 0).determinant() - 1) > 0.05)
        return std::nullopt;
    return m;
}

// An unreadable image gives an invalid size of -1 x -1, which passes into the intrinsics and is
// caught by the width check in read().
QSize imageSize(const QString &path)
{
    return QImageReader(path).size();
}

// `k` holds fx, fy, cx, cy in that order and must already belong to an image of this size, as
// nothing is scaled here.
CameraIntrinsics intrinsicsOf(const std::array<double, 4> &k, QSize size)
{
    return CameraIntrinsics{size.width(), size.height(), k[0], k[1], k[2], k[3]};
}

// The same field of view at another size.
CameraIntrinsics scaled(const CameraIntrinsics &k, QSize size)
{
    // Pixel centres lie at whole coordinates, so the image starts at -0.5 and the centre is
    // shifted by half a pixel before scaling and back after. Going from 640 to 320 wide, cx 319.5
    // becomes 320 * 0.5 - 0.5 = 159.5, still the middle.
    const double sx = double(size.width()) / k.width, sy = double(size.height()) / k.height;
    return CameraIntrinsics{size.width(), size.height(), k.fx * sx, k.fy * sy, (k.cx + 0.5) * sx - 0.5,
                            (k.cy + 0.5) * sy - 0.5};
}

// Open3D's PinholeCameraIntrinsic JSON: width, height and a column-major 3 x 3 matrix.
std::optional<std::array<double, 4>> open3dIntrinsics(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Malformed JSON yields an empty object and so an empty array, which the size check below
    // rejects. No message is set, since the caller simply tries the next file.
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonArray m = o.value(QLatin1String("intrinsic_matrix")).toArray();
    if (m.size() != 9)
        return std::nullopt;
    // Stored by columns, the third column starts at index 6, so cx and cy sit at 6 and 7; in a
    // matrix stored by rows they would be at 2 and 5. An entry that is not a number reads as 0,
    // which the check on the focal lengths catches.
    const std::array<double, 4> k{m[0].toDouble(), m[4].toDouble(), m[6].toDouble(), m[7].toDouble()};
    if (!(k[0] > 0 && k[1] > 0))
        return std::nullopt;
    return k;
}

// Colour and depth are matched by position in their sorted lists, and a pose by the frame number
// in its trajectory header, which therefore has to count from 0 in the same order.
bool readOpen3D(const QDir &dir, const Options &options, Recording *r, QString *error)
{
    const QStringList colour = sortedFiles(QDir(dir.filePath(QStringLiteral("image"))), colourPatterns);
    const QStringList depth = sortedFiles(QDir(dir.filePath(QStringLiteral("depth"))), {QStringLiteral("*.png"), QStringLiteral("*.tif"), QStringLiteral("*.tiff")});
    if (colour.isEmpty() || depth.isEmpty()) {
        *error = QStringLiteral("image/ or depth/ of %1 holds no frames.").arg(dir.path());
        return false;
    }
    if (colour.size() != depth.size())
        r->notes << QStringLiteral("image/ holds %1 frames and depth/ %2: the first %3 of each are paired.")
                        .arg(colour.size()).arg(depth.size()).arg(std::min(colour.size(), depth.size()));
    const int count = int(std::min(colour.size(), depth.size()));

    // A trajectory beside image/ and depth/ comes before one in scene/; of several in one folder
    // the first by name is used.
    QStringList logs = sortedFiles(dir, {QStringLiteral("*.log")});
    logs += sortedFiles(QDir(dir.filePath(QStringLiteral("scene"))), {QStringLiteral("*.log")});
    if (logs.isEmpty()) {
        *error = QStringLiteral("no .log trajectory in %1 or its scene/ folder.").arg(dir.path());
        return false;
    }
    const auto text = lines(logs.first(), error);
    if (!text)
        return false;
    // Each frame takes five lines once blank ones are gone, so a ten-line file holds two frames,
    // starting at indices 0 and 5.
    if (text->size() < 5 || text->size() % 5 != 0) {
        *error = QStringLiteral("%1 is not a trajectory (.log): it should hold a header line and four matrix rows per frame.")
                     .arg(logs.first());
        return false;
    }
    std::map<int, Eigen::Matrix4d> poses;
    for (int i = 0; i + 4 < text->size(); i += 5) {
        const auto header = numbers((*text)[i]);
        std::vector<double> values;
        for (int row = 1; row <= 4; ++row) {
            const auto n = numbers((*text)[i + row]);
            if (n)
                values.insert(values.end(), n->begin(), n->end());
        }
        const auto m = matrix(values);
        // A wrong number of values means the file is malformed and ends the read. Sixteen values
        // that matrix() refused are a frame whose tracking was lost: it just gets no entry in
        // `poses`.
        if (!header || header->size() != 3 || values.size() != 16) {
            *error = QStringLiteral("%1 is not a trajectory (.log): line %2 is not a frame's header and four matrix rows.")
                         .arg(logs.first()).arg(i + 1);
            return false;
        }
        // When a frame number repeats, the later pose replaces the earlier one.
        if (m)
            poses[int((*header)[0])] = *m;
    }

    // Intrinsics given by the caller win over any JSON. Otherwise the files are tried in name
    // order until one holds a usable matrix, so unrelated JSON files beside it do no harm.
    std::optional<std::array<double, 4>> k = options.intrinsics;
    if (!k) {
        for (const QString &json : sortedFiles(dir, {QStringLiteral("*.json")}))
            if ((k = open3dIntrinsics(json)))
                break;
    }
    if (!k) {
        *error = QStringLiteral("the intrinsics of %1 are unknown: give --intrinsics fx,fy,cx,cy or put Open3D's "
                                "camera intrinsic JSON beside image/ and depth/.")
                     .arg(dir.path());
        return false;
    }
    r->layout = Layout::Open3D;
    // The image size comes from the first colour frame, not from the JSON, and stands for the
    // whole recording. The depth's intrinsics are derived from it, so this assignment must come
    // first.
    r->colourIntrinsics = intrinsicsOf(*k, imageSize(colour.first()));
    r->depthIntrinsics = scaled(r->colourIntrinsics, imageSize(depth.first()));
    for (int i = 0; i < count; ++i) {
        Frame f;
        f.colour = colour[i];
        f.depth = depth[i];
        // A frame without a pose stays in the list, which keeps positions in step with the files;
        // read() names it in the notes.
        if (poses.count(i))
            f.cameraToWorld = poses[i];
        r->frames.push_back(f);
    }
    return true;
}

// A 3 x 3 camera matrix written row by row in `name`; none with `error` set otherwise.
std::optional<std::vector<double>> cameraMatrix(const QDir &dir, const QString &name, QString *error)
{
    const auto text = lines(dir.filePath(name), error);
    if (!text)
        return std::nullopt;
    std::vector<double> values;
    // Lines that hold anything but numbers are skipped, and the rest are joined before counting,
    // so it does not matter how the nine values are spread over lines.
    for (const QString &line : *text)
        if (const auto n = numbers(line))
            values.insert(values.end(), n->begin(), n->end());
    if (values.size() != 9 || !(values[0] > 0) || !(values[4] > 0)) {
        *error = QStringLiteral("%1 of %2 is not a 3 x 3 matrix.").arg(name, dir.path());
        return std::nullopt;
    }
    return values;
}

// The colour files lead: each one's depth and pose are looked up by the shared stem. A missing
// depth map drops the frame, while a missing or unusable pose leaves it in without one.
bool readPerFrame(const QDir &dir, Recording *r, QString *error)
{
    const QStringList colour = sortedFiles(dir, {QStringLiteral("frame-*.color.jpg"), QStringLiteral("frame-*.color.png")});
    const auto k3 = cameraMatrix(dir, QStringLiteral("camera-intrinsics.txt"), error);
    if (!k3)
        return false;
    const std::vector<double> &values = *k3;
    r->layout = Layout::PerFrame;
    for (const QString &path : colour) {
        // The part before the first dot is kept: "frame-000012.color.jpg" gives "frame-000012".
        const QString stem = QFileInfo(path).fileName().section(QLatin1Char('.'), 0, 0);
        Frame f;
        f.colour = path;
        f.depth = dir.filePath(stem + QStringLiteral(".depth.png"));
        if (!QFileInfo::exists(f.depth)) {
            r->notes << QStringLiteral("%1 has no depth map and is left out.").arg(stem);
            continue;
        }
        // The message goes to a local string because a missing pose file is no failure of the
        // recording and must not leave text in `error`.
        QString poseError;
        if (const auto pose = lines(dir.filePath(stem + QStringLiteral(".pose.txt")), &poseError)) {
            std::vector<double> m;
            for (const QString &line : *pose)
                if (const auto n = numbers(line))
                    m.insert(m.end(), n->begin(), n->end());
            f.cameraToWorld = matrix(m);
        }
        r->frames.push_back(f);
    }
    if (r->frames.empty()) {
        *error = QStringLiteral("%1 holds no frame-NNNNNN.color and .depth pairs.").arg(dir.path());
        return false;
    }
    // One matrix for both: the depth's is the colour's at the depth's size.
    const QSize colourSize = imageSize(r->frames.front().colour), depthSize = imageSize(r->frames.front().depth);
    // Stored by rows, the matrix has fx at 0, cx at 2, fy at 4 and cy at 5.
    r->colourIntrinsics = CameraIntrinsics{colourSize.width(), colourSize.height(), values[0], values[4], values[2], values[5]};
    r->depthIntrinsics = scaled(r->colourIntrinsics, depthSize);
    return true;
}

// The depth files decide which frames exist: each one's number picks its video frame and its pose,
// so a video frame without a depth map is not listed.
bool readStrayScanner(const QDir &dir, Recording *r, QString *error)
{
    const auto k3 = cameraMatrix(dir, QStringLiteral("camera_matrix.csv"), error);
    if (!k3)
        return false;
    const std::vector<double> &values = *k3;
    const auto odometry = lines(dir.filePath(QStringLiteral("odometry.csv")), error);
    if (!odometry)
        return false;
    // timestamp, frame, x, y, z, qx, qy, qz, qw; a header line first.
    std::map<int, Eigen::Matrix4d> poses;
    // The header line is made of words, so numbers() refuses it and it is skipped here like any
    // other row that cannot be used.
    for (const QString &line : *odometry) {
        const auto n = numbers(line);
        if (!n || n->size() < 9)
            continue;
        // Eigen's constructor takes w first, whereas the file has it last, hence index 8 before 5,
        // 6 and 7.
        const Eigen::Quaterniond q((*n)[8], (*n)[5], (*n)[6], (*n)[7]);
        // Written as a negated comparison so that a NaN norm is refused too. Small rounding in the
        // file passes and is removed by normalising below.
        if (!(std::abs(q.norm() - 1) < 0.05))
            continue;
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.block<3, 3>(0, 0) = q.normalized().toRotationMatrix();
        m.block<3, 1>(0, 3) = Eigen::Vector3d((*n)[2], (*n)[3], (*n)[4]);
        // The phone's camera looks down -Z with +Y up.
        m.block<3, 1>(0, 1) *= -1;
        // Turning both axes is a half turn about the camera's X, so the determinant stays +1;
        // negating one column alone would mirror the pose. The translation column is left as it
        // is, since the camera does not move.
        m.block<3, 1>(0, 2) *= -1;
        poses[int((*n)[1])] = m;
    }
    const QString video = dir.filePath(QStringLiteral("rgb.mp4"));
    // Opened to prove that the video can be read and to get its size; FrameReader opens its own
    // capture for decoding.
    cv::VideoCapture capture(video.toStdString(), cv::CAP_FFMPEG);
    if (!capture.isOpened()) {
        *error = QStringLiteral("cannot read the video %1.").arg(video);
        return false;
    }
    const QSize colourSize(int(capture.get(cv::CAP_PROP_FRAME_WIDTH)), int(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    const QStringList depth = sortedFiles(QDir(dir.filePath(QStringLiteral("depth"))), {QStringLiteral("*.png")});
    if (depth.isEmpty()) {
        *error = QStringLiteral("depth/ of %1 holds no frames.").arg(dir.path());
        return false;
    }
    r->layout = Layout::StrayScanner;
    r->video = video;
    r->colourIntrinsics = CameraIntrinsics{colourSize.width(), colourSize.height(), values[0], values[4], values[2], values[5]};
    r->depthIntrinsics = scaled(r->colourIntrinsics, imageSize(depth.first()));
    const QDir confidence(dir.filePath(QStringLiteral("confidence")));
    for (const QString &path : depth) {
        bool ok = false;
        // The name is the video frame's index, leading zeros allowed: "000012.png" is frame 12. A
        // file whose name is not a number is passed over.
        const int index = QFileInfo(path).completeBaseName().toInt(&ok);
        if (!ok)
            continue;
        Frame f;
        f.videoFrame = index;
        f.depth = path;
        const QString c = confidence.filePath(QFileInfo(path).fileName());
        if (QFileInfo::exists(c))
            f.confidence = c;
        if (poses.count(index))
            f.cameraToWorld = poses[index];
        r->frames.push_back(f);
    }
    return true;
}

// The flags keep the stored bit depth, where imread's default would reduce 16-bit depth to 8 bits.
// An unreadable file gives an empty matrix, which depthOf() turns into none.
cv::Mat readDepthImage(const QString &path)
{
    return cv::imread(path.toStdString(), cv::IMREAD_ANYDEPTH | cv::IMREAD_UNCHANGED);
}

// `unit` applies to 16-bit readings: 1500 at 0.001 becomes 1.5 m. Float maps are taken as metres
// already.
std::optional<DepthMap> depthOf(const cv::Mat &raw, double unit, const cv::Mat &confidence)
{
    if (raw.empty() || raw.channels() != 1 || (raw.type() != CV_16U && raw.type() != CV_32F))
        return std::nullopt;
    DepthMap d;
    d.width = raw.cols;
    d.height = raw.rows;
    d.metres.resize(size_t(d.width) * size_t(d.height));
    // A confidence map counts only when it matches the depth pixel for pixel; otherwise the depth
    // is used unfiltered.
    const bool useConfidence = !confidence.empty() && confidence.size() == raw.size() && confidence.type() == CV_8U;
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
            double m = raw.type() == CV_16U ? raw.at<quint16>(y, x) * unit : double(raw.at<float>(y, x));
            // Unusable readings become 0, the mark for no reading that later code tests for.
            // Confidence 0 is dropped, while 1 and 2 are kept.
            if (!std::isfinite(m) || m < 0 || (useConfidence && confidence.at<uchar>(y, x) < 1))
                m = 0;
            d.metres[size_t(y) * size_t(d.width) + size_t(x)] = float(m);
        }
    return d;
}

// How well the depth of frame `a`, carried by the poses into frame `b`, meets b's own depth:
// the share of a's sampled readings that land in b's picture at b's depth.
double agreement(const DepthMap &a, const DepthMap &b, const CameraIntrinsics &k, const Eigen::Matrix4d &aToWorld,
                 const Eigen::Matrix4d &bToWorld)
{
    const Eigen::Matrix4d aToB = bToWorld.inverse() * aToWorld;
    int tried = 0, met = 0;
    // One pixel in 36 is enough for a share and keeps the test quick across several pairs and four
    // readings of the poses.
    for (int y = 0; y < a.height; y += 6)
        for (int x = 0; x < a.width; x += 6) {
            const double z = a.at(x, y);
            if (z <= 0)
                continue;
            // Counted before the point is projected, so one that falls behind `b` or outside its
            // picture is a miss. Otherwise a wrong pose that leaves hardly any overlap could score
            // well on the few points left.
            ++tried;
            const Eigen::Vector4d p = aToB * Eigen::Vector4d((x - k.cx) / k.fx * z, (y - k.cy) / k.fy * z, z, 1);
            if (p.z() <= 0)
                continue;
            const int u = int(std::lround(k.fx * p.x() / p.z() + k.cx)), v = int(std::lround(k.fy * p.y() / p.z() + k.cy));
            if (u < 0 || v < 0 || u >= b.width || v >= b.height)
                continue;
            const double zb = b.at(u, v);
            // The tolerance is 3 cm up to a depth of 1 m and 3 % beyond: 6 cm at 2 m.
            met += zb > 0 && std::abs(zb - p.z()) < std::max(0.03, 0.03 * zb) ? 1 : 0;
        }
    return tried ? double(met) / tried : 0;
}

// Which reading of the trajectory makes the frames' depth agree: as written, looking down
// -Z (OpenGL's camera), or written world-to-camera.
void settleConvention(Recording *r)
{
    std::vector<size_t> posed;
    for (size_t i = 0; i < r->frames.size(); ++i)
        if (r->frames[i].cameraToWorld)
            posed.push_back(i);
    if (posed.size() < 2)
        return;
    // Multiplied on the right, this turns the camera's own Y and Z axes and leaves its position
    // alone.
    const Eigen::Matrix4d flipYZ = Eigen::Vector4d(1, -1, -1, 1).asDiagonal();
    const std::array<std::function<Eigen::Matrix4d(const Eigen::Matrix4d &)>, 4> readings{
        [](const Eigen::Matrix4d &m) { return m; },
        [&](const Eigen::Matrix4d &m) { return Eigen::Matrix4d(m * flipYZ); },
        [](const Eigen::Matrix4d &m) { return Eigen::Matrix4d(m.inverse()); },
        [&](const Eigen::Matrix4d &m) { return Eigen::Matrix4d(m.inverse() * flipYZ); }};
    const QStringList names{QString(), QStringLiteral("looking down -Z with +Y up (OpenGL's camera)"),
                            QStringLiteral("world-to-camera"), QStringLiteral("world-to-camera, looking down -Z")};
    std::array<double, 4> score{};
    // The reader refers to *r, so the frames must not change while it is in use; the poses are
    // rewritten only after the last read.
    FrameReader reader(*r);
    const size_t pairs = std::min<size_t>(6, posed.size() - 1);
    const size_t step = std::max<size_t>(1, (posed.size() - 1) / pairs);
    // Up to six pairs are spread over the recording, each about half a step apart so that the
    // views differ but overlap. With 31 posed frames the step is 5 and the pairs are 0 and 2, 5
    // and 7, up to 25 and 27.
    for (size_t p = 0; p + 1 < posed.size() && p / step < pairs; p += step) {
        const size_t a = posed[p], b = posed[std::min(p + std::max<size_t>(1, step / 2), posed.size() - 1)];
        QString ignored;
        const auto da = reader.read(a, &ignored), db = reader.read(b, &ignored);
        // A pair that cannot be read is left out for all four readings alike, so their sums stay
        // comparable.
        if (!da || !db)
            continue;
        for (size_t c = 0; c < readings.size(); ++c)
            score[c] += agreement(da->depth, db->depth, r->depthIntrinsics, readings[c](*r->frames[a].cameraToWorld),
                                  readings[c](*r->frames[b].cameraToWorld));
    }
    // Of equal scores the first is taken, so a tie with the poses as written, or no score at all,
    // changes nothing.
    const size_t best = size_t(std::max_element(score.begin(), score.end()) - score.begin());
    // Another reading must win clearly, as noise and small camera motion can make the scores
    // close: against 2.0 as written it needs at least 3.0.
    if (best == 0 || score[best] < 1.5 * score[0])
        return;
    for (Frame &f : r->frames)
        if (f.cameraToWorld)
            f.cameraToWorld = readings[best](*f.cameraToWorld);
    r->notes << QStringLiteral("The trajectory reads as %1: its poses were turned to camera-to-world looking down +Z.")
                    .arg(names[int(best)]);
}

} // namespace

QString layoutName(Layout layout)
{
    switch (layout) {
    case Layout::Open3D: return QStringLiteral("Open3D/Redwood");
    case Layout::PerFrame: return QStringLiteral("per-frame");
    case Layout::StrayScanner: return QStringLiteral("Stray Scanner");
    }
    return {};
}

// The parts may be separated by spaces as well as commas. A NaN focal length fails the test for
// being positive; the centre may be zero or negative, so it is tested for being finite instead.
std::optional<std::array<double, 4>> parseIntrinsics(const QString &text)
{
    const auto n = numbers(text);
    if (!n || n->size() != 4 || !((*n)[0] > 0) || !((*n)[1] > 0) || !std::isfinite((*n)[2]) || !std::isfinite((*n)[3]))
        return std::nullopt;
    return std::array<double, 4>{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
}

std::optional<Recording> read(const QString &folder, const Options &options, QString *error)
{
    const QDir dir(folder);
    if (!dir.exists()) {
        *error = QStringLiteral("the recording folder %1 does not exist.").arg(folder);
        return std::nullopt;
    }
    Recording r;
    r.folder = dir.absolutePath();
    bool ok = false;
    // The most specific signs are tested first, and the first match decides: if its reader fails,
    // no other layout is tried. The given options reach the Open3D reader alone, as the other two
    // take their intrinsics from the folder.
    if (QFileInfo::exists(dir.filePath(QStringLiteral("odometry.csv"))) && QFileInfo::exists(dir.filePath(QStringLiteral("rgb.mp4"))))
        ok = readStrayScanner(dir, &r, error);
    else if (!dir.entryList({QStringLiteral("frame-*.color.*")}, QDir::Files).isEmpty())
        ok = readPerFrame(dir, &r, error);
    else if (QFileInfo(dir.filePath(QStringLiteral("image"))).isDir() && QFileInfo(dir.filePath(QStringLiteral("depth"))).isDir())
        ok = readOpen3D(dir, options, &r, error);
    else
        *error = QStringLiteral("%1 is not an RGB-D recording this reads: an Open3D layout (image/, depth/, a .log), "
                                "frame-NNNNNN.color/.depth/.pose files, or a Stray Scanner export (rgb.mp4, depth/, "
                                "odometry.csv).")
                     .arg(folder);
    if (!ok)
        return std::nullopt;
    // Image sizes that could not be read arrive here as zero or negative. This has to be settled
    // before settleConvention(), which projects with these intrinsics.
    if (r.colourIntrinsics.width <= 0 || r.depthIntrinsics.width <= 0) {
        *error = QStringLiteral("the first frame of %1 cannot be read.").arg(folder);
        return std::nullopt;
    }
    QStringList unposed;
    // Frames from a video have no colour file and are named by their depth map instead.
    for (const Frame &f : r.frames)
        if (!f.cameraToWorld)
            unposed << QFileInfo(f.colour.isEmpty() ? f.depth : f.colour).completeBaseName();
    if (!unposed.isEmpty())
        r.notes << QStringLiteral("%1 of %2 frames have no pose and are left out: %3")
                       .arg(unposed.size()).arg(r.frames.size())
                       .arg(unposed.size() > 5 ? unposed.mid(0, 5).join(QStringLiteral(", ")) + QStringLiteral(", ...")
                                               : unposed.join(QStringLiteral(", ")));
    if (QSize(r.colourIntrinsics.width, r.colourIntrinsics.height) != QSize(r.depthIntrinsics.width, r.depthIntrinsics.height))
        r.notes << QStringLiteral("Colour is %1 x %2 and depth %3 x %4: depth is used with the colour's intrinsics scaled to its size.")
                       .arg(r.colourIntrinsics.width).arg(r.colourIntrinsics.height)
                       .arg(r.depthIntrinsics.width).arg(r.depthIntrinsics.height);
    // Runs after the frames without a pose are listed; it turns existing poses but neither adds
    // nor removes any, so that note stays true.
    settleConvention(&r);
    return r;
}

struct FrameReader::Impl {
    const Recording &recording;
    cv::VideoCapture video;
    int next = 0; // the video frame a read() returns next
};

FrameReader::FrameReader(const Recording &recording) : d(new Impl{recording, {}, 0}) {}

// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
FrameReader::~FrameReader() = default;

std::optional<FrameImages> FrameReader::read(size_t index, QString *error)
{
    // An index past the end throws std::out_of_range instead of setting `error`.
    const Frame &f = d->recording.frames.at(index);
    FrameImages out;
    if (!f.colour.isEmpty()) {
        out.colour = QImage(f.colour).convertToFormat(QImage::Format_RGB888);
    } else {
        // Decoding runs forwards, so a frame already passed means opening the video again from the
        // start. After frame 5 `next` is 6: asking for 9 decodes 6 to 9, asking for 5 starts over
        // at 0.
        if (!d->video.isOpened() || f.videoFrame < d->next) {
            d->video.open(d->recording.video.toStdString(), cv::CAP_FFMPEG);
            d->next = 0;
        }
        cv::Mat bgr;
        while (d->video.isOpened() && d->next <= f.videoFrame) {
            // Releasing the matrix keeps an earlier frame from being returned as the one asked for
            // when the video ends too soon.
            if (!d->video.read(bgr)) {
                bgr.release();
                break;
            }
            ++d->next;
        }
        if (!bgr.empty() && d->next == f.videoFrame + 1) {
            // This image only borrows the matrix's memory, with its row stride; the conversion
            // below makes a copy that outlives `bgr`.
            QImage image(bgr.data, bgr.cols, bgr.rows, int(bgr.step), QImage::Format_BGR888);
            out.colour = image.convertToFormat(QImage::Format_RGB888);
        }
    }
    if (out.colour.isNull()) {
        *error = QStringLiteral("cannot read the colour of frame %1.").arg(index);
        return std::nullopt;
    }
    const cv::Mat confidence = f.confidence.isEmpty() ? cv::Mat() : cv::imread(f.confidence.toStdString(), cv::IMREAD_GRAYSCALE);
    const auto depth = depthOf(readDepthImage(f.depth), d->recording.depthUnitMetres, confidence);
    if (!depth) {
        *error = QStringLiteral("%1 is not a 16-bit or float depth map.").arg(f.depth);
        return std::nullopt;
    }
    out.depth = *depth;
    return out;
}

} // namespace RgbdRecording
