/*
 * Builds a small world as triangle meshes with painted textures, in metres: an object modelled
 * upright on z = 0 in its own frame, a table, and on request a room, clutter and a turntable
 * plate. The constructor makes the object first, because its height and widest reach size the
 * plate and place the clutter, and poses it last, because resting it on the table needs its
 * vertices. Later calls to setFlips and setTurnDegrees recompute the object's pose and leave the
 * meshes alone. Textures and layout draw from seeded generators, so a build repeats the same scene
 * for the same settings.
 */
#include "Scene.h"

#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

constexpr float pi = 3.14159265358979f;

// Outer radius of the mug's body at height h (metres): a vase with a waist.
float mugRadius(float h, float height)
{
    // t runs from 0 at the foot to 1 at the rim. The sine swells the body to 0.070 at about t =
    // 0.31, and the bell-shaped term cuts the waist, about 0.038 at t = 0.7. The foot is 0.058 and
    // the rim about 0.047.
    const float t = h / height;
    return 0.058f + 0.012f * std::sin(pi * t * 1.6f) - 0.016f * std::exp(-std::pow((t - 0.7f) / 0.12f, 2.f));
}

// The vase: a narrow foot, a wide belly, a neck and a flared lip.
float vaseRadius(float h, float height)
{
    // The foot comes out at about 0.036, the belly at 0.082 for t = 0.38 and the lip at about
    // 0.046. The lip term is zero up to t = 0.82 and squared above it, so the flare starts without
    // a crease.
    const float t = h / height;
    const float lip = std::max(0.f, (t - 0.82f) / 0.18f);
    return 0.032f + 0.05f * std::exp(-std::pow((t - 0.38f) / 0.24f, 2.f)) + 0.014f * lip * lip;
}

// A glazed surface: one colour, gently uneven, with a few marks of the potter's hand.
QImage glazeTexture(int size, quint32 seed, QColor base)
{
    // The pixels are written straight into the scan lines first; the painter is opened afterwards
    // to draw the marks on top.
    QImage image(size, size, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    const float phase = float(random.bounded(628)) / 100.f;
    for (int y = 0; y < size; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size; ++x) {
            // The shade stays within 0.94 and 1.06. The wave along x has three whole periods
            // across the width, so it meets itself where the texture's two sides join around the
            // object.
            const float shade = 1.f + 0.04f * std::sin(float(y) / float(size) * 9.f + phase)
                                + 0.02f * std::sin(float(x) / float(size) * 2 * pi * 3.f);
            row[x] = qRgb(std::clamp(int(float(base.red()) * shade), 0, 255), std::clamp(int(float(base.green()) * shade), 0, 255),
                          std::clamp(int(float(base.blue()) * shade), 0, 255));
        }
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 10; ++i) {
        painter.setBrush(base.darker(150 + random.bounded(80)));
        // The outer wall uses texture rows from 0 to 0.55 of the height (see buildObject), hence
        // the 55 percent. Changing that band there means changing it here.
        const int x = random.bounded(size), y = random.bounded(size * 55 / 100); // on the outside
        painter.drawEllipse(QPoint(x, y), 4 + random.bounded(10), 2 + random.bounded(5));
    }
    return image;
}

