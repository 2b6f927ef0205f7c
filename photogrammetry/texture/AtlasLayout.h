#pragma once

#include <Eigen/Core>

#include <vector>

// Where each triangle of a surface lies in a square texture atlas. Connected triangles
// facing within a cone of one direction form a chart, flattened by projection along that
// direction; charts are packed at one texel density for the whole surface, so a texel
// covers the same area everywhere, with a gutter around each chart.
class AtlasLayout {
public:
    struct Surface {
        const std::vector<Eigen::Vector3d> &vertices;
        const std::vector<Eigen::Vector3i> &triangles;
        const std::vector<Eigen::Vector3d> &triangleNormals;
    };

    // `texelsPerMetre`: the density the shots can fill; the atlas grows to it up to
    // `maxSide` and the density drops when the charts would not fit.
    AtlasLayout(const Surface &surface, double texelsPerMetre, int maxSide, int gutter);

    int side() const { return side_; }
    double texelsPerMetre() const { return scale_; }
    int chartCount() const { return int(chartTriangles_.size()); }
    int chartOf(int triangle) const { return chart_[size_t(triangle)]; }
    const std::vector<int> &trianglesOf(int chart) const { return chartTriangles_[size_t(chart)]; }
    // The corner's position in atlas pixels (origin top left).
    const Eigen::Vector2d &corner(int triangle, int k) const { return corners_[size_t(triangle) * 3 + size_t(k)]; }
    // Whether some edge borders only one triangle: the surface is open.
    bool hasBoundary() const { return hasBoundary_; }

private:
    void growCharts(const Surface &surface);
    void flatten(const Surface &surface);
    bool pack(double scale, int side);

    std::vector<int> chart_;
    std::vector<std::vector<int>> chartTriangles_;
    std::vector<Eigen::Vector2d> corners_;  // flattened (metres), then atlas pixels
    std::vector<Eigen::Vector2d> chartSize_; // metres
    std::vector<Eigen::Vector2d> chartOrigin_; // atlas pixels of each chart's lower corner
    int gutter_ = 4;
    int side_ = 0;
    double scale_ = 0;
    bool hasBoundary_ = false;
};
