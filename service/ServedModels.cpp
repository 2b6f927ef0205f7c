#include "ServedModels.h"

#include "Glb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <tiny_gltf.h>

#include <cmath>
#include <limits>

namespace ServedModels {

namespace {
const QString usdzName = QStringLiteral("model.usdz");
const QString glbName = QStringLiteral("model.glb");
const QString infoName = QStringLiteral("model.json");

// What the served files were made from: the source file as it was and the height asked.
QString stampOf(const QString &source, double heightMetres)
{
    const QFileInfo info(source);
    return QStringLiteral("%1:%2:%3")
        .arg(info.size())
        .arg(info.lastModified().toMSecsSinceEpoch())
        .arg(heightMetres, 0, 'g', 9);
}

// Reads the glb back: one mesh whose positions are the model's points.
bool glbHolds(const QString &path, const Usdz::Model &model, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the glb cannot be read back");
        return false;
    }
    const QByteArray bytes = file.readAll();
    tinygltf::TinyGLTF loader;
    tinygltf::Model gltf;
    std::string err, warn;
    if (!loader.LoadBinaryFromMemory(&gltf, &err, &warn, reinterpret_cast<const unsigned char *>(bytes.constData()),
                                     unsigned(bytes.size()))) {
        *error = QStringLiteral("the glb does not load: ") + QString::fromStdString(err);
        return false;
    }
    if (gltf.meshes.size() != 1 || gltf.meshes[0].primitives.empty()) {
        *error = QStringLiteral("the glb holds no mesh");
        return false;
    }
    const auto &attributes = gltf.meshes[0].primitives[0].attributes;
    const auto position = attributes.find("POSITION");
    if (position == attributes.end() || position->second < 0 || size_t(position->second) >= gltf.accessors.size()) {
        *error = QStringLiteral("the glb's mesh has no positions");
        return false;
    }
    const int indices = gltf.meshes[0].primitives[0].indices;
    if (indices < 0 || size_t(indices) >= gltf.accessors.size()
        || gltf.accessors[size_t(indices)].count != size_t(3 * model.triangleCount())) {
        *error = QStringLiteral("the glb lost some of the model's triangles");
        return false;
    }
    return true;
}
} // namespace

QVector3D extent(const Usdz::Model &model)
{
    if (model.points.empty())
        return {};
    QVector3D lo = model.points.front(), hi = lo;
    for (const QVector3D &p : model.points)
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], p[i]);
            hi[i] = std::max(hi[i], p[i]);
        }
    return hi - lo;
}

std::optional<Usdz::Model> standing(Usdz::Model model, double heightMetres, QString *error)
{
    if (model.points.empty() || model.triangleCount() == 0) {
        *error = QStringLiteral("the model has no surface");
        return std::nullopt;
    }
    const float toMetres = float(model.metersPerUnit > 0 ? model.metersPerUnit : 1.0);
    const bool zUp = model.upAxis.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0;
    // Z up turns to Y up by a right-handed quarter turn about x.
    auto turned = [zUp](const QVector3D &v) { return zUp ? QVector3D(v.x(), v.z(), -v.y()) : v; };
    for (QVector3D &p : model.points) {
        p = turned(p) * toMetres;
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z())) {
            *error = QStringLiteral("the model has points that are not finite");
            return std::nullopt;
        }
    }
    for (QVector3D &n : model.normals)
        n = turned(n);
    QVector3D lo(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
    QVector3D hi = -lo;
    for (const QVector3D &p : model.points)
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], p[i]);
            hi[i] = std::max(hi[i], p[i]);
        }
    const QVector3D base((lo.x() + hi.x()) / 2, lo.y(), (lo.z() + hi.z()) / 2);
    const float height = hi.y() - lo.y();
    float scale = 1;
    if (heightMetres > 0) {
        if (height <= 0) {
            *error = QStringLiteral("a flat model has no height to scale");
            return std::nullopt;
        }
        scale = float(heightMetres / height);
    }
    for (QVector3D &p : model.points)
        p = (p - base) * scale;
    model.metersPerUnit = 1.0;
    model.upAxis = QStringLiteral("Y");
    return model;
}

bool write(const Usdz::Model &model, const QString &folder, const QString &stamp, QString *error)
{
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create the folder of the model files");
        return false;
    }
    // The info file goes last and names the stamp: until it is written the files count as
    // missing, so a half-made pair is made again.
    QFile::remove(dir.filePath(infoName));
    const QString usdz = dir.filePath(usdzName), glb = dir.filePath(glbName);
    if (!Usdz::write(usdz, model, error) || !Glb::write(glb, model, error) || !glbHolds(glb, model, error)) {
        QFile::remove(usdz);
        QFile::remove(glb);
        return false;
    }
    const QVector3D size = extent(model);
    const QJsonObject info{{QStringLiteral("stamp"), stamp},
                           {QStringLiteral("width"), size.x()},
                           {QStringLiteral("height"), size.y()},
                           {QStringLiteral("depth"), size.z()}};
    QSaveFile file(dir.filePath(infoName));
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(info).toJson()) < 0 || !file.commit()) {
        *error = QStringLiteral("cannot write the model files' info");
        return false;
    }
    return true;
}

std::optional<Files> ensure(const QString &sourceUsdz, const QString &folder, double heightMetres, QString *error)
{
    const QDir dir(folder);
    const QString stamp = stampOf(sourceUsdz, heightMetres);
    auto files = [&]() -> std::optional<Files> {
        QFile file(dir.filePath(infoName));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QJsonObject info = QJsonDocument::fromJson(file.readAll()).object();
        if (info.value(QStringLiteral("stamp")).toString() != stamp || !QFileInfo(dir.filePath(usdzName)).isFile()
            || !QFileInfo(dir.filePath(glbName)).isFile())
            return std::nullopt;
        return Files{dir.filePath(usdzName), dir.filePath(glbName),
                     QVector3D(float(info.value(QStringLiteral("width")).toDouble()),
                               float(info.value(QStringLiteral("height")).toDouble()),
                               float(info.value(QStringLiteral("depth")).toDouble()))};
    };
    if (auto made = files())
        return made;
    std::optional<Usdz::Model> model = Usdz::read(sourceUsdz, error);
    if (!model)
        return std::nullopt;
    model = standing(std::move(*model), heightMetres, error);
    if (!model || !write(*model, folder, stamp, error))
        return std::nullopt;
    return files();
}

} // namespace ServedModels