// High-contrast blobs and stripes: many distinct corners and blobs for feature matching.
// `largest` bounds a blob's size in texels: a large surface keeps its blobs small.
QImage featureTexture(int size, quint32 seed, QColor base, bool stripes, int blobs = 900, int largest = 0)
{
    // Without a limit the blobs scale with the texture: 1024 gives 25, so `r` below runs from 3 to
    // 27; 256 gives 6, so it runs from 3 to 8. Rectangles and triangles reach up to twice `r` from
    // their corner.
    if (largest <= 0)
        largest = size / 40;
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(base);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QRandomGenerator random(seed);
    if (stripes) {
        for (int i = 0; i < 14; ++i) {
            const int y = random.bounded(size);
            painter.fillRect(0, y, size, 2 + random.bounded(6), QColor::fromHsv(random.bounded(360), 160, 120));
        }
    }
    for (int i = 0; i < blobs; ++i) {
        // Saturation starts at 120 and brightness spans 30 to 255, so blobs are clearly coloured
        // and differ strongly in lightness from their neighbours.
        const QColor colour = QColor::fromHsv(random.bounded(360), 120 + random.bounded(136), 30 + random.bounded(226));
        painter.setBrush(colour);
        painter.setPen(Qt::NoPen);
        const int x = random.bounded(size), y = random.bounded(size);
        const int r = 3 + random.bounded(largest);
        switch (random.bounded(3)) {
        case 0: painter.drawEllipse(QPoint(x, y), r, r); break;
        case 1: painter.drawRect(x, y, r * 2, r); break;
        default: {
            const QPoint triangle[3] = {{x, y}, {x + 2 * r, y + r / 2}, {x + r / 2, y + 2 * r}};
            painter.drawPolygon(triangle, 3);
        }
        }
    }
    return image;
}


// A box between two corners, each face mapped once onto the texture's width.
void addBox(SceneMesh &m, const QMatrix4x4 &place, const QVector3D &low, const QVector3D &high)
{
    // `high` must exceed `low` on each axis; a negative size would turn faces inside out. Each
    // face gets four vertices of its own, since shared corners could hold only one normal and the
    // edges would shade as if rounded.
    const QVector3D size = high - low;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            QVector3D n;
            n[axis] = side ? 1.f : -1.f;
            // Taking the next two axes in cyclic order makes u × v point along +axis. That is why
            // the high side can use the plain winding below and the low side needs it reversed to
            // face outwards.
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            const int base = int(m.positions.size());
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                    QVector3D p = low;
                    p[axis] += side ? size[axis] : 0.f;
                    p[u] += float(i) * size[u];
                    p[v] += float(j) * size[v];
                    // mapVector leaves out the translation, which a direction must not receive.
                    // The texture patch is 0.3 wide and shifted by axis and side, so the six faces
                    // show six different patches.
                    m.addVertex(place.map(p), place.mapVector(n), QVector2D(0.3f * float(i + axis), 0.3f * float(j + side)));
                }
            if (side) {
                m.triangles.push_back({base, base + 1, base + 3});
                m.triangles.push_back({base, base + 3, base + 2});
            } else {
                m.triangles.push_back({base, base + 3, base + 1});
                m.triangles.push_back({base, base + 2, base + 3});
            }
        }
}

// A closed cylinder standing on z = 0 at `centre`.
void addCylinder(SceneMesh &m, const QVector3D &centre, float radius, float height)
{
    // A row has segments + 1 vertices: the last sits where the first does but carries u = 1
    // instead of 0. Sharing one vertex would squeeze the whole texture backwards into the last
    // segment. Side and top are built; the underside gets no triangles.
    constexpr int segments = 36;
    const int base = int(m.positions.size());
    for (int j = 0; j <= 1; ++j)
        for (int i = 0; i <= segments; ++i) {
            const float a = 2 * pi * float(i) / segments;
            const QVector3D radial(std::cos(a), std::sin(a), 0);
            m.addVertex(centre + radial * radius + QVector3D(0, 0, float(j) * height), radial,
                        QVector2D(float(i) / segments, 0.5f * float(j)));
        }
    for (int i = 0; i < segments; ++i) {
        const int a = base + i, b = a + 1, c = a + segments + 1, d = c + 1;
        m.triangles.push_back({a, b, c});
        m.triangles.push_back({b, d, c});
    }
    // The top repeats the upper ring with upward normals. Reusing the side's vertices would light
    // the lid as if it faced outwards.
    const int top = m.addVertex(centre + QVector3D(0, 0, height), QVector3D(0, 0, 1), QVector2D(0.5f, 0.75f));
    const int ring = int(m.positions.size());
    for (int i = 0; i <= segments; ++i) {
        const float a = 2 * pi * float(i) / segments;
        m.addVertex(centre + QVector3D(std::cos(a) * radius, std::sin(a) * radius, height), QVector3D(0, 0, 1),
                    QVector2D(0.5f + 0.2f * std::cos(a), 0.75f + 0.2f * std::sin(a)));
    }
    for (int i = 0; i < segments; ++i)
        m.triangles.push_back({top, ring + i, ring + i + 1});
}

} // namespace

