/*
 * Turns a package back into a model by searching its text layer for known attribute names instead
 * of parsing the USD grammar. The container is checked first, which makes the entry offsets
 * usable; then the arrays are read, their sizes and indices compared, and the material, units and
 * texture picked up. The small helpers return an empty result when something is absent, and the
 * caller decides whether that is an error. Since a search takes the first match in the layer, the
 * code suits layers with a single mesh and the writer's spacing.
 */
#include "Usdz.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Usdz {

namespace {

// The text between the brackets of `<name> = [ ... ]`; none when absent.
std::optional<QByteArray> arrayText(const QByteArray &layer, const QByteArray &name)
{
    // The leading space makes the whole name match: "normals" is not found inside
    // "primvars:normals".
    const QByteArray key = " " + name + " = [";
    const qsizetype start = layer.indexOf(key);
    if (start < 0)
        return std::nullopt;
    const qsizetype open = start + key.size();
    // The first closing bracket ends the array, which works because the values are plain numbers
    // and tuples.
    const qsizetype close = layer.indexOf(']', open);
    if (close < 0)
        return std::nullopt;
    return layer.mid(open, close - open);
}

// Flattens the text: "(1, 2), (3, 4)" gives 1, 2, 3, 4, and grouping them again is left to the
// caller. Empty text gives an empty list, while anything that is not a number or a separator gives
// none.
std::optional<std::vector<double>> numbers(const QByteArray &text)
{
    std::vector<double> result;
    const char *p = text.constData();
    const char *end = p + text.size();
    while (p < end) {
        const char c = *p;
        if (c == ' ' || c == ',' || c == '(' || c == ')' || c == '\n' || c == '\r' || c == '\t') {
            ++p;
            continue;
        }
        double value = 0;
        // Does not depend on the locale, so a decimal point is read the same everywhere. A value
        // out of range for a double is an error too.
        const auto parsed = std::from_chars(p, end, value);
        if (parsed.ec != std::errc() || parsed.ptr == p)
            return std::nullopt;
        result.push_back(value);
        p = parsed.ptr;
    }
    return result;
}

// Reads an array of N-component tuples into `out`. An absent optional array counts as success and
// leaves `out` as it was; a malformed one fails even when optional.
template <typename Vec, int N>
bool readTuples(const QByteArray &layer, const QByteArray &name, std::vector<Vec> *out, bool required, QString *error)
{
    const auto text = arrayText(layer, name);
    if (!text) {
        if (required)
            *error = QStringLiteral("the layer has no %1").arg(QString::fromLatin1(name));
        return !required;
    }
    const auto values = numbers(*text);
    // The brackets of the tuples are not checked, only the total: 7 numbers cannot form triples
    // and are refused.
    if (!values || values->size() % N != 0) {
        *error = QStringLiteral("malformed %1").arg(QString::fromLatin1(name));
        return false;
    }
    out->resize(values->size() / N);
    for (size_t i = 0; i < out->size(); ++i)
        for (int k = 0; k < N; ++k)
            (*out)[i][k] = float((*values)[i * N + size_t(k)]);
    return true;
}

bool readInts(const QByteArray &layer, const QByteArray &name, std::vector<int> *out, QString *error)
{
    const auto text = arrayText(layer, name);
    const auto values = text ? numbers(*text) : std::nullopt;
    if (!values) {
        *error = QStringLiteral("the layer has no valid %1").arg(QString::fromLatin1(name));
        return false;
    }
    out->reserve(values->size());
    for (double v : *values) {
        // A double holds integers of this size exactly, and the limit stays below the largest int,
        // 2147483647, so the conversion is defined. NaN fails the first test and infinity the
        // second.
        if (v != std::floor(v) || std::abs(v) > 2e9) {
            *error = QStringLiteral("malformed %1").arg(QString::fromLatin1(name));
            return false;
        }
        out->push_back(int(v));
    }
    return true;
}

// The interpolation token in the metadata after the array `<name> = [...]`.
QByteArray interpolationOf(const QByteArray &layer, const QByteArray &name)
{
    // Each search starts where the one before ended, and -1 is passed along so that a single test
    // covers all failures.
    const qsizetype start = layer.indexOf(" " + name + " = [");
    const qsizetype close = start < 0 ? -1 : layer.indexOf(']', start);
    const qsizetype lineEnd = close < 0 ? -1 : layer.indexOf('\n', close);
    // Metadata counts only if its parenthesis opens on the line that closes the array; otherwise
    // the next attribute's metadata could be taken for this one's.
    if (lineEnd < 0 || !layer.mid(close, lineEnd - close).contains('('))
        return {};
    const qsizetype metadataEnd = layer.indexOf(')', lineEnd);
    const QByteArray metadata = layer.mid(lineEnd, metadataEnd - lineEnd);
    const qsizetype at = metadata.indexOf("interpolation = \"");
    if (at < 0)
        return {};
    // sizeof counts the terminating zero of the literal, hence the minus one.
    const qsizetype from = at + qsizetype(sizeof("interpolation = \"")) - 1;
    return metadata.mid(from, metadata.indexOf('"', from) - from);
}

// The quoted or @-delimited value after `<name> = `.
std::optional<QByteArray> scalarText(const QByteArray &layer, const QByteArray &name)
{
    // A quoted value or an asset path between @ signs is returned without its delimiters; a bare
    // value such as 0.01 runs to the next space or line end.
    const QByteArray key = name + " = ";
    const qsizetype start = layer.indexOf(key);
    if (start < 0)
        return std::nullopt;
    qsizetype from = start + key.size();
    if (from >= layer.size())
        return std::nullopt;
    const char quote = layer[from];
    if (quote == '"' || quote == '@') {
        const qsizetype close = layer.indexOf(quote, from + 1);
        if (close < 0)
            return std::nullopt;
        return layer.mid(from + 1, close - from - 1);
    }
    qsizetype end = from;
    while (end < layer.size() && layer[end] != '\n' && layer[end] != ' ')
        ++end;
    return layer.mid(from, end - from);
}

} // namespace

