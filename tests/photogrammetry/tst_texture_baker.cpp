#include "AtlasLayout.h"
#include "TextureBaker.h"

#include <open3d/geometry/TriangleMesh.h>

#include <QtTest>

#include <cmath>
#include <functional>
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
    TextureBaker baker(noShots, [](double) {}, [] { return false; });
    Usdz::Model model;
    if (!baker.bake(mesh, Detail::Reduced, &model))
        qFatal("the bake was cancelled");
    return model;
}

// A square of `n` x `n` cells in the plane z = `height`, facing up, added to `mesh`.
void addSquare(open3d::geometry::TriangleMesh &mesh, double x0, double x1, double y0, double y1, double height, int n)
{
    const int first = int(mesh.vertices_.size());
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            mesh.vertices_.emplace_back(x0 + (x1 - x0) * i / n, y0 + (y1 - y0) * j / n, height);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = first + j * (n + 1) + i;
            mesh.triangles_.emplace_back(a, a + 1, a + n + 2);
            mesh.triangles_.emplace_back(a, a + n + 2, a + n + 1);
        }
    mesh.ComputeTriangleNormals();
    mesh.ComputeVertexNormals();
}

// What a scene of level squares (facing up) shows at a point of one of them.
struct Square {
    double x0, x1, y0, y1, height;
    std::function<Eigen::Vector3d(double x, double y)> colour;
};

// A shot from `eye` looking at `target`, its photo rendered by casting a ray per pixel
// into the squares; nothing else is in view (black).
Shot shotOf(const Eigen::Vector3d &eye, const Eigen::Vector3d &target, const std::vector<Square> &scene, double focal = 260)
{
    constexpr int side = 400;
    Shot shot;
    shot.colorK = {side, side, focal, focal, side / 2.0, side / 2.0};
    const Eigen::Vector3d forward = (target - eye).normalized();
    const Eigen::Vector3d right = (std::abs(forward.y()) < 0.9 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitX())
                                      .cross(forward).normalized();
    const Eigen::Vector3d down = forward.cross(right);
    shot.cameraToObject.block<3, 1>(0, 0) = right;
    shot.cameraToObject.block<3, 1>(0, 1) = down;
    shot.cameraToObject.block<3, 1>(0, 2) = forward;
    shot.cameraToObject.block<3, 1>(0, 3) = eye;
    shot.objectToCamera = shot.cameraToObject.inverse();
    shot.color = QImage(side, side, QImage::Format_RGB888);
    for (int v = 0; v < side; ++v) {
        uchar *row = shot.color.scanLine(v);
        for (int u = 0; u < side; ++u) {
            const Eigen::Vector3d ray = shot.cameraToObject.block<3, 3>(0, 0)
                                        * Eigen::Vector3d((u + 0.5 - side / 2.0) / focal, (v + 0.5 - side / 2.0) / focal, 1.0);
            double nearest = std::numeric_limits<double>::infinity();
            Eigen::Vector3d colour = Eigen::Vector3d::Zero();
            for (const Square &s : scene) {
                const double t = (s.height - eye.z()) / ray.z();
                const Eigen::Vector3d p = eye + t * ray;
                if (t > 0 && t < nearest && p.x() >= s.x0 && p.x() <= s.x1 && p.y() >= s.y0 && p.y() <= s.y1) {
                    nearest = t;
                    colour = s.colour(p.x(), p.y());
                }
            }
            for (int k = 0; k < 3; ++k)
                row[u * 3 + k] = uchar(std::clamp(std::lround(colour[k]), 0L, 255L));
        }
    }
    return shot;
}