// Keeps positions, normals and uvs the same length, so that one index addresses all three. Normals
// may come in at any length; callers such as buildObject rely on the scaling here. The returned
// index is what triangles refer to.
int SceneMesh::addVertex(const QVector3D &p, const QVector3D &n, const QVector2D &uv)
{
    positions.push_back(p);
    normals.push_back(n.normalized());
    uvs.push_back(uv);
    return int(positions.size()) - 1;
}

// The match is exact, including case. DeviceProfile::fromJson spells out the same names in its
// error message, so a new object has to be added there too.
std::optional<SceneObject> Scene::objectFromName(const QString &name)
{
    if (name == QLatin1String("mug"))
        return SceneObject::mug;
    if (name == QLatin1String("vase"))
        return SceneObject::vase;
    if (name == QLatin1String("cup"))
        return SceneObject::cup;
    return std::nullopt;
}

Scene::Scene(SceneSettings settings) : settings_(settings)
{
    // Sets height_ before buildObject runs, which takes the profile, the handle's position and the
    // bounding radius from it.
    switch (settings_.object) {
    case SceneObject::mug:
        objectTexture_ = featureTexture(1024, 7, QColor(235, 225, 205), true);
        height_ = 0.17f; // not the engine's assumed 20 cm: a default must never be the truth
        break;
    case SceneObject::vase:
        objectTexture_ = glazeTexture(1024, 13, QColor(70, 115, 130));
        height_ = 0.28f;
        break;
    case SceneObject::cup:
        objectTexture_ = featureTexture(1024, 17, QColor(205, 215, 230), true, 300);
        height_ = 0.12f;
        break;
    }
    tableTexture_ = featureTexture(1024, 11, QColor(120, 85, 55), false);
    buildObject();
    buildTable();
    if (settings_.room)
        buildRoom();
    if (settings_.clutter)
        buildClutter();
    if (settings_.turntable)
        buildPlate();
    // Gives worldFromObject_ its first value, through place().
    setFlips(0);
}

