#pragma once

#include <QImage>
#include <QMatrix4x4>

#include <opencv2/imgproc.hpp>

#include <Eigen/Core>

namespace Photogrammetry {

inline Eigen::Matrix4d toEigen(const QMatrix4x4 &m)
{
    Eigen::Matrix4d e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            e(r, c) = double(m(r, c));
    return e;
}

// The grey picture features are found in, from an RGB888 image.
inline cv::Mat greyOf(const QImage &rgb)
{
    const cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar *>(rgb.constBits()), size_t(rgb.bytesPerLine()));
    cv::Mat grey;
    cv::cvtColor(view, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

} // namespace Photogrammetry
