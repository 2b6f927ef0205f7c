#pragma once

#include <QImage>
#include <QMatrix4x4>
#include <QVector2D>
#include <QVector3D>

#include <array>
#include <optional>
#include <vector>

// A triangle mesh with per-vertex normals and texture coordinates.
struct SceneMesh {
    std::vector<QVector3D> positions;
    std::vector<QVector3D> normals;
    std::vector<QVector2D> uvs;
    std::vector<std::array<int, 3>> triangles;

    int addVertex(const QVector3D &p, const QVector3D &n, const QVector2D &uv);
};

// A textured surface of the surroundings, in the world frame.
struct SceneSurface {
    SceneMesh mesh;
    QImage texture;
};

// Which object stands on the table: the mug (17 cm, many high-contrast marks), a plain
// glazed vase with a few marks (28 cm), or a small cup (12 cm).
enum class SceneObject { mug, vase, cup };

// What stands around the object. Each can be turned off to isolate a fault; the demo and
// the benchmarks keep them on.
struct SceneSettings {
    SceneObject object = SceneObject::mug;
    bool clutter = true; // other things on the table near the object
    bool room = true;    // a textured floor and walls behind the table
    // The object stands on a printed plate that turns with it (a turntable, a plate
    // turned by hand); the table and the room stay still.
    bool turntable = false;
    // Where the things on the table stand: one of them touches the object's widest side,
    // its gap drawn from this (the device's seed).
    quint32 layout = 1;
};

struct SurfaceSample {
    QVector3D position; // metres, object frame
    QVector3D normal;
};

// The simulated world: a textured object (a surface of revolution with an open top and
// an inner wall; the mug and the cup have a handle) standing on a textured table, with
// other things on the table and a room around it.
// World frame: table top at z = 0, +Z up. Object frame: origin on the supporting
// surface below the object's centre, +Z up for the object as it first stood. When the
// object is flipped it lies on its side, centred over the world origin.
class Scene {
public:
    explicit Scene(SceneSettings settings = {});
    const SceneSettings &settings() const { return settings_; }
    static std::optional<SceneObject> objectFromName(const QString &name);

    // The object's true surface in its own frame; reconstructions are measured against it.
    const SceneMesh &objectMesh() const { return object_; }
    const SceneMesh &tableMesh() const { return table_; }
    const QImage &objectTexture() const { return objectTexture_; }
    const QImage &tableTexture() const { return tableTexture_; }
    // Everything else that stands still: the room, the other things on the table.
    const std::vector<SceneSurface> &surroundings() const { return surroundings_; }
    // The turntable's plate, in its own frame (its top at z = 0 on the turning axis);
    // empty without a turntable. It turns with the object.
    const SceneSurface &plate() const { return plate_; }
    QMatrix4x4 worldFromPlate() const;
    static constexpr float plateThickness = 0.008f;

    std::vector<SurfaceSample> sampleObjectSurface(int count, quint32 seed = 1) const;

    float objectHeight() const { return height_; }
    float objectMaxRadius() const { return maxRadius_; } // farthest point from the axis, handle included
    // Radius of a sphere around objectCentreWorld() holding the whole object.
    float objectBoundingRadius() const { return boundingRadius_; }

    // Each flip turns the object a quarter turn onto another side.
    bool isFlipped() const { return flips_ % 4 != 0; }
    int flips() const { return flips_; }
    void setFlips(int flips);
    void flip() { setFlips(flips_ + 1); }
    QMatrix4x4 worldFromObject() const;
    QVector3D objectCentreWorld() const;

    // How far the turntable has turned the object and its plate about the world's Z axis.
    double turnDegrees() const { return turnDegrees_; }
    void setTurnDegrees(double degrees);

    // 0 = pitch dark, 1 = a well lit room.
    double lightLevel() const { return lightLevel_; }
    // Where the room's main light comes from (world frame, unit length): high and to one side.
    static QVector3D lightDirection() { return QVector3D(0.3f, 0.2f, 1.0f).normalized(); }
    // The light on the side of the object that faces `viewpoint` (world): the lit side gets
    // the room's level, the side away from the light less.
    double lightSeenFrom(const QVector3D &viewpoint) const;
    void setLightLevel(double level) { lightLevel_ = level; }

private:
    void buildObject();
    void buildTable();
    void buildRoom();
    void buildClutter();
    float plateRadius() const;
    void buildPlate();
    void place();

    SceneSettings settings_;
    SceneMesh object_;
    SceneMesh table_;
    QImage objectTexture_;
    QImage tableTexture_;
    std::vector<SceneSurface> surroundings_;
    float height_ = 0.17f;
    float maxRadius_ = 0.f;
    float boundingRadius_ = 0.f;
    SceneSurface plate_;
    int flips_ = 0;
    double turnDegrees_ = 0;
    QMatrix4x4 worldFromObject_;
    double lightLevel_ = 1.0;
};