void Scene::buildObject()
{
    constexpr int segments = 72;
    constexpr int rings = 40;
    const bool vase = settings_.object == SceneObject::vase;
    const float size = settings_.object == SceneObject::cup ? 0.6f : 1.f; // the cup is a small mug
    const float wall = (vase ? 0.005f : 0.006f) * size;
    const float floorHeight = 0.012f * size;
    SceneMesh &m = object_;

    // Grid of a surface of revolution: radius(h), heights from h0 to h1; inward flips normals.
    auto revolve = [&](auto radiusAt, float h0, float h1, float v0, float v1, bool inward) {
        const int base = int(m.positions.size());
        for (int j = 0; j <= rings; ++j) {
            const float h = h0 + (h1 - h0) * float(j) / rings;
            const float r = radiusAt(h);
            const float dh = 0.001f;
            const float drdh = (radiusAt(std::min(h + dh, height_)) - radiusAt(std::max(h - dh, 0.f))) / (2 * dh);
            for (int i = 0; i <= segments; ++i) {
                const float a = 2 * pi * float(i) / segments;
                const QVector3D radial(std::cos(a), std::sin(a), 0);
                // A wall that widens upwards faces slightly down: with drdh = 0.5 the outer normal
                // is radial minus half of Z. It isn't unit length here; addVertex scales it.
                QVector3D normal = radial - QVector3D(0, 0, drdh);
                if (inward)
                    normal = -normal;
                m.addVertex(radial * r + QVector3D(0, 0, h), normal,
                            QVector2D(float(i) / segments, v0 + (v1 - v0) * float(j) / rings));
            }
        }
        for (int j = 0; j < rings; ++j)
            for (int i = 0; i < segments; ++i) {
                const int a = base + j * (segments + 1) + i, b = a + 1, c = a + segments + 1, d = c + 1;
                // The winding is swapped together with the normals, so that triangles and normals
                // of the inner wall agree on facing the axis.
                if (inward) {
                    m.triangles.push_back({a, c, b});
                    m.triangles.push_back({b, c, d});
                } else {
                    m.triangles.push_back({a, b, c});
                    m.triangles.push_back({b, d, c});
                }
            }
    };
    // Annulus or disc between radii at height h.
    auto ring = [&](float h, auto rInner, auto rOuter, const QVector3D &normal, float v) {
        // Vertices alternate inner, outer around the ring. An inner radius of 0 makes a disc: the
        // inner vertices then coincide on the axis and one triangle of each pair has no area.
        const int base = int(m.positions.size());
        for (int i = 0; i <= segments; ++i) {
            const float a = 2 * pi * float(i) / segments;
            const QVector3D radial(std::cos(a), std::sin(a), 0);
            m.addVertex(radial * rInner + QVector3D(0, 0, h), normal, QVector2D(float(i) / segments, v));
            m.addVertex(radial * rOuter + QVector3D(0, 0, h), normal, QVector2D(float(i) / segments, v + 0.02f));
        }
        // The winding follows the normal's sign, so the base faces down while the rim and inner
        // floor face up.
        const bool up = normal.z() > 0;
        for (int i = 0; i < segments; ++i) {
            const int a = base + 2 * i, b = a + 1, c = a + 2, d = a + 3;
            if (up) {
                m.triangles.push_back({a, b, c});
                m.triangles.push_back({b, d, c});
            } else {
                m.triangles.push_back({a, c, b});
                m.triangles.push_back({b, c, d});
            }
        }
    };

    const float h = height_;
    auto outer = [h, vase, size](float z) { return vase ? vaseRadius(z, h) : size * mugRadius(z, h); };
    // The wall's thickness is taken horizontally, so it is thinner than `wall` at right angles to
    // a sloping surface.
    auto inner = [outer, wall](float z) { return outer(z) - wall; };
    // The pieces use separate bands of texture height: outer wall 0 to 0.55, handle to 0.59, inner
    // wall 0.6 to 0.9, then narrow strips for rim, floor and base. The inner wall starts at
    // floorHeight, where the inner floor closes it.
    revolve(outer, 0, h, 0.f, 0.55f, false);
    revolve(inner, floorHeight, h, 0.6f, 0.9f, true);
    ring(h, inner(h), outer(h), QVector3D(0, 0, 1), 0.92f);           // rim
    ring(floorHeight, 0.f, inner(floorHeight), QVector3D(0, 0, 1), 0.95f); // inner floor
    ring(0.f, 0.f, outer(0), QVector3D(0, 0, -1), 0.97f);               // base

    // Handle: half a torus on the +X side, in the XZ plane.
    maxRadius_ = 0;
    // Samples the profile every 2 mm. This is the final value for the vase; the others replace it
    // with the handle's reach.
    for (float z = 0; z <= h; z += 0.002f)
        maxRadius_ = std::max(maxRadius_, outer(z));
    if (!vase) {
        const float centreZ = 0.5f * h;
        const float attachR = outer(centreZ);
        const float major = 0.045f * size, minor = 0.011f * size;
        const QVector3D centre(attachR - 0.004f, 0, centreZ);
        constexpr int along = 36, around = 16;
        const int base = int(m.positions.size());
        for (int j = 0; j <= along; ++j) {
            const float t = -pi / 2 + pi * float(j) / along; // from bottom to top through +X
            const QVector3D spine = centre + QVector3D(std::cos(t) * major, 0, std::sin(t) * major);
            const QVector3D outward(std::cos(t), 0, std::sin(t));
            for (int i = 0; i <= around; ++i) {
                const float a = 2 * pi * float(i) / around;
                // The tube's cross-section is a circle spanned by the direction away from the
                // handle's centre and Y, both of unit length and perpendicular, so `n` serves as
                // the offset and as the normal.
                const QVector3D n = outward * std::cos(a) + QVector3D(0, 1, 0) * std::sin(a);
                m.addVertex(spine + n * minor, n, QVector2D(float(j) / along * 0.5f, 0.55f + 0.04f * float(i) / around));
            }
        }
        for (int j = 0; j < along; ++j)
            for (int i = 0; i < around; ++i) {
                const int a = base + j * (around + 1) + i, b = a + 1, c = a + around + 1, d = c + 1;
                m.triangles.push_back({a, c, b});
                m.triangles.push_back({b, c, d});
            }
        // The outermost point of the handle, which lies beyond the body: about 0.116 for the mug,
        // whose body reaches 0.070. plateRadius and buildClutter depend on it.
        maxRadius_ = centre.x() + major + minor;
    }

    boundingRadius_ = 0;
    // Measured from half height, the same point place() turns the object about, so the radius
    // holds in any pose.
    const QVector3D centre(0, 0, h / 2);
    for (const QVector3D &p : m.positions)
        boundingRadius_ = std::max(boundingRadius_, (p - centre).length());
}

