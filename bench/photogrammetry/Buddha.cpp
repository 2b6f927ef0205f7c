// A white plaster head on a marker board on a table in a room: 67 grey photos, reference
// cameras from another structure-from-motion tool, the photos already undistorted.
#include "PhotogrammetryBench.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTextStream>

#include <cstdio>

// Turns a text table of reference cameras into one Calibration per photo and hands them, with the
// image folder and a mask lookup, to benchmarkRealSet. The lookup passes on the photo's base name,
// so masks and camera lines must agree on names. The result tells only whether enough cameras were
// read, not how the reconstruction did.
bool benchmarkBuddha(const BenchOptions &options)
{
    const QString data = sharedData("alicevision-buddha");
    QFile file(QDir(data).filePath("reference/cameras_KRt.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "the buddha data is missing at %s\n", qPrintable(data));
        return false;
    }
    std::vector<Calibration> truth;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        const QStringList f = line.split(' ', Qt::SkipEmptyParts);
        // A camera line has 18 fields: the name, 5 intrinsics, 9 rotation entries and 3 of
        // translation. Other lines are skipped silently, and so is a name with a space in it.
        if (line.startsWith('#') || f.size() != 18)
            continue;
        Calibration c;
        c.image = QFileInfo(f[0]).completeBaseName();
        // Fields 1 to 5 are fx, fy, skew, cx, cy, hence the jumbled indices when K is filled row
        // by row.
        c.k << f[1].toDouble(), f[3].toDouble(), f[4].toDouble(), 0, f[2].toDouble(), f[5].toDouble(), 0, 0, 1;
        for (int k = 0; k < 9; ++k)
            c.pose.rotation(k / 3, k % 3) = f[6 + k].toDouble();
        c.pose.translation = {f[15].toDouble(), f[16].toDouble(), f[17].toDouble()};
        truth.push_back(c);
    }
    std::printf("\nbuddha: %d grey photos 2736 x 1540, reference f %.1f, c (%.1f, %.1f), no distortion; goals: 67 of 67 used, the "
                "face, cheeks and base closed, held-out renders looked at\n",
                int(truth.size()), truth.empty() ? 0.0 : truth[0].k(0, 0), truth.empty() ? 0.0 : truth[0].k(0, 2),
                truth.empty() ? 0.0 : truth[0].k(1, 2));
    // Checked after the summary line, which is why that line guards against an empty list.
    if (truth.size() < 8)
        return false;
    RealSet set{"buddha", QDir(data).filePath("images"), truth};
    const QString masks = QStringLiteral(ELOMIR_SOURCE_DIR "/bench/photogrammetry/data/buddha-masks");
    set.region = [masks](const Calibration &c, const cv::Mat &) { return readMask(masks, c.image); };
    set.regionSource = QStringLiteral("the head down to its base, masks made once for the held-out photos (%1)").arg(masks);
    set.heldOutGoal = QStringLiteral("none set beyond looking at the renders");
    benchmarkRealSet(set, options);
    return true;
}
