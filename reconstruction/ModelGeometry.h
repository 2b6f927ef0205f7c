#pragma once

#include <QString>
#include <QVector3D>
#include <QtQml/qqmlregistration.h>
#include <QtQuick3D/QQuick3DGeometry>
#include <QtQuick3D/QQuick3DTextureData>

// The reconstructed model as Qt Quick 3D draws it: the mesh of a USDZ file (read with our
// own reader) as triangles with normals and texture coordinates.
class ModelGeometry : public QQuick3DGeometry {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(bool isLoaded READ isLoaded NOTIFY loadedChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY loadedChanged)
    Q_PROPERTY(QVector3D center READ center NOTIFY loadedChanged)
    // The largest side of the bounding box, in the file's units.
    Q_PROPERTY(float size READ size NOTIFY loadedChanged)

public:
    explicit ModelGeometry(QQuick3DObject *parent = nullptr);

    QString source() const { return source_; }
    void setSource(const QString &path);
    bool isLoaded() const { return loaded_; }
    QString errorString() const { return error_; }
    QVector3D center() const { return center_; }
    float size() const { return size_; }
    int triangleCount() const { return triangles_; }

signals:
    void sourceChanged();
    void loadedChanged();

private:
    void load();

    QString source_;
    bool loaded_ = false;
    QString error_;
    QVector3D center_;
    float size_ = 0;
    int triangles_ = 0;
};

// The model's colour texture, or a plain light grey when the file has none.
class ModelTextureData : public QQuick3DTextureData {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)

public:
    explicit ModelTextureData(QQuick3DObject *parent = nullptr);

    QString source() const { return source_; }
    void setSource(const QString &path);

signals:
    void sourceChanged();

private:
    QString source_;
};