void Scene::buildTable()
{
    // A sheet of 2.4 m a side at z = 0, in cells of 0.1 m. Texture coordinates run to 3, so one
    // texture width spans 0.8 m.
    constexpr int cells = 24;
    constexpr float half = 1.2f;
    const int base = int(table_.positions.size());
    for (int j = 0; j <= cells; ++j)
        for (int i = 0; i <= cells; ++i) {
            const float x = -half + 2 * half * float(i) / cells, y = -half + 2 * half * float(j) / cells;
            table_.addVertex(QVector3D(x, y, 0), QVector3D(0, 0, 1), QVector2D(float(i) / cells * 3, float(j) / cells * 3));
        }
    for (int j = 0; j < cells; ++j)
        for (int i = 0; i < cells; ++i) {
            const int a = base + j * (cells + 1) + i, b = a + 1, c = a + cells + 1, d = c + 1;
            table_.triangles.push_back({a, b, c});
            table_.triangles.push_back({b, d, c});
        }
}

void Scene::buildRoom()
{
    // A floor below the table and four walls around it, far enough for the depth sensor
    // to measure them behind the object.
    constexpr float floorZ = -0.74f, ceiling = 1.8f, half = 2.5f;
    auto quad = [](SceneMesh &m, QVector3D origin, QVector3D u, QVector3D v, float tiles) {
        constexpr int cells = 8; // small triangles clip well at the near plane
        // The order of the two edges decides which side the surface faces: swapping `u` and `v`
        // turns it round.
        const QVector3D normal = QVector3D::crossProduct(u, v).normalized();
        const int base = int(m.positions.size());
        for (int j = 0; j <= cells; ++j)
            for (int i = 0; i <= cells; ++i) {
                const float a = float(i) / cells, b = float(j) / cells;
                m.addVertex(origin + u * a + v * b, normal, QVector2D(a * tiles, b * tiles));
            }
        for (int j = 0; j < cells; ++j)
            for (int i = 0; i < cells; ++i) {
                const int a = base + j * (cells + 1) + i, b = a + 1, c = a + cells + 1, d = c + 1;
                m.triangles.push_back({a, b, c});
                m.triangles.push_back({b, d, c});
            }
    };
    // Each wall its own pattern, none repeating: a room that looked the same every way
    // would be a hall of mirrors no one films in.
    SceneSurface floor{{}, featureTexture(1024, 23, QColor(95, 95, 100), false, 18000, 4)};
    quad(floor.mesh, QVector3D(-half, -half, floorZ), QVector3D(2 * half, 0, 0), QVector3D(0, 2 * half, 0), 1);
    surroundings_.push_back(std::move(floor));
    const float tall = ceiling - floorZ;
    // Listed counter-clockwise seen from above. With the upright edge passed first below, the
    // walls face inwards: for the first, Z × X gives +Y, into the room from y = -2.5.
    const QVector3D corners[4] = {{-half, -half, floorZ}, {half, -half, floorZ}, {half, half, floorZ}, {-half, half, floorZ}};
    for (int w = 0; w < 4; ++w) {
        SceneSurface wall{{}, featureTexture(1024, 29 + quint32(w), QColor(200, 195, 180), true, 6400, 6)};
        quad(wall.mesh, corners[w], QVector3D(0, 0, tall), corners[(w + 1) % 4] - corners[w], 1);
        surroundings_.push_back(std::move(wall));
    }
}

