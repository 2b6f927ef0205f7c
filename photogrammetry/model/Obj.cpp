/*
 * Writes a mesh as text with a material file and a texture beside it, all named from the OBJ's
 * base name so that they refer to each other by bare names. The texture is encoded first because
 * its format decides the name the material holds. Faces keep their corner counts instead of being
 * cut into triangles.
 */
#include "Obj.h"

#include "AtomicWrite.h"

#include <QDir>
#include <QFileInfo>

namespace Obj {

namespace {

QByteArray number(double value)
{
    return QByteArray::number(value, 'g', 7);
}

} // namespace

bool write(const QString &objPath, const Usdz::Model &model, QString *error)
{
    const Usdz::EncodedTexture texture = Usdz::encodeTexture(model.texture);
    if (texture.bytes.isEmpty()) {
        *error = QStringLiteral("cannot encode the texture");
        return false;
    }
    const QFileInfo info(objPath);
    const QString base = info.completeBaseName();
    const QString mtlName = base + QStringLiteral(".mtl");
    const QString textureName = base + QLatin1Char('.') + texture.extension;
    const QDir folder = info.dir();

    // OBJ counts from 1; texture coordinates have their origin bottom left, as ours.
    QByteArray obj = "# Elomir Capture\nmtllib " + mtlName.toUtf8() + "\n";
    obj.reserve(int(model.points.size()) * 80);
    for (const QVector3D &p : model.points)
        obj += "v " + number(p.x()) + ' ' + number(p.y()) + ' ' + number(p.z()) + '\n';
    // Normals go out as they are, and only when there are as many as points, since the faces use
    // the point's number for both.
    const bool withNormals = model.normals.size() == model.points.size();
    if (withNormals)
        for (const QVector3D &n : model.normals)
            obj += "vn " + number(n.x()) + ' ' + number(n.y()) + ' ' + number(n.z()) + '\n';
    for (const QVector2D &st : model.st)
        obj += "vt " + number(st.x()) + ' ' + number(st.y()) + '\n';
    obj += "usemtl model\n";
    size_t corner = 0;
    for (const int count : model.faceVertexCounts) {
        obj += 'f';
        for (int k = 0; k < count; ++k, ++corner) {
            const QByteArray point = QByteArray::number(model.faceVertexIndices[corner] + 1);
            // Without a coordinate per point, the coordinate is the corner's running number: the
            // second triangle of a mesh of triangles starts at corner 3, so at vt 4.
            const QByteArray uv = QByteArray::number(model.stPerPoint ? model.faceVertexIndices[corner] + 1 : qsizetype(corner) + 1);
            obj += ' ' + point + '/' + uv;
            if (withNormals)
                obj += '/' + point;
        }
        obj += '\n';
    }
    const QByteArray mtl = "newmtl model\nKa 1 1 1\nKd 1 1 1\nKs 0 0 0\nd 1\nillum 1\nmap_Kd " + textureName.toUtf8() + "\n";

    // The OBJ comes last, so it is written only once the files it names are in place; on a failure
    // those already written are removed again.
    const std::pair<QString, const QByteArray *> files[] = {
        {folder.filePath(textureName), &texture.bytes}, {folder.filePath(mtlName), &mtl}, {objPath, &obj}};
    QStringList written;
    for (const auto &[path, bytes] : files) {
        if (!writeAtomically(path, *bytes, error)) {
            for (const QString &done : std::as_const(written))
                QFile::remove(done);
            return false;
        }
        written << path;
    }
    return true;
}

} // namespace Obj