std::optional<Model> read(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(QFileInfo(path).fileName());
        return std::nullopt;
    }
    return readBytes(file.readAll(), error);
}

// Takes the package from memory, so the same checks serve files and buffers. A failure at any
// stage returns no model at all, never a partly filled one.
std::optional<Model> readBytes(const QByteArray &bytes, QString *error)
{
    const auto entries = checkPackage(bytes, error);
    if (!entries)
        return std::nullopt;
    const Entry &first = entries->front();
    if (!first.name.toLower().endsWith(QLatin1String(".usda"))) {
        *error = QStringLiteral("only text layers are supported");
        return std::nullopt;
    }
    const QByteArray text = bytes.mid(first.dataOffset, first.size);
    if (!text.startsWith("#usda 1.0")) {
        *error = QStringLiteral("the first entry is not a text layer");
        return std::nullopt;
    }

    Model model;
    // The chain stops at the first failure, so `error` keeps the message of the array that caused
    // it. Normals and display colours may be absent.
    if (!readTuples<QVector3D, 3>(text, "points", &model.points, true, error)
        || !readTuples<QVector3D, 3>(text, "normals", &model.normals, false, error)
        || !readTuples<QVector2D, 2>(text, "primvars:st", &model.st, true, error)
        || !readTuples<QVector3D, 3>(text, "primvars:displayColor", &model.displayColor, false, error)
        || !readInts(text, "faceVertexCounts", &model.faceVertexCounts, error)
        || !readInts(text, "faceVertexIndices", &model.faceVertexIndices, error))
        return std::nullopt;

    // Two triangles and a quad need 3 + 3 + 4 = 10 indices; the sum also sizes the texture
    // coordinates further down.
    size_t faceVertices = 0;
    for (int n : model.faceVertexCounts) {
        if (n < 3) {
            *error = QStringLiteral("a face with fewer than three vertices");
            return std::nullopt;
        }
        faceVertices += size_t(n);
    }
    if (faceVertices != model.faceVertexIndices.size()) {
        *error = QStringLiteral("faceVertexCounts and faceVertexIndices disagree");
        return std::nullopt;
    }
    // Later lookups such as faceVertexUv index without a check of their own and rely on this one.
    for (int i : model.faceVertexIndices)
        if (i < 0 || size_t(i) >= model.points.size()) {
            *error = QStringLiteral("a face vertex index outside the points");
            return std::nullopt;
        }
    if (!model.normals.empty() && model.normals.size() != model.points.size()) {
        *error = QStringLiteral("normals do not match the points");
        return std::nullopt;
    }
    // Any interpolation other than "vertex" is taken as one coordinate per face vertex. A cube of
    // 8 points and 6 quads then needs 24 coordinates instead of 8.
    model.stPerPoint = interpolationOf(text, "primvars:st") == "vertex";
    if (model.st.size() != (model.stPerPoint ? model.points.size() : faceVertices)) {
        *error = QStringLiteral("primvars:st does not match its interpolation");
        return std::nullopt;
    }
    model.doubleSided = text.contains("uniform bool doubleSided = 1") || text.contains("uniform bool doubleSided = true");
    if (!text.contains("uniform token subdivisionScheme = \"none\"") || !text.contains("\"UsdPreviewSurface\"")
        || !text.contains("\"UsdUVTexture\"") || !text.contains("\"UsdPrimvarReader_float2\"")) {
        *error = QStringLiteral("the layer lacks the plain mesh or its textured material");
        return std::nullopt;
    }
    // Without the entry the model keeps its default of 1.0; zero or a negative unit is refused.
    if (const auto unit = scalarText(text, "metersPerUnit")) {
        bool ok = false;
        model.metersPerUnit = unit->toDouble(&ok);
        if (!ok || model.metersPerUnit <= 0) {
            *error = QStringLiteral("malformed metersPerUnit");
            return std::nullopt;
        }
    }
    if (const auto axis = scalarText(text, "upAxis"))
        model.upAxis = QString::fromUtf8(*axis);

    const auto textureName = scalarText(text, "asset inputs:file");
    if (!textureName) {
        *error = QStringLiteral("the material has no texture file");
        return std::nullopt;
    }
    // The reference must equal the entry's name exactly, so a leading "./" would not match.
    for (const Entry &e : *entries) {
        if (e.name == QString::fromUtf8(*textureName)) {
            model.texture = QImage::fromData(bytes.mid(e.dataOffset, e.size));
            break;
        }
    }
    // A null image stands for both cases: no entry of that name, or bytes that QImage cannot
    // decode.
    if (model.texture.isNull()) {
        *error = QStringLiteral("the texture %1 is missing or unreadable").arg(QString::fromUtf8(*textureName));
        return std::nullopt;
    }
    return model;
}

} // namespace Usdz