void Scene::buildClutter()
{
    // A tea box, a can and a phone lying flat, a hand's width from the object.
    SceneSurface teaBox{{}, featureTexture(256, 31, QColor(180, 40, 40), true, 150)};
    QMatrix4x4 place;
    // Each call multiplies on the right, so the later rotation acts first: the box turns about its
    // own middle and is then moved to its spot.
    place.translate(0.04f, 0.27f, 0);
    place.rotate(20, 0, 0, 1);
    addBox(teaBox.mesh, place, QVector3D(-0.06f, -0.04f, 0), QVector3D(0.06f, 0.04f, 0.05f));
    surroundings_.push_back(std::move(teaBox));
    SceneSurface can{{}, featureTexture(256, 37, QColor(200, 200, 210), true, 100)};
    addCylinder(can.mesh, QVector3D(-0.23f, -0.15f, 0), 0.033f, 0.115f);
    surroundings_.push_back(std::move(can));
    SceneSurface phone{{}, featureTexture(256, 41, QColor(30, 30, 35), false, 60)};
    // The matrix is reused; without the reset the phone's placement would be added to the tea
    // box's.
    place.setToIdentity();
    place.translate(0.22f, -0.13f, 0);
    place.rotate(60, 0, 0, 1);
    addBox(phone.mesh, place, QVector3D(-0.075f, -0.037f, 0), QVector3D(0.075f, 0.037f, 0.012f));
    surroundings_.push_back(std::move(phone));
    // And a salt shaker as close as things stand on real tables: a few millimetres off the
    // object's widest reach (the handle), on the side that stays clear when the object is
    // laid over. Drawn per layout: the user's box takes it in for some.
    std::mt19937 random(settings_.layout * 747796405u + 2891336453u);
    constexpr float shakerRadius = 0.022f;
    // Drawn before `sideways` from one generator seeded by the layout number. Swapping the two
    // draws, or adding one ahead of them, would move the shaker in existing layouts.
    const float gap = std::uniform_real_distribution<float>(0.002f, 0.012f)(random);
    const float sideways = std::uniform_real_distribution<float>(-0.012f, 0.012f)(random);
    SceneSurface shaker{{}, featureTexture(256, 43, QColor(230, 230, 225), true, 120)};
    // A plate that turns sweeps past anything that near: there it stands off the plate.
    const float reach = settings_.turntable ? plateRadius() : maxRadius_;
    // The shaker's own radius is added so that `gap` lies between surfaces, not centres. For the
    // mug without a turntable its centre lands between x = 0.140 and 0.150; with one, between
    // 0.190 and 0.200. buildObject must have set maxRadius_ by now.
    addCylinder(shaker.mesh, QVector3D(reach + gap + shakerRadius, sideways, 0), shakerRadius, 0.09f);
    surroundings_.push_back(std::move(shaker));
}

