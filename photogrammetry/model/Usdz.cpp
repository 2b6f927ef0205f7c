/*
 * Turns a mesh and its texture into a USD text layer and an image, packs both into one file, and
 * writes it. The writer encodes the texture, builds the layer with the image's name in it and
 * packages the two, and repeats this at lower JPEG quality while the result is over the size
 * limit. Normals are repaired on the way, so that faces without area do not leave null vectors in
 * the layer. The glTF export shares the texture encoding and the normals.
 */
#include "Usdz.h"

#include "AtomicWrite.h"

#include <QBuffer>
#include <QFileInfo>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace Usdz {

namespace {

// `decimals` places at most, without trailing zeros: a model's coordinates need no more
// than their measurement's precision, and the layer is most of the package.
void appendNumber(QByteArray &out, double value, int decimals = 6)
{
    // Room for the largest float: sign, 39 digits, point and 6 decimals make 47 characters.
    char buffer[48];
    const double v = std::isfinite(value) ? value : 0.0;
    // to_chars ignores the locale, so the decimal mark is a point even where a comma is usual; a
    // comma would split the tuple.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals);
    char *end = result.ptr;
    // Zeros are cut only after a decimal point, or 100 with no decimals would become 1. 1.500000
    // becomes 1.5, and 2.000000 loses its point too.
    if (std::memchr(buffer, '.', size_t(end - buffer))) {
        while (end[-1] == '0')
            --end;
        if (end[-1] == '.')
            --end;
    }
    // A small negative value such as -0.0000001 rounds to -0.000000 and is trimmed to -0; it is
    // written as 0.
    if (end - buffer == 2 && buffer[0] == '-' && buffer[1] == '0')
        out.append('0');
    else
        out.append(buffer, int(end - buffer));
}

void appendInt(QByteArray &out, int value)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, int(result.ptr - buffer));
}

void appendVec3Array(QByteArray &out, const std::vector<QVector3D> &values, int decimals)
{
    out.append('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            out.append(',');
        out.append('(');
        appendNumber(out, values[i].x(), decimals);
        out.append(',');
        appendNumber(out, values[i].y(), decimals);
        out.append(',');
        appendNumber(out, values[i].z(), decimals);
        out.append(')');
    }
    out.append(']');
}

void appendVec2Array(QByteArray &out, const std::vector<QVector2D> &values, int decimals)
{
    out.append('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            out.append(',');
        out.append('(');
        appendNumber(out, values[i].x(), decimals);
        out.append(',');
        appendNumber(out, values[i].y(), decimals);
        out.append(')');
    }
    out.append(']');
}

void appendIntArray(QByteArray &out, const std::vector<int> &values)
{
    out.append('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            out.append(',');
        appendInt(out, values[i]);
    }
    out.append(']');
}

} // namespace

int Model::triangleCount() const
{
    // A face of n corners is a fan of n - 2 triangles: 1 for a triangle, 2 for a quad, none for
    // fewer than 3 corners.
    int count = 0;
    for (int n : faceVertexCounts)
        count += n == 3 ? 1 : std::max(0, n - 2);
    return count;
}

namespace {

// `n` scaled to unit length in double precision: QVector3D::normalized() returns the null
// vector below a length of about 1e-5, which the small faces of a fine mesh reach.
bool unitLength(const QVector3D &n, QVector3D *unit)
{
    const double x = n.x(), y = n.y(), z = n.z();
    const double length = std::sqrt(x * x + y * y + z * z);
    // On failure `unit` is left as it was; the caller's entry then stays the null vector until a
    // later step fills it.
    if (!std::isfinite(length) || length <= 0)
        return false;
    *unit = QVector3D(float(x / length), float(y / length), float(z / length));
    return true;
}

} // namespace

