#pragma once

#include "Usdz.h"

#include <QByteArray>
#include <QPainter>
#include <QTemporaryDir>

// A textured box, `size` (width, depth, height) in the model's units, its lowest corner
// at `corner`, written the way a model from elsewhere might be: any unit, Z or Y up.
inline Usdz::Model boxModel(QVector3D corner, QVector3D size, double metersPerUnit, const QString &upAxis)
{
    Usdz::Model m;
    m.metersPerUnit = metersPerUnit;
    m.upAxis = upAxis;
    const bool zUp = upAxis == QLatin1String("Z");
    // (width, depth, height) to the file's axes.
    auto at = [&](float w, float d, float h) {
        return zUp ? corner + QVector3D(w * size.x(), d * size.y(), h * size.z())
                   : corner + QVector3D(w * size.x(), h * size.z(), d * size.y());
    };
    const int faces[6][4][3] = {
        {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {1, 1, 1}},
        {{0, 1, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 1}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}},
        {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}, {{0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}},
    };
    const QVector2D uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (const auto &face : faces) {
        const int first = int(m.points.size());
        for (int c = 0; c < 4; ++c) {
            m.points.push_back(at(float(face[c][0]), float(face[c][1]), float(face[c][2])));
            m.st.push_back(uv[c]);
        }
        const QVector3D normal = QVector3D::normal(m.points[first], m.points[first + 1], m.points[first + 2]);
        for (int c = 0; c < 4; ++c)
            m.normals.push_back(normal);
        m.faceVertexCounts.insert(m.faceVertexCounts.end(), {3, 3});
        m.faceVertexIndices.insert(m.faceVertexIndices.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
    }
    m.stPerPoint = true;
    m.displayColor = {QVector3D(0.8f, 0.5f, 0.2f)};
    QImage texture(64, 64, QImage::Format_RGB32);
    QPainter painter(&texture);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            painter.fillRect(x * 8, y * 8, 8, 8, (x + y) % 2 ? QColor(200, 80, 40) : QColor(240, 200, 90));
    painter.end();
    m.texture = texture;
    return m;
}

// The box of the pages' tests: 12 x 8 x 10 cm, in centimetres with Z up, off the origin.
inline QByteArray boxPackage()
{
    QTemporaryDir dir;
    QString error;
    const QString path = dir.filePath("box.usdz");
    if (!Usdz::write(path, boxModel({5, -2, 3}, {12, 8, 10}, 0.01, QStringLiteral("Z")), &error))
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