// Leaves 5 cm beyond the object's widest reach, and is at least 11 cm: the mug's 0.116 gives
// 0.166. buildClutter and buildPlate both use it, which keeps the shaker clear of the plate as
// built.
float Scene::plateRadius() const
{
    return std::max(0.11f, maxRadius_ + 0.05f);
}

void Scene::buildPlate()
{
    // A printed plate, wider than the object and its handle, patterned as the printed
    // turntable sheets people use so the plate itself can be tracked.
    plate_.texture = featureTexture(1024, 47, QColor(225, 225, 215), false, 1400);
    const float radius = plateRadius();
    constexpr int segments = 72;
    SceneMesh &m = plate_.mesh;
    // The top lies at z = 0 of the plate's own frame and the edge hangs below it; worldFromPlate
    // lifts both. The disc is a fan around this vertex, and the 0.48 below keeps its texture
    // circle just inside the image.
    const int centre = m.addVertex(QVector3D(0, 0, 0), QVector3D(0, 0, 1), QVector2D(0.5f, 0.5f));
    for (int i = 0; i <= segments; ++i) {
        const float a = 2 * pi * float(i) / segments;
        m.addVertex(QVector3D(std::cos(a) * radius, std::sin(a) * radius, 0), QVector3D(0, 0, 1),
                    QVector2D(0.5f + 0.48f * std::cos(a), 0.5f + 0.48f * std::sin(a)));
    }
    for (int i = 0; i < segments; ++i)
        m.triangles.push_back({centre, centre + 1 + i, centre + 2 + i});
    // Its edge, down to the table.
    const int edge = int(m.positions.size());
    // Both rows of the edge use the same texture height, so the thin rim shows one line of the
    // picture stretched downwards.
    for (int j = 0; j <= 1; ++j)
        for (int i = 0; i <= segments; ++i) {
            const float a = 2 * pi * float(i) / segments;
            const QVector3D radial(std::cos(a), std::sin(a), 0);
            m.addVertex(radial * radius - QVector3D(0, 0, float(j) * plateThickness), radial,
                        QVector2D(float(i) / segments, 0.99f));
        }
    for (int i = 0; i < segments; ++i) {
        const int a = edge + i, b = a + 1, c = a + segments + 1, d = c + 1;
        m.triangles.push_back({a, c, b});
        m.triangles.push_back({b, c, d});
    }
}

// `flips` is the total number of quarter turns, not a step to add.
void Scene::setFlips(int flips)
{
    flips_ = flips;
    place();
}

// The angle is absolute as well. place() rebuilds the pose from the flips and the angle each time,
// so rounding errors don't build up over many small turns.
void Scene::setTurnDegrees(double degrees)
{
    turnDegrees_ = degrees;
    place();
}

void Scene::place()
{
    // Turn about the object's centre, then lower it until it rests on the table (or the
    // plate), then the turntable's turn about the world's Z axis.
    QMatrix4x4 turn;
    // The translation, written second, acts first and brings the object's middle to the origin, so
    // the turn is about that point. One flip lays the object on its side with its top towards +Y,
    // two stand it on its rim, and four equal none. The handle stays on +X because that is the
    // axis of the turn.
    turn.rotate(-90.f * float(flips_ % 4), 1, 0, 0);
    turn.translate(0, 0, -height_ / 2);
    // Takes the lowest turned vertex instead of assuming a height, since it depends on the pose:
    // -0.085 for the upright mug, about -0.070 when it lies on its belly.
    float lowest = INFINITY;
    for (const QVector3D &p : object_.positions)
        lowest = std::min(lowest, turn.map(p).z());
    QMatrix4x4 m;
    m.translate(0, 0, -lowest + (settings_.turntable ? plateThickness : 0.f));
    QMatrix4x4 turntable;
    turntable.rotate(float(turnDegrees_), 0, 0, 1);
    // Read from right to left: flip, lift, turntable. The object's middle is above the origin by
    // then, so the turntable spins it on the spot.
    worldFromObject_ = turntable * m * turn;
}

