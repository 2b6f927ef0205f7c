/*
 * Stores what is known about one captured shot beside its picture: a JSON record with camera and
 * pose, plus optional depth and mask PNGs, in one folder below the checkpoint folder. Writing goes
 * pictures first and the JSON last, so a new record appears only after the files it names were
 * saved. Reading goes the other way: the JSON is parsed and checked as a whole, and the shot it
 * yields then loads its depth and mask on request, using the names and units from the record.
 * Failures are told through the return value and an `error` string, which is written without a
 * null check and so must point to a real string.
 */
#include "ShotCheckpoint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace {

QJsonObject intrinsicsToJson(const CameraIntrinsics &k)
{
    return QJsonObject{{"width", k.width}, {"height", k.height}, {"fx", k.fx}, {"fy", k.fy}, {"cx", k.cx}, {"cy", k.cy}};
}

// Missing or wrongly typed numbers read as 0, so the check on size and focal lengths also catches
// absent keys. The principal point is not checked: without "cx" it is 0.
std::optional<CameraIntrinsics> intrinsicsFromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    CameraIntrinsics k{o["width"].toInt(), o["height"].toInt(), o["fx"].toDouble(), o["fy"].toDouble(),
                       o["cx"].toDouble(), o["cy"].toDouble()};
    if (k.width <= 0 || k.height <= 0 || k.fx <= 0 || k.fy <= 0)
        return std::nullopt;
    return k;
}

// Names from a record are joined to the shots folder, and QDir::filePath returns an absolute path
// unchanged. Refusing separators and dot names keeps the result inside: "a.png" passes, "../a.png"
// and "/tmp/a.png" do not.
bool isPlainFileName(const QString &name)
{
    // A NUL or another control character would name a file other than the one written; a
    // leading colon names one of Qt's built-in resources, not a file in the folder.
    const bool control = std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    return !name.isEmpty() && !control && !name.startsWith(':') && !name.contains('/') && !name.contains('\\')
        && name != "." && name != "..";
}

} // namespace

QString ShotCheckpoint::shotsFolder(const QString &checkpointFolder)
{
    return QDir(checkpointFolder).filePath("shots");
}

bool ShotCheckpoint::write(const QString &checkpointFolder, const DepthMap &depth, const QImage &mask, QString *error) const
{
    const QDir shots(shotsFolder(checkpointFolder));
    if (!QDir().mkpath(shots.path())) {
        *error = QStringLiteral("cannot create %1").arg(shots.path());
        return false;
    }

    if (hasDepth()) {
        QImage depthImage(depth.width, depth.height, QImage::Format_Grayscale16);
        for (int y = 0; y < depth.height; ++y) {
            // Each row is fetched by itself because QImage pads rows to four bytes: a row three
            // pixels wide takes 8 bytes, not 6.
            auto *row = reinterpret_cast<quint16 *>(depthImage.scanLine(y));
            for (int x = 0; x < depth.width; ++x) {
                // Depth is stored as whole units, and the clamp keeps far values from wrapping
                // round in 16 bits. With a unit of 0.0001 m, 1.5 m becomes 15000 and anything
                // beyond 6.5535 m is stored as 65535.
                const double units = std::round(depth.at(x, y) / depthUnitMeters);
                row[x] = quint16(std::clamp(units, 0.0, 65535.0));
            }
        }
        if (!depthImage.save(shots.filePath(depthFile), "PNG")) {
            *error = QStringLiteral("cannot write %1").arg(depthFile);
            return false;
        }
        if (!mask.isNull() && !mask.convertToFormat(QImage::Format_Grayscale8).save(shots.filePath(maskFile), "PNG")) {
            *error = QStringLiteral("cannot write %1").arg(maskFile);
            return false;
        }
    }

    // Sixteen numbers, row by row: row 1, column 3 lands at index 7. read() relies on the same
    // order.
    QJsonArray pose;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            pose.append(double(cameraToObject(r, c)));
    QJsonObject json{{"version", 1},
                     {"image", image},
                     {"pass", pass},
                     {"flipped", flipped},
                     {"trackingFrame", trackingFrame},
                     {"colorIntrinsics", intrinsicsToJson(colorIntrinsics)},
                     {"cameraToObject", pose}};
    if (hasDepth()) {
        json.insert("depthIntrinsics", intrinsicsToJson(depthIntrinsics));
        json.insert("depth", depthFile);
        json.insert("depthUnitMeters", depthUnitMeters);
        json.insert("mask", maskFile);
    }
    if (hasBox()) {
        const auto array = [](const QVector3D &v) { return QJsonArray{double(v.x()), double(v.y()), double(v.z())}; };
        json.insert("box", QJsonObject{{"centre", array(boxCentre)}, {"halfExtent", array(boxHalfExtent)}});
    }
    // QSaveFile replaces the target only on commit, so a failed write leaves an earlier record
    // intact. The name drops just the last suffix: "a.b.heic" gives "a.b.json".
    QSaveFile file(shots.filePath(QFileInfo(image).completeBaseName() + ".json"));
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(json).toJson()) < 0 || !file.commit()) {
        *error = QStringLiteral("cannot write the checkpoint of %1").arg(image);
        return false;
    }
    return true;
}

