#pragma once

#include <QSize>
#include <QString>

#include <Eigen/Core>

#include <array>
#include <vector>

// The solved cameras and sparse points, for other tools: COLMAP's text model
// (cameras.txt, images.txt, points3D.txt, OPENCV cameras) and a nerfstudio
// transforms.json (OpenGL camera axes), both in the object frame, in the pixels of the
// photo files as they are shown.
namespace CameraExport {

struct Camera {
    int width = 0, height = 0;
    double fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0;
};

struct Image {
    QString path;   // the photo file
    int camera = 0; // index into the cameras
    Eigen::Matrix4d cameraToWorld; // x right, y down, z forward
    std::vector<std::pair<int, Eigen::Vector2d>> observations; // point, pixel
};

struct Point {
    Eigen::Vector3d position;
    std::array<unsigned char, 3> colour{};
};

// Writes the four files into `folder` (made when missing); false with `error` set.
bool write(const QString &folder, const std::vector<Camera> &cameras, const std::vector<Image> &images,
           const std::vector<Point> &points, QString *error);

} // namespace CameraExport
