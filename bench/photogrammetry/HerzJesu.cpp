// Strecha's Herz-Jesu-P8: eight photos of a church facade with ground-truth cameras. A
// scene, not an object: the region is the whole frame.
#include "PhotogrammetryBench.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>

// Reads one text file per photo, each with K, a camera-to-world rotation and the camera's centre,
// and inverts the pose into the world-to-camera form the benchmark takes. All eight cameras must
// load before benchmarkRealSet runs. No region function is set, only the text that describes the
// region.
bool benchmarkHerzJesu(const BenchOptions &options)
{
    const QString data = sharedData("strecha-herzjesu-p8");
    std::vector<Calibration> truth;
    for (const QFileInfo &file : QDir(QDir(data).filePath("cameras")).entryInfoList({"*.camera"}, QDir::Files, QDir::Name)) {
        QFile f(file.filePath());
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            return false;
        const QStringList v = QString::fromUtf8(f.readAll()).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        if (v.size() < 26)
            return false;
        Calibration c;
        // The name is stripped twice: "0004.jpg.camera" becomes "0004.jpg", then "0004".
        c.image = QFileInfo(file.completeBaseName()).completeBaseName(); // NAME.jpg.camera
        Eigen::Matrix3d r;
        // Both matrices are stored row by row, K from value 0 and the rotation from value 12: k =
        // 5 reads values 5 and 17 into row 1, column 2.
        for (int k = 0; k < 9; ++k) {
            c.k(k / 3, k % 3) = v[k].toDouble();
            r(k / 3, k % 3) = v[12 + k].toDouble();
        }
        const Eigen::Vector3d centre(v[21].toDouble(), v[22].toDouble(), v[23].toDouble());
        // With no rotation, a centre at (0, 0, -10) gives the translation (0, 0, 10).
        c.pose = {r.transpose(), -r.transpose() * centre};
        truth.push_back(c);
    }
    // A missing folder lists no files and ends here; past this check truth[0] exists.
    if (truth.size() != 8) {
        std::fprintf(stderr, "the Herz-Jesu data is missing at %s\n", qPrintable(data));
        return false;
    }
    std::printf("\nHerz-Jesu-P8: reference K f %.1f, c (%.1f, %.1f) at 3072 x 2048; goals: 8 of 8, rotation mean and max below "
                "COLMAP's, position under 1 %% of the path, our whole pipeline faster than COLMAP's sparse model\n",
                truth[0].k(0, 0), truth[0].k(0, 2), truth[0].k(1, 2));
    RealSet set{"herzjesu", QDir(data).filePath("images"), truth};
    set.regionSource = QStringLiteral("the whole frame (a scene)");
    set.heldOutGoal = QStringLiteral("covered >= 90 %, PSNR >= 23 dB");
    benchmarkRealSet(set, options);
    return true;
}