std::optional<ShotCheckpoint> ShotCheckpoint::read(const QString &jsonPath, QString *error)
{
    QFile file(jsonPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(QFileInfo(jsonPath).fileName());
        return std::nullopt;
    }
    QJsonParseError parseError;
    // Text that does not parse gives an empty object, so the lookups below yield defaults until
    // the combined check rejects the record.
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    const QJsonObject o = doc.object();
    const auto color = intrinsicsFromJson(o["colorIntrinsics"]);
    const auto depth = intrinsicsFromJson(o["depthIntrinsics"]);
    const QJsonArray pose = o["cameraToObject"].toArray();
    ShotCheckpoint shot;
    shot.image = o["image"].toString();
    shot.depthFile = o["depth"].toString();
    shot.maskFile = o["mask"].toString();
    // The "depth" key alone decides whether depth is expected; once present, its intrinsics and
    // file name must be valid too.
    const bool withDepth = o.contains("depth");
    if (parseError.error != QJsonParseError::NoError || o["version"].toInt() != 1 || !color || (withDepth && !depth)
        || pose.size() != 16 || !isPlainFileName(shot.image) || (withDepth && !isPlainFileName(shot.depthFile))
        || (!shot.maskFile.isEmpty() && !isPlainFileName(shot.maskFile))) {
        *error = QStringLiteral("inconsistent checkpoint data in %1").arg(QFileInfo(jsonPath).fileName());
        return std::nullopt;
    }
    shot.pass = o["pass"].toInt();
    shot.flipped = o["flipped"].toBool();
    shot.trackingFrame = o["trackingFrame"].toInt(0);
    shot.colorIntrinsics = *color;
    if (withDepth)
        shot.depthIntrinsics = *depth;
    shot.depthUnitMeters = o["depthUnitMeters"].toDouble(0.0001);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            shot.cameraToObject(r, c) = float(pose[r * 4 + c].toDouble());
    // The box is optional: unless both arrays hold three numbers, the shot keeps its default box
    // and is still accepted.
    const QJsonObject box = o["box"].toObject();
    const QJsonArray centre = box["centre"].toArray(), halfExtent = box["halfExtent"].toArray();
    if (centre.size() == 3 && halfExtent.size() == 3) {
        shot.boxCentre = QVector3D(float(centre[0].toDouble()), float(centre[1].toDouble()), float(centre[2].toDouble()));
        shot.boxHalfExtent = QVector3D(float(halfExtent[0].toDouble()), float(halfExtent[1].toDouble()), float(halfExtent[2].toDouble()));
    }
    return shot;
}

// One bad record fails the whole read, while a missing or empty folder gives an empty list. The
// final sort orders by image name instead of record file name.
std::optional<std::vector<ShotCheckpoint>> ShotCheckpoint::readAll(const QString &checkpointFolder, QString *error)
{
    const QDir shots(shotsFolder(checkpointFolder));
    std::vector<ShotCheckpoint> result;
    for (const QString &name : shots.entryList({"*.json"}, QDir::Files, QDir::Name)) {
        auto shot = read(shots.filePath(name), error);
        if (!shot)
            return std::nullopt;
        result.push_back(std::move(*shot));
    }
    std::sort(result.begin(), result.end(), [](const auto &a, const auto &b) { return a.image < b.image; });
    return result;
}

std::optional<DepthMap> ShotCheckpoint::readDepth(const QString &checkpointFolder, QString *error) const
{
    const QImage image(QDir(shotsFolder(checkpointFolder)).filePath(depthFile));
    // The picture must match the size in the depth intrinsics, since those are expressed in its
    // pixels.
    if (image.isNull() || image.width() != depthIntrinsics.width || image.height() != depthIntrinsics.height) {
        *error = QStringLiteral("missing or inconsistent depth for %1").arg(this->image);
        return std::nullopt;
    }
    // Guarantees two bytes per pixel for the cast below, whatever format the PNG loaded as.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale16);
    DepthMap depth{grey.width(), grey.height(), std::vector<float>(size_t(grey.width()) * size_t(grey.height()))};
    for (int y = 0; y < grey.height(); ++y) {
        const auto *row = reinterpret_cast<const quint16 *>(grey.constScanLine(y));
        for (int x = 0; x < grey.width(); ++x)
            depth.metres[size_t(y) * size_t(grey.width()) + size_t(x)] = float(row[x] * depthUnitMeters);
    }
    return depth;
}

QImage ShotCheckpoint::readMask(const QString &checkpointFolder) const
{
    if (maskFile.isEmpty())
        return {};
    // A mask that cannot be loaded comes back as a null image, the same answer as for a shot
    // without one.
    return QImage(QDir(shotsFolder(checkpointFolder)).filePath(maskFile)).convertToFormat(QImage::Format_Grayscale8);
}
