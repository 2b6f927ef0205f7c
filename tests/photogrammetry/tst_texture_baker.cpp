#include "AtlasLayout.h"
#include "TextureBaker.h"

#include <open3d/geometry/TriangleMesh.h>

#include <QtTest>

#include <cmath>
#include <map>

using Photogrammetry::Detail;

namespace {

// A box standing on z = 0, without its top when `open`.
open3d::geometry::TriangleMesh box(double width, double height, double depth, bool open)
{
    auto mesh = open3d::geometry::TriangleMesh::CreateBox(width, height, depth);
    if (open) {
        std::vector<bool> top(mesh->triangles_.size());
        for (size_t t = 0; t < top.size(); ++t)
            top[t] = mesh->vertices_[size_t(mesh->triangles_[t][0])].z() > depth - 1e-9
                && mesh->vertices_[size_t(mesh->triangles_[t][1])].z() > depth - 1e-9
                && mesh->vertices_[size_t(mesh->triangles_[t][2])].z() > depth - 1e-9;
        mesh->RemoveTrianglesByMask(top);
    }
    mesh->ComputeTriangleNormals();
    mesh->ComputeVertexNormals();
    return *mesh;
}

Usdz::Model baked(const open3d::geometry::TriangleMesh &mesh)
{
    const std::vector<Shot> noShots;
    TextureBaker baker(noShots, 0.006, [](double) {}, [] { return false; });
    Usdz::Model model;
    if (!baker.bake(mesh, Detail::Reduced, &model))
        qFatal("the bake was cancelled");
    return model;
}

double triangleArea(const QVector3D &a, const QVector3D &b, const QVector3D &c)
{
    return 0.5 * double(QVector3D::crossProduct(b - a, c - a).length());
}

} // namespace

class TstTextureBaker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void chartsOfABox_data();
    void chartsOfABox();
    void triangleWithoutAreaLeavesTheAtlasAlone();
};

// Each face of a box is a chart of its own: texture coordinates are shared inside it, the
// points split only along its edges; a texel covers the same surface on every face, the
// box's large sides and its small ones; the box is double-sided only without its top.
void TstTextureBaker::chartsOfABox_data()
{
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<double>("depth");
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("points");

    // A closed box: every corner in three faces. Open: the top corners in two.
    QTest::newRow("closed cube") << 0.1 << 0.1 << 0.1 << false << 24;
    QTest::newRow("closed slab, sides of 1:4:8") << 0.2 << 0.1 << 0.025 << false << 24;
    QTest::newRow("box without a top") << 0.1 << 0.05 << 0.15 << true << 20;
}

void TstTextureBaker::chartsOfABox()
{
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(double, depth);
    QFETCH(bool, open);
    QFETCH(int, points);

    const Usdz::Model model = baked(box(width, height, depth, open));
    QVERIFY(model.stPerPoint);
    QCOMPARE(int(model.points.size()), points);
    QCOMPARE(model.st.size(), model.points.size());
    QCOMPARE(model.doubleSided, open);
    QCOMPARE(model.triangleCount(), open ? 10 : 12);

    const double side = model.texture.width();
    std::vector<double> texelsPerSquareMetre;
    for (size_t f = 0; f < model.faceVertexIndices.size(); f += 3) {
        QVector3D corner[3];
        QVector3D uv[3];
        for (size_t k = 0; k < 3; ++k) {
            corner[k] = model.points[size_t(model.faceVertexIndices[f + k])];
            const QVector2D st = model.faceVertexUv(f + k);
            uv[k] = QVector3D(st.x() * float(side), st.y() * float(side), 0);
            QVERIFY(st.x() >= 0 && st.x() <= 1 && st.y() >= 0 && st.y() <= 1);
        }
        texelsPerSquareMetre.push_back(triangleArea(uv[0], uv[1], uv[2]) / triangleArea(corner[0], corner[1], corner[2]));
    }
    const auto [low, high] = std::minmax_element(texelsPerSquareMetre.begin(), texelsPerSquareMetre.end());
    QVERIFY2(*high < 1.02 * *low, qPrintable(QStringLiteral("%1 to %2 texels per square metre").arg(*low).arg(*high)));
}

// Meshing can leave a triangle whose corners lie on one line: it has no normal. The atlas
// is laid out as if it were not there, every corner inside it.
void TstTextureBaker::triangleWithoutAreaLeavesTheAtlasAlone()
{
    open3d::geometry::TriangleMesh mesh = box(0.1, 0.1, 0.1, false);
    const auto layoutOf = [](const open3d::geometry::TriangleMesh &m) {
        return AtlasLayout({m.vertices_, m.triangles_, m.triangle_normals_}, 2000.0, 2048, 4);
    };
    const AtlasLayout clean = layoutOf(mesh);

    const int first = int(mesh.vertices_.size());
    mesh.vertices_.push_back({0.0, 0.0, 0.0});
    mesh.vertices_.push_back({0.05, 0.0, 0.0});
    mesh.vertices_.push_back({0.1, 0.0, 0.0});
    mesh.triangles_.push_back({first, first + 1, first + 2});
    mesh.ComputeTriangleNormals();
    QCOMPARE(mesh.triangle_normals_.back().squaredNorm(), 0.0);
    const AtlasLayout withDegenerate = layoutOf(mesh);

    QCOMPARE(withDegenerate.side(), clean.side());
    QCOMPARE(withDegenerate.texelsPerMetre(), clean.texelsPerMetre());
    for (int t = 0; t < int(mesh.triangles_.size()); ++t)
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector2d &c = withDegenerate.corner(t, k);
            QVERIFY2(c.allFinite() && c.minCoeff() >= 0 && c.maxCoeff() <= withDegenerate.side(),
                     qPrintable(QStringLiteral("triangle %1 corner %2 at %3, %4").arg(t).arg(k).arg(c.x()).arg(c.y())));
        }
}

QTEST_GUILESS_MAIN(TstTextureBaker)
#include "tst_texture_baker.moc"
