/*
 * Geometry and text helpers for capture sessions. Projection takes a point from object space
 * through the camera's pose and intrinsics to a pixel; pointAtHeight goes the other way, which
 * needs a known height because a pixel fixes only a ray. Impossible cases come back as an empty
 * optional.
 */
#include "ObjectCaptureSession.h"

#include <cmath>

namespace ObjectCapture {

bool BoundingBox::contains(const QVector3D &p) const
{
    const QVector3D d = p - centre;
    // Points exactly on a face count as inside; an empty box contains nothing.
    return !isEmpty() && std::abs(d.x()) <= halfExtent.x() && std::abs(d.y()) <= halfExtent.y()
           && std::abs(d.z()) <= halfExtent.z();
}

std::array<QVector3D, 8> BoundingBox::corners() const
{
    std::array<QVector3D, 8> out;
    const QVector3D h = halfExtent;
    const float xs[4] = {-1, 1, 1, -1};
    const float ys[4] = {-1, -1, 1, 1};
    // Corners 0 to 3 go around the lower z face and 4 to 7 around the upper one, with corner i + 4
    // directly above corner i.
    for (int i = 0; i < 4; ++i) {
        out[size_t(i)] = centre + QVector3D(xs[i] * h.x(), ys[i] * h.y(), -h.z());
        out[size_t(i + 4)] = centre + QVector3D(xs[i] * h.x(), ys[i] * h.y(), h.z());
    }
    return out;
}

std::optional<QPointF> FeedGeometry::project(const QVector3D &objectPoint) const
{
    const QVector3D c = cameraFromObject.map(objectPoint);
    // Points behind the camera or almost in its plane have no usable projection, and the division
    // by depth would blow up.
    if (!isValid() || c.z() <= 1e-4f)
        return std::nullopt;
    // With fx 1000, cx 500, x 0.1 and depth 2, the pixel's x is 1000 * 0.1 / 2 + 500 = 550.
    return QPointF(intrinsics.fx * c.x() / c.z() + intrinsics.cx, intrinsics.fy * c.y() / c.z() + intrinsics.cy);
}

std::optional<QVector3D> FeedGeometry::pointAtHeight(const QPointF &pixel, float z) const
{
    if (!isValid())
        return std::nullopt;
    const QMatrix4x4 objectFromCamera = cameraFromObject.inverted();
    const QVector3D origin = objectFromCamera.map(QVector3D(0, 0, 0));
    const QVector3D through = objectFromCamera.map(QVector3D(float((pixel.x() - intrinsics.cx) / intrinsics.fx),
                                                             float((pixel.y() - intrinsics.cy) / intrinsics.fy), 1));
    const QVector3D direction = through - origin;
    // A ray nearly parallel to the plane would meet it extremely far away or not at all.
    if (std::abs(direction.z()) < 1e-6f)
        return std::nullopt;
    // From a camera at height 2 with direction z of -0.5, height 0 is reached at t = 4. Zero or
    // negative t means the plane is not in front of the camera.
    const float t = (z - origin.z()) / direction.z();
    if (t <= 0)
        return std::nullopt;
    return origin + t * direction;
}

QString Error::text() const
{
    switch (code) {
    case Code::cancelled: return QStringLiteral("cancelled");
    case Code::invalidImagesDirectory: return QStringLiteral("invalidImagesDirectory(%1)").arg(message);
    case Code::invalidCheckpointDirectory: return QStringLiteral("invalidCheckpointDirectory(%1)").arg(message);
    case Code::sessionFailed: return message.isEmpty() ? QStringLiteral("sessionFailed") : message;
    }
    return message;
}

QString CaptureState::text() const
{
    switch (kind) {
    case Kind::initializing: return QStringLiteral("initializing");
    case Kind::ready: return QStringLiteral("ready");
    case Kind::detecting: return QStringLiteral("detecting");
    case Kind::capturing: return QStringLiteral("capturing");
    case Kind::finishing: return QStringLiteral("finishing");
    case Kind::completed: return QStringLiteral("completed");
    case Kind::failed: return QStringLiteral("failed(%1)").arg(error.text());
    }
    return QString();
}

} // namespace ObjectCapture