// Takes a point's normal from the first source that has a length: its own, the faces around it,
// neighbours that already have one, then the up axis. The list is empty when normals and points
// differ in number or there are no points, so callers must check before indexing; otherwise it has
// one entry per point, in the points' order.
std::vector<QVector3D> unitNormals(const Model &model)
{
    if (model.normals.size() != model.points.size() || model.points.empty())
        return {};
    std::vector<QVector3D> out(model.normals.size());
    std::vector<char> good(out.size(), 0);
    size_t missing = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        good[i] = unitLength(model.normals[i], &out[i]);
        if (!good[i])
            ++missing;
    }
    if (missing == 0)
        return out;

    // Faces as fans, and the area-weighted normal around every point lacking one.
    const auto validIndex = [&](int i) { return i >= 0 && size_t(i) < out.size(); };
    std::vector<QVector3D> faceSum(out.size());
    std::vector<std::vector<int>> neighbours(out.size());
    size_t corner = 0;
    for (const int count : model.faceVertexCounts) {
        // A count that is negative or runs past the indices ends the loop, as no later face's
        // start can be known. A face with a bad index or too few corners is only skipped, since
        // `corner` has already moved past it.
        if (count < 0 || corner + size_t(count) > model.faceVertexIndices.size())
            break;
        const int *face = model.faceVertexIndices.data() + corner;
        corner += size_t(count);
        if (count < 3 || !std::all_of(face, face + count, validIndex))
            continue;
        QVector3D normal;
        for (int k = 1; k + 1 < count; ++k) {
            // The cross product is twice the triangle's area long, so the plain sum weighs large
            // faces more: legs of 2 and 1 at a right angle add a length of 2.
            const QVector3D &a = model.points[size_t(face[0])];
            normal += QVector3D::crossProduct(model.points[size_t(face[k])] - a, model.points[size_t(face[k + 1])] - a);
        }
        for (int k = 0; k < count; ++k) {
            const size_t p = size_t(face[k]);
            if (good[p])
                continue;
            faceSum[p] += normal;
            for (int m = 0; m < count; ++m)
                if (m != k)
                    neighbours[p].push_back(face[m]);
        }
    }
    std::vector<size_t> left;
    for (size_t i = 0; i < out.size(); ++i) {
        if (good[i])
            continue;
        if (unitLength(faceSum[i], &out[i])) {
            good[i] = 1;
        } else {
            left.push_back(i);
        }
    }
    // Points only on faces without area: from their neighbours, spreading inwards.
    for (bool changed = true; changed && !left.empty();) {
        // A pass fills points next to good ones; the next pass builds on those, and within a pass
        // later points already see earlier results. Each pass that changes something shortens
        // `left`, and one that changes nothing ends the loop, so it terminates.
        changed = false;
        std::vector<size_t> still;
        for (const size_t i : left) {
            QVector3D sum;
            for (const int n : neighbours[i])
                if (good[size_t(n)])
                    sum += out[size_t(n)];
            // Fails when no neighbour is good yet, or when their normals cancel out; the point
            // then waits for another pass.
            if (unitLength(sum, &out[i])) {
                good[i] = 1;
                changed = true;
            } else {
                still.push_back(i);
            }
        }
        left.swap(still);
    }
    // Points on no face, or with no good neighbour within reach, end here.
    const QVector3D up = model.upAxis == QLatin1String("Z") ? QVector3D(0, 0, 1) : QVector3D(0, 1, 0);
    for (const size_t i : left)
        out[i] = up;
    return out;
}