QMatrix4x4 Scene::worldFromPlate() const
{
    // Uses the same angle as place(), so the object and the plate turn as one. The lift puts the
    // plate's underside on the table and its top where place() sets the object down.
    QMatrix4x4 m;
    m.rotate(float(turnDegrees_), 0, 0, 1);
    m.translate(0, 0, plateThickness);
    return m;
}

double Scene::lightSeenFrom(const QVector3D &viewpoint) const
{
    // With a unit light direction the factor runs from 0.2, looking directly against it, through
    // 0.6 at right angles to 1.0 along it. A viewpoint exactly at the object's centre has no
    // direction and gets 0.6.
    const QVector3D towardsViewer = (viewpoint - objectCentreWorld()).normalized();
    return lightLevel_ * (0.6 + 0.4 * double(QVector3D::dotProduct(towardsViewer, lightDirection())));
}

QMatrix4x4 Scene::worldFromObject() const
{
    return worldFromObject_;
}

// This is the pivot of place(), so flips and turns leave it above the origin and only its height
// changes.
QVector3D Scene::objectCentreWorld() const
{
    return worldFromObject().map(QVector3D(0, 0, height_ / 2));
}

// Picks triangles in proportion to their area and then a uniform point inside, so fine parts such
// as the handle don't attract extra samples. Points and normals are in the object's own frame,
// untouched by flips, and cover the inner wall and base too. The same seed gives the same samples.
std::vector<SurfaceSample> Scene::sampleObjectSurface(int count, quint32 seed) const
{
    std::vector<double> cumulative;
    cumulative.reserve(object_.triangles.size());
    double total = 0;
    for (const auto &t : object_.triangles) {
        const QVector3D &a = object_.positions[t[0]], &b = object_.positions[t[1]], &c = object_.positions[t[2]];
        // Half the cross product's length is the triangle's area. `cumulative` holds the running
        // sums, which never decrease, as the binary search below requires.
        total += 0.5 * double(QVector3D::crossProduct(b - a, c - a).length());
        cumulative.push_back(total);
    }
    QRandomGenerator random(seed);
    std::vector<SurfaceSample> samples;
    // A negative count would become a huge size when converted; clamped, it yields an empty
    // result.
    samples.reserve(size_t(std::max(count, 0)));
    for (int k = 0; k < count; ++k) {
        const double pick = random.generateDouble() * total;
        // Finds the first running sum that reaches `pick`. With areas 1 and 3 the sums are 1 and
        // 4, so a pick of 2.5 selects the second triangle, which is chosen three times in four.
        const size_t index = size_t(std::lower_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin());
        const auto &t = object_.triangles[std::min(index, object_.triangles.size() - 1)];
        float u = float(random.generateDouble()), v = float(random.generateDouble());
        // u and v fill a square, half of which lies outside the triangle. Folding that half back
        // keeps the spread even: (0.8, 0.7) becomes (0.2, 0.3).
        if (u + v > 1) {
            u = 1 - u;
            v = 1 - v;
        }
        const QVector3D &a = object_.positions[t[0]], &b = object_.positions[t[1]], &c = object_.positions[t[2]];
        // Blends the corner normals with the same weights as the position, giving the smooth
        // surface's normal instead of the flat triangle's.
        const QVector3D normal = (object_.normals[t[0]] * (1 - u - v) + object_.normals[t[1]] * u
                                  + object_.normals[t[2]] * v).normalized();
        samples.push_back({a + (b - a) * u + (c - a) * v, normal});
    }
    return samples;
}
