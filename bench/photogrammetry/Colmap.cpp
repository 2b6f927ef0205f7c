// COLMAP 3.8's command line (Debian's `colmap`), timed in wall and in the CPU time of its
// processes.
#include "PhotogrammetryBench.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>

#include <sys/resource.h>

#include <cstdio>

namespace {

// Runs COLMAP as a chain of child processes and returns its cameras, lens, mean reprojection error
// and cost. The two entry points at the end choose only camera and matching options; the shared
// routine extracts, matches, maps and converts one model to text, stopping at the first step that
// fails. CPU time is the growth of the system's total for children already waited for, so other
// children ending meanwhile would be counted too.
double childCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    // Seconds and microseconds are summed apart: 2.7 s user and 1.5 s system give 3 + 1200000 /
    // 1e6 = 4.2.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Blocks until the command ends, for at most 30 minutes. A program that cannot start, a timeout, a
// crash and a nonzero exit all return false and leave `output` untouched.
bool runColmap(const QStringList &arguments, QString *output)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("colmap"), arguments);
    if (!process.waitForFinished(1800000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "colmap %s failed:\n%s\n", qPrintable(arguments.value(0)), process.readAll().right(2000).constData());
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return true;
}

// Features (with `extraction` options), matching by `matcher`, the mapper; timed.
std::optional<ColmapRun> sparse(const QString &images, const QString &work, const QStringList &extraction,
                                const QStringList &matcher, int threads)
{
    // `work` is wiped first, so it must hold nothing worth keeping; a database left there would
    // carry earlier features and matches into this run.
    QDir(work).removeRecursively();
    QDir().mkpath(QDir(work).filePath("sparse"));
    const QString database = QDir(work).filePath("database.db");
    const QString n = QString::number(threads);
    QElapsedTimer clock;
    clock.start();
    const double cpuStart = childCpuSeconds();
    if (!runColmap(QStringList{"feature_extractor", "--database_path", database, "--image_path", images,
                               "--ImageReader.single_camera", "1", "--SiftExtraction.use_gpu", "0", "--SiftExtraction.num_threads", n}
                       + extraction,
                   nullptr)
        || !runColmap(matcher + QStringList{"--database_path", database, "--SiftMatching.use_gpu", "0", "--SiftMatching.num_threads", n},
                      nullptr)
        || !runColmap({"mapper", "--database_path", database, "--image_path", images, "--output_path", QDir(work).filePath("sparse"),
                       "--Mapper.num_threads", n},
                      nullptr))
        return std::nullopt;
    // Both clocks are read before the conversion and analysis below, which are not part of the
    // cost.
    ColmapRun run;
    run.wallSeconds = double(clock.elapsed()) / 1000.0;
    run.cpuSeconds = childCpuSeconds() - cpuStart;
    // The mapper numbers its models from 0; photos it placed only in another model are missing
    // from the poses.
    const QString model = QDir(work).filePath("sparse/0");
    QString analysis;
    if (!runColmap({"model_converter", "--input_path", model, "--output_path", work, "--output_type", "TXT"}, nullptr)
        || !runColmap({"model_analyzer", "--path", model}, &analysis))
        return std::nullopt;
    // Without a match the capture is empty and the error reads as 0.
    run.reprojection = QRegularExpression(QStringLiteral("Mean reprojection error: ([0-9.]+)")).match(analysis).captured(1).toDouble();
    if (!readTextModel(work, &run.poses, &run.lens))
        return std::nullopt;
    return run;
}

} // namespace

// One camera serves the whole folder, so the first photo by name gives the size for all. The
// parameters are focal, centre and radial term: focal 3200 on a 4000 x 3000 photo gives
// "3200,2000,1500,0".
std::optional<ColmapRun> colmapWithFocal(const QString &images, const QString &work, double focal, int threads)
{
    const QImage first(QDir(images).entryInfoList(QDir::Files, QDir::Name).value(0).filePath());
    // Refined from there, like ours.
    const QString parameters = QStringLiteral("%1,%2,%3,0").arg(focal).arg(first.width() / 2.0).arg(first.height() / 2.0);
    return sparse(images, work, {"--ImageReader.camera_model", "SIMPLE_RADIAL", "--ImageReader.camera_params", parameters},
                  {"exhaustive_matcher"}, threads);
}

std::optional<ColmapRun> colmapSparse(const QString &images, const QString &work, int maxSide, bool sequential, int threads)
{
    // Sequential matching pairs neighbours in name order, so names must sort in capture order;
    // exhaustive matching tries every pair, 1225 for 50 photos.
    const QStringList matcher = sequential ? QStringList{"sequential_matcher", "--SequentialMatching.overlap", "10"}
                                           : QStringList{"exhaustive_matcher"};
    return sparse(images, work, {"--SiftExtraction.max_image_size", QString::number(maxSide)}, matcher, threads);
}