QByteArray layer(const Model &model, const QString &textureName)
{
    QByteArray out;
    out.reserve(int(model.points.size() * 120 + model.faceVertexIndices.size() * 30 + 4096));
    // An empty mesh gets a box at the origin; otherwise the box starts at the first point, so that
    // the origin is not drawn in.
    QVector3D lo(0, 0, 0), hi(0, 0, 0);
    if (!model.points.empty()) {
        lo = hi = model.points.front();
        for (const auto &p : model.points)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
    }
    out.append("#usda 1.0\n(\n    defaultPrim = \"Model\"\n    metersPerUnit = ");
    appendNumber(out, model.metersPerUnit);
    out.append("\n    upAxis = \"" + model.upAxis.toUtf8() + "\"\n)\n\n");
    // Points to 10 micrometres (a tenth of the best depth sensor's precision), normals to a
    // ten-thousandth (unit length within that), colours to a thousandth, texture
    // coordinates to a twentieth of a texel.
    const int pointDecimals = model.metersPerUnit >= 0.999 ? 5 : 3;
    // Five decimals make a step of 0.04 texels at 4096 and 0.08 at 8192, so wider atlases get a
    // sixth.
    const int stDecimals = model.texture.width() > 4096 ? 6 : 5;
    out.append("def Xform \"Model\" (\n    kind = \"component\"\n)\n{\n");
    out.append("    def Mesh \"Mesh\" (\n        prepend apiSchemas = [\"MaterialBindingAPI\"]\n    )\n    {\n");
    out.append("        float3[] extent = ");
    // Rounded to the same places as the points, so the box still holds them as written.
    appendVec3Array(out, {lo, hi}, pointDecimals);
    if (model.doubleSided)
        out.append("\n        uniform bool doubleSided = 1");
    out.append("\n        int[] faceVertexCounts = ");
    appendIntArray(out, model.faceVertexCounts);
    out.append("\n        int[] faceVertexIndices = ");
    appendIntArray(out, model.faceVertexIndices);
    out.append("\n        rel material:binding = </Model/Materials/Material>\n");
    out.append("        normal3f[] normals = ");
    appendVec3Array(out, unitNormals(model), 4);
    out.append(" (\n            interpolation = \"vertex\"\n        )\n");
    out.append("        point3f[] points = ");
    appendVec3Array(out, model.points, pointDecimals);
    out.append("\n        color3f[] primvars:displayColor = ");
    appendVec3Array(out, model.displayColor, 3);
    // A single colour on a mesh that does not have exactly one point covers the whole mesh;
    // otherwise the colours go by point.
    out.append(model.displayColor.size() == 1 && model.points.size() != 1
                   ? " (\n            interpolation = \"constant\"\n        )\n"
                   : " (\n            interpolation = \"vertex\"\n        )\n");
    out.append("        texCoord2f[] primvars:st = ");
    appendVec2Array(out, model.st, stDecimals);
    out.append(model.stPerPoint ? " (\n            interpolation = \"vertex\"\n        )\n"
                                : " (\n            interpolation = \"faceVarying\"\n        )\n");
    // Without this USD takes the mesh as a Catmull-Clark cage and smooths it.
    out.append("        uniform token subdivisionScheme = \"none\"\n    }\n\n");
    out.append("    def Scope \"Materials\"\n    {\n        def Material \"Material\"\n        {\n");
    out.append("            token outputs:surface.connect = </Model/Materials/Material/PreviewSurface.outputs:surface>\n\n");
    out.append("            def Shader \"PreviewSurface\"\n            {\n");
    out.append("                uniform token info:id = \"UsdPreviewSurface\"\n");
    out.append("                color3f inputs:diffuseColor.connect = </Model/Materials/Material/DiffuseTexture.outputs:rgb>\n");
    out.append("                float inputs:metallic = 0\n");
    out.append("                float inputs:roughness = 0.8\n");
    out.append("                token outputs:surface\n            }\n\n");
    out.append("            def Shader \"DiffuseTexture\"\n            {\n");
    out.append("                uniform token info:id = \"UsdUVTexture\"\n");
    // Must be the name under which the image is packed; `write` uses one string for both.
    out.append("                asset inputs:file = @" + textureName.toUtf8() + "@\n");
    out.append("                float2 inputs:st.connect = </Model/Materials/Material/TexCoordReader.outputs:result>\n");
    out.append("                token inputs:sourceColorSpace = \"sRGB\"\n");
    out.append("                token inputs:wrapS = \"clamp\"\n");
    out.append("                token inputs:wrapT = \"clamp\"\n");
    out.append("                float3 outputs:rgb\n            }\n\n");
    out.append("            def Shader \"TexCoordReader\"\n            {\n");
    out.append("                uniform token info:id = \"UsdPrimvarReader_float2\"\n");
    out.append("                string inputs:varname = \"st\"\n");
    out.append("                float2 outputs:result\n            }\n");
    out.append("        }\n    }\n}\n");
    return out;
}

EncodedTexture encodeTexture(const QImage &image, int jpegQuality)
{
    auto encode = [&image](const char *format, int quality) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        return !image.isNull() && image.save(&buffer, format, quality) ? bytes : QByteArray();
    };
    // Quality 92 keeps the atlas's detail where a viewer can tell; low zlib effort for the
    // PNG, as the package is not compressed again.
    EncodedTexture jpeg{encode("JPEG", jpegQuality), QStringLiteral("jpg"), QStringLiteral("image/jpeg")};
    EncodedTexture png{encode("PNG", 80), QStringLiteral("png"), QStringLiteral("image/png")};
    // The smaller of the two wins, the PNG on a tie. When neither could be encoded, as with a null
    // image, the PNG's empty bytes come back, which is what callers test for.
    if (jpeg.bytes.isEmpty() || (!png.bytes.isEmpty() && png.bytes.size() <= jpeg.bytes.size()))
        return png;
    return jpeg;
}

bool write(const QString &path, const Model &model, QString *error, qint64 maxBytes)
{
    const QString layerName = QFileInfo(path).completeBaseName() + QStringLiteral(".usda");
    QByteArray bytes;
    // Each round encodes again from the original image, so losses do not add up. If quality 62 is
    // still over the limit, that last package is written all the same.
    for (const int quality : {92, 85, 78, 70, 62}) {
        const EncodedTexture texture = encodeTexture(model.texture, quality);
        if (texture.bytes.isEmpty()) {
            *error = QStringLiteral("cannot encode the texture");
            return false;
        }
        const QString textureName = QStringLiteral("textures/diffuse.") + texture.extension;
        // The layer comes first because USDZ takes the package's first file as its root.
        bytes = package({{layerName, layer(model, textureName)}, {textureName, texture.bytes}});
        // A PNG atlas does not shrink with the JPEG quality.
        if (maxBytes <= 0 || bytes.size() <= maxBytes || texture.extension != QLatin1String("jpg"))
            break;
    }
    return writeAtomically(path, bytes, error);
}

} // namespace Usdz
