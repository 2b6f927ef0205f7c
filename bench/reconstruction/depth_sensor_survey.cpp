// Measures a real depth camera's faults on a recording (colour/depth pairs, 16-bit
// millimetre PNGs, fx = fy = 525): the noise against distance, the part of it fixed to the
// sensor's pixels, and how wide the band of mixed depths is at a silhouette. The
// simulated phone's depth faults take their sizes from these figures.
//
//   depth-sensor-survey [FOLDER]   (default: the shared rgbd-fountain recording)
#include <QCoreApplication>
#include <QDir>
#include <QImage>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

struct Frame {
    int width = 0, height = 0;
    std::vector<float> metres; // 0: no reading
    float at(int x, int y) const { return metres[size_t(y) * size_t(width) + size_t(x)]; }
};

Frame readDepth(const QString &path)
{
    const QImage image = QImage(path).convertToFormat(QImage::Format_Grayscale16);
    Frame f;
    f.width = image.width();
    f.height = image.height();
    f.metres.resize(size_t(f.width) * size_t(f.height));
    for (int y = 0; y < f.height; ++y) {
        const auto *row = reinterpret_cast<const quint16 *>(image.constScanLine(y));
        for (int x = 0; x < f.width; ++x)
            f.metres[size_t(y) * size_t(f.width) + size_t(x)] = float(row[x]) / 1000.f;
    }
    return f;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

constexpr int patch = 4; // patches of 9 x 9 pixels about a centre
constexpr double fx = 525.0, cx = 319.5, cy = 239.5;

// The residual of the centre pixel from the plane through its patch (least squares in
// camera coordinates), when the patch is whole and flat enough to be one surface.
bool planeResidual(const Frame &f, int x0, int y0, double *residual, double *depth)
{
    std::vector<Eigen::Vector3d> points;
    const double z0 = f.at(x0, y0);
    if (z0 <= 0)
        return false;
    for (int y = y0 - patch; y <= y0 + patch; ++y)
        for (int x = x0 - patch; x <= x0 + patch; ++x) {
            const double z = f.at(x, y);
            if (z <= 0 || std::abs(z - z0) > 0.05 * z0)
                return false;
            points.emplace_back((x - cx) / fx * z, (y - cy) / fx * z, z);
        }
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto &p : points)
        mean += p;
    mean /= double(points.size());
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (const auto &p : points)
        covariance += (p - mean) * (p - mean).transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    const Eigen::Vector3d normal = solver.eigenvectors().col(0);
    // Curved or creased patches are not planes: their residual would be shape, not noise.
    if (solver.eigenvalues()(0) > 0.15 * solver.eigenvalues()(1))
        return false;
    const Eigen::Vector3d centre((x0 - cx) / fx * z0, (y0 - cy) / fx * z0, z0);
    // Along the ray: the depth error, not the distance to the plane.
    const double along = normal.dot(centre - mean) / std::abs(normal.dot(centre.normalized()));
    if (std::abs(normal.dot(centre.normalized())) < 0.3)
        return false;
    *residual = along * z0 / centre.norm();
    *depth = z0;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString folder = app.arguments().size() > 1 ? app.arguments().at(1) : QStringLiteral("/work/shared/data/rgbd-fountain");
    const QStringList names = QDir(folder + QStringLiteral("/depth")).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    if (names.isEmpty()) {
        std::fprintf(stderr, "no depth maps in %s/depth\n", qPrintable(folder));
        return 1;
    }
    std::vector<Frame> frames;
    for (const QString &name : names)
        frames.push_back(readDepth(folder + QStringLiteral("/depth/") + name));
    const int w = frames[0].width, h = frames[0].height;
    std::printf("%d depth maps of %d x %d from %s\n", int(frames.size()), w, h, qPrintable(folder));

    // Noise against distance: residuals from local planes, a robust spread per 25 cm bin,
    // and the share of z^2 in it.
    std::map<int, std::vector<double>> byBin;
    // Per pixel, the residual of every frame: what stays when frames are averaged is fixed
    // to the pixel (the scene moves under the sensor, its pixels do not).
    std::vector<double> sum(size_t(w) * size_t(h), 0), count(size_t(w) * size_t(h), 0);
    std::vector<double> relativeResiduals;
    for (const Frame &f : frames)
        for (int y = patch; y < h - patch; y += 2)
            for (int x = patch; x < w - patch; x += 2) {
                double r = 0, z = 0;
                if (!planeResidual(f, x, y, &r, &z))
                    continue;
                byBin[int(z / 0.25)].push_back(r);
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                sum[i] += r / (z * z);
                count[i] += 1;
                relativeResiduals.push_back(r / (z * z));
            }
    std::printf("noise against distance (residual from a 9 x 9 plane fit, 1.4826 x median absolute):\n");
    std::vector<std::pair<double, double>> fit; // (z, sigma)
    for (const auto &[bin, residuals] : byBin) {
        if (residuals.size() < 500)
            continue;
        std::vector<double> a;
        for (double r : residuals)
            a.push_back(std::abs(r));
        const double sigma = 1.4826 * median(a);
        const double z = (bin + 0.5) * 0.25;
        fit.emplace_back(z, sigma);
        std::printf("  %.2f-%.2f m: %7zu samples, sigma %.2f mm, sigma / z^2 %.2f mm/m^2\n", bin * 0.25, (bin + 1) * 0.25,
                    residuals.size(), sigma * 1000, sigma / (z * z) * 1000);
    }
    // sigma = a + b z^2 by least squares.
    if (fit.size() >= 2) {
        Eigen::MatrixXd A(fit.size(), 2);
        Eigen::VectorXd b(fit.size());
        for (size_t i = 0; i < fit.size(); ++i) {
            A(long(i), 0) = 1;
            A(long(i), 1) = fit[i].first * fit[i].first;
            b(long(i)) = fit[i].second;
        }
        const Eigen::Vector2d c = A.colPivHouseholderQr().solve(b);
        std::printf("  fit: sigma = %.2f mm + %.2f mm/m^2 x z^2\n", c(0) * 1000, c(1) * 1000);
    }

    // Fixed pattern: the spread of per-pixel means over pixels seen in many frames, less
    // what the random part leaves in a mean of that many.
    std::vector<double> means, counts;
    for (size_t i = 0; i < sum.size(); ++i)
        if (count[i] >= 12) {
            means.push_back(sum[i] / count[i]);
            counts.push_back(count[i]);
        }
    std::vector<double> absRelative;
    for (double r : relativeResiduals)
        absRelative.push_back(std::abs(r));
    const double relativeSigma = 1.4826 * median(absRelative);
    std::vector<double> absMeans;
    const double meanOfMeans = [&] {
        double s = 0;
        for (double m : means)
            s += m;
        return means.empty() ? 0 : s / double(means.size());
    }();
    for (double m : means)
        absMeans.push_back(std::abs(m - meanOfMeans));
    const double meanSpread = 1.4826 * median(absMeans);
    const double randomInMean = relativeSigma / std::sqrt(median(counts));
    const double fixedShare = meanSpread > randomInMean ? std::sqrt(meanSpread * meanSpread - randomInMean * randomInMean) : 0;
    std::printf("fixed pattern: %zu pixels seen flat in 12 or more frames (median %.0f); spread of their mean %.2f mm/m^2, "
                "of which a random part explains %.2f: fixed part %.2f mm/m^2 of the %.2f mm/m^2 total (%.0f %%)\n",
                means.size(), median(counts), meanSpread * 1000, randomInMean * 1000, fixedShare * 1000,
                relativeSigma * 1000, relativeSigma > 0 ? 100 * fixedShare / relativeSigma : 0);

    // Mixed pixels: along rows, a jump of more than 15 % of the depth between two flat
    // sides; the pixels between them that lie on neither side are mixed.
    std::map<int, int> widths;
    int jumps = 0, holesAtJumps = 0;
    for (const Frame &f : frames)
        for (int y = 0; y < h; y += 3)
            for (int x = 3; x + 8 < w; ++x) {
                const float a = f.at(x - 1, y), a2 = f.at(x - 3, y);
                if (a <= 0 || a2 <= 0 || std::abs(a - a2) > 0.01f * a)
                    continue;
                // The far side: the first of 1..6 pixels on that is flat again with its next.
                int far = -1;
                for (int k = 1; k <= 6; ++k) {
                    const float b = f.at(x + k, y), b2 = f.at(x + k + 2, y);
                    if (b > 0 && b2 > 0 && std::abs(b - b2) < 0.01f * b && std::abs(b - a) > 0.15f * std::min(a, b)) {
                        far = k;
                        break;
                    }
                }
                if (far < 0)
                    continue;
                const float b = f.at(x + far, y);
                int mixed = 0;
                bool hole = false;
                for (int k = 0; k < far; ++k) {
                    const float m = f.at(x + k, y);
                    if (m <= 0)
                        hole = true;
                    else if (std::abs(m - a) > 0.05f * std::abs(b - a) && std::abs(m - b) > 0.05f * std::abs(b - a))
                        ++mixed;
                }
                ++jumps;
                holesAtJumps += hole ? 1 : 0;
                ++widths[mixed];
                x += far;
            }
    std::printf("silhouettes: %d depth jumps over 15 %% along rows; %.0f %% with a hole between the sides; "
                "mixed pixels between the sides:", jumps, jumps ? 100.0 * holesAtJumps / jumps : 0);
    for (const auto &[width, n] : widths)
        std::printf(" %d: %.0f %%", width, jumps ? 100.0 * n / jumps : 0);
    std::printf("\n");
    std::printf("scale: the trajectory came from this same depth, so the recording cannot tell the sensor's scale error; "
                "the reference mesh is good to 2-3 cm at 1-1.5 m, about 2 %%, no tighter bound than that\n");
    return 0;
}