// The atlas's colour at the centre of triangle `t` of a baked model.
Eigen::Vector3d colourAtCentre(const Usdz::Model &model, int t)
{
    QVector2D st;
    for (int k = 0; k < 3; ++k)
        st += model.faceVertexUv(size_t(t) * 3 + size_t(k)) / 3.0f;
    const QColor c = model.texture.pixelColor(std::clamp(int(st.x() * float(model.texture.width())), 0, model.texture.width() - 1),
                                              std::clamp(int((1 - st.y()) * float(model.texture.height())), 0,
                                                         model.texture.height() - 1));
    return {double(c.red()), double(c.green()), double(c.blue())};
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
    void seamLiesWhereTheViewsAgree_data();
    void seamLiesWhereTheViewsAgree();
    void noTexelFromAViewInWhichItsPointIsHidden_data();
    void noTexelFromAViewInWhichItsPointIsHidden();
    void noTexelFromAViewOfWhatTheSurfaceLacks();
    void unseenFacesTakeTheColoursAroundThem();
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

// Two shots above a square, each seeing the half nearer it best; they disagree on its
// pattern everywhere (one was registered half a period off) but on a plain band. The seam
// between them goes into the band, off the middle where each view alone would put it.
void TstTextureBaker::seamLiesWhereTheViewsAgree_data()
{
    QTest::addColumn<double>("bandFrom");
    QTest::addColumn<double>("bandTo");

    QTest::newRow("band left of the middle") << 0.30 << 0.40;
    QTest::newRow("band right of the middle") << 0.60 << 0.70;
}

void TstTextureBaker::seamLiesWhereTheViewsAgree()
{
    QFETCH(double, bandFrom);
    QFETCH(double, bandTo);

    auto pattern = [=](double phase) {
        return [=](double x, double y) -> Eigen::Vector3d {
            if (x >= bandFrom && x <= bandTo)
                return Eigen::Vector3d::Constant(128);
            const double wave = std::sin(2 * M_PI * (x + 0.6 * y) / 0.13 + phase);
            return {128 + 100 * wave, 128 - 60 * wave, 128 + 20 * wave};
        };
    };
    open3d::geometry::TriangleMesh mesh;
    addSquare(mesh, 0, 1, 0, 1, 0, 20);
    const std::vector<Shot> shots{shotOf({0.3, 0.5, 1.0}, {0.3, 0.5, 0}, {{0, 1, 0, 1, 0, pattern(0)}}),
                                  shotOf({0.7, 0.5, 1.0}, {0.7, 0.5, 0}, {{0, 1, 0, 1, 0, pattern(M_PI)}})};
    TextureBaker baker(shots, [](double) {}, [] { return false; });
    Usdz::Model model;
    QVERIFY(baker.bake(mesh, Detail::Reduced, &model));

    // Each face from the view on its side of one seam, and the seam in the band.
    double lastOfLeft = -1, firstOfRight = 2;
    for (size_t t = 0; t < mesh.triangles_.size(); ++t) {
        const auto &tri = mesh.triangles_[t];
        const double x = (mesh.vertices_[size_t(tri[0])].x() + mesh.vertices_[size_t(tri[1])].x()
                          + mesh.vertices_[size_t(tri[2])].x()) / 3.0;
        const int shot = baker.shotOfTriangle()[t];
        QVERIFY2(shot == 0 || shot == 1, qPrintable(QStringLiteral("face %1 from %2").arg(t).arg(shot)));
        if (shot == 0)
            lastOfLeft = std::max(lastOfLeft, x);
        else
            firstOfRight = std::min(firstOfRight, x);
    }
    QVERIFY2(lastOfLeft < firstOfRight, qPrintable(QStringLiteral("the views interleave: left up to %1, right from %2")
                                                       .arg(lastOfLeft).arg(firstOfRight)));
    QVERIFY2(lastOfLeft > bandFrom && firstOfRight < bandTo,
             qPrintable(QStringLiteral("the seam lies between %1 and %2").arg(lastOfLeft).arg(firstOfRight)));
}

// A wall with a small plate standing in front of it. The nearest, most head-on shot sees
// the plate where the wall is behind it; a farther shot from the side sees the wall there.
// Neither has depth (stereo gives it to some shots only), so only the surface itself can
// tell: the wall behind the plate takes the side shot's colour, never the plate's. A plate
// a few millimetres in front, seen closely enough to tell, is a thin part such as a mug's
// wall seen from outside.
void TstTextureBaker::noTexelFromAViewInWhichItsPointIsHidden_data()
{
    QTest::addColumn<double>("plateHeight");
    QTest::addColumn<double>("focal"); // pixels

    QTest::newRow("plate well in front") << 0.3 << 260.0;
    QTest::newRow("plate 4 mm in front") << 0.004 << 1040.0;
}

void TstTextureBaker::noTexelFromAViewInWhichItsPointIsHidden()
{
    QFETCH(double, plateHeight);
    QFETCH(double, focal);

    auto wall = [](double x, double y) { return Eigen::Vector3d::Constant(100 + 80 * std::sin(9 * x) * std::cos(7 * y)); };
    auto plate = [](double, double) { return Eigen::Vector3d(20, 230, 20); };
    const std::vector<Square> scene{{0, 1, 0, 1, 0, wall}, {0.42, 0.63, 0.42, 0.63, plateHeight, plate}};
    open3d::geometry::TriangleMesh mesh;
    addSquare(mesh, 0, 1, 0, 1, 0, 10);
    const int wallTriangles = int(mesh.triangles_.size());
    addSquare(mesh, 0.42, 0.63, 0.42, 0.63, plateHeight, 2);
    const std::vector<Shot> shots{shotOf({0.5, 0.5, 1.0}, {0.5, 0.5, 0}, scene, focal),
                                  shotOf({-0.6, 0.5, 1.0}, {0.5, 0.5, 0}, scene, focal)};
    TextureBaker baker(shots, [](double) {}, [] { return false; });
    Usdz::Model model;
    QVERIFY(baker.bake(mesh, Detail::Reduced, &model));

    int behindPlate = 0;
    for (int t = 0; t < wallTriangles; ++t) {
        const auto &tri = mesh.triangles_[size_t(t)];
        const Eigen::Vector3d centre = (mesh.vertices_[size_t(tri[0])] + mesh.vertices_[size_t(tri[1])]
                                        + mesh.vertices_[size_t(tri[2])]) / 3.0;
        const Eigen::Vector3d colour = colourAtCentre(model, t);
        QVERIFY2(colour.y() - std::max(colour.x(), colour.z()) < 30,
                 qPrintable(QStringLiteral("the wall at (%1, %2) has the plate's colour (%3, %4, %5)")
                                .arg(centre.x()).arg(centre.y()).arg(colour.x()).arg(colour.y()).arg(colour.z())));
        auto underPlate = [&](const Eigen::Vector3d &eye) {
            const Eigen::Vector3d p = centre + plateHeight * (eye - centre);
            return p.x() > 0.42 && p.x() < 0.63 && p.y() > 0.42 && p.y() < 0.63;
        };
        if (!underPlate({0.5, 0.5, 1.0}))
            continue;
        ++behindPlate;
        // Where the side shot sees past the plate, its colour; else no shot's.
        const int expected = underPlate({-0.6, 0.5, 1.0}) ? -1 : 1;
        QCOMPARE(baker.shotOfTriangle()[size_t(t)], expected);
        if (expected == 1)
            QVERIFY2(std::abs(colour.x() - wall(centre.x(), centre.y()).x()) < 12,
                     qPrintable(QStringLiteral("the wall at (%1, %2): %3 for %4").arg(centre.x()).arg(centre.y())
                                    .arg(colour.x()).arg(wall(centre.x(), centre.y()).x())));
    }
    QVERIFY(behindPlate >= 8);
}

// The same plate in front of the wall, but missing from the surface (a neighbour the
// engine left out, a hand): only the photos tell. The two side shots agree on the wall
// behind it, the head-on shot alone sees the plate there, and is outvoted.
void TstTextureBaker::noTexelFromAViewOfWhatTheSurfaceLacks()
{
    auto wall = [](double x, double y) { return Eigen::Vector3d::Constant(100 + 80 * std::sin(9 * x) * std::cos(7 * y)); };
    auto plate = [](double, double) { return Eigen::Vector3d(20, 230, 20); };
    const std::vector<Square> scene{{0, 1, 0, 1, 0, wall}, {0.42, 0.63, 0.42, 0.63, 0.3, plate}};
    open3d::geometry::TriangleMesh mesh;
    addSquare(mesh, 0, 1, 0, 1, 0, 10);
    const std::vector<Shot> shots{shotOf({0.5, 0.5, 1.0}, {0.5, 0.5, 0}, scene),
                                  shotOf({-0.6, 0.5, 1.0}, {0.5, 0.5, 0}, scene),
                                  shotOf({1.6, 0.5, 1.0}, {0.5, 0.5, 0}, scene)};
    TextureBaker baker(shots, [](double) {}, [] { return false; });
    Usdz::Model model;
    QVERIFY(baker.bake(mesh, Detail::Reduced, &model));

    int behindPlate = 0;
    for (int t = 0; t < int(mesh.triangles_.size()); ++t) {
        const auto &tri = mesh.triangles_[size_t(t)];
        const Eigen::Vector3d centre = (mesh.vertices_[size_t(tri[0])] + mesh.vertices_[size_t(tri[1])]
                                        + mesh.vertices_[size_t(tri[2])]) / 3.0;
        const Eigen::Vector3d fromAbove = centre + 0.3 * (Eigen::Vector3d(0.5, 0.5, 1.0) - centre);
        if (!(fromAbove.x() > 0.42 && fromAbove.x() < 0.63 && fromAbove.y() > 0.42 && fromAbove.y() < 0.63))
            continue;
        ++behindPlate;
        const Eigen::Vector3d colour = colourAtCentre(model, t);
        QVERIFY2(baker.shotOfTriangle()[size_t(t)] != 0 && colour.y() - std::max(colour.x(), colour.z()) < 30,
                 qPrintable(QStringLiteral("the wall at (%1, %2) from shot %3: (%4, %5, %6)").arg(centre.x()).arg(centre.y())
                                .arg(baker.shotOfTriangle()[size_t(t)]).arg(colour.x()).arg(colour.y()).arg(colour.z())));
    }
    QVERIFY(behindPlate >= 8);
}

// The floor under a plate no shot sees past (as a closed base is) is coloured from the floor
// around it, not from the mean of the whole surface, the plate's green included.
void TstTextureBaker::unseenFacesTakeTheColoursAroundThem()
{
    auto floor = [](double, double) { return Eigen::Vector3d(200, 40, 40); };
    auto plate = [](double, double) { return Eigen::Vector3d(20, 230, 20); };
    const std::vector<Square> scene{{0, 1, 0, 1, 0, floor}, {0.3, 0.7, 0.3, 0.7, 0.2, plate}};
    open3d::geometry::TriangleMesh mesh;
    addSquare(mesh, 0, 1, 0, 1, 0, 10);
    const int floorTriangles = int(mesh.triangles_.size());
    addSquare(mesh, 0.3, 0.7, 0.3, 0.7, 0.2, 4);
    const std::vector<Shot> shots{shotOf({0.5, 0.5, 1.0}, {0.5, 0.5, 0}, scene)};
    TextureBaker baker(shots, [](double) {}, [] { return false; });
    Usdz::Model model;
    QVERIFY(baker.bake(mesh, Detail::Reduced, &model));

    int unseen = 0;
    for (int t = 0; t < floorTriangles; ++t) {
        if (baker.shotOfTriangle()[size_t(t)] >= 0)
            continue;
        ++unseen;
        const Eigen::Vector3d colour = colourAtCentre(model, t);
        QVERIFY2((colour - floor(0, 0)).cwiseAbs().maxCoeff() < 30,
                 qPrintable(QStringLiteral("unseen floor triangle %1: (%2, %3, %4)").arg(t).arg(colour.x()).arg(colour.y()).arg(colour.z())));
    }
    QVERIFY(unseen >= 8);
}

QTEST_GUILESS_MAIN(TstTextureBaker)
#include "tst_texture_baker.moc"
