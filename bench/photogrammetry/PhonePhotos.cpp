// Phone-size photos: 12 MP phone JPEGs made from the fox's frames, 200 rendered phone
// photos for memory, and the cost's growth with the number of photos.
#include "BenchSupport.h"
#include "PhotogrammetryBench.h"
#include "RenderedRing.h"
#include "SceneRenderer.h"

#include <cstring>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

using namespace Photogrammetry;
// Phone photos as a phone stores them: 12 MP of landscape pixels turned by Exif orientation
// 6, with a 35 mm equivalent focal length. Made from the fox's frames (cropped to 3:4 and
// scaled up), every second one.
bool benchmarkPhoneSize(const BenchOptions &options)
{
    const QString &folder = options.folder;
    const QString data = sharedData("phone-video-fox");
    QFile file(QDir(data).filePath("reference-cameras.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "the fox data is missing at %s\n", qPrintable(data));
        return false;
    }
    const double focal = QJsonDocument::fromJson(file.readAll()).object().value("fl_x").toDouble();
    const QString images = QDir(folder).filePath("phone-size");
    QDir(images).removeRecursively();
    QDir().mkpath(images);
    const QFileInfoList frames = QDir(QDir(data).filePath("images")).entryInfoList({"*.jpg"}, QDir::Files, QDir::Name);
    int written = 0;
    for (int i = 0; i < frames.size() && written < 23; i += 2) {
        const QImage frame(frames[i].filePath());
        if (frame.isNull())
            return false;
        const int height = frame.width() * 4 / 3;
        const QImage upright = frame.copy(0, (frame.height() - height) / 2, frame.width(), height)
                                   .scaled(3024, 4032, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!writePhonePhoto(upright, focal / std::hypot(frame.width(), height) * 43.27,
                             QDir(images).filePath(QStringLiteral("IMG_%1.JPG").arg(written + 1, 4, 10, QLatin1Char('0')))))
            return false;
        ++written;
    }
    const QString model = QDir(folder).filePath("phone-size.usdz");
    const TimedReconstruction run = reconstructTimed(images, Configuration{}, model, Detail::Reduced);
    std::printf("\n%d phone-size photos (4032 x 3024 JPEG, Exif orientation 6) made from the fox's frames, photos alone, "
                "reduced detail:\n", written);
    if (!run.completed) {
        std::printf("  failed: %s\n", qPrintable(run.failure));
        return true;
    }
    run.print("peak memory under 3 GB");
    if (const auto mesh = readModel(model))
        std::printf("  model: %d triangles\n", int(mesh->triangles.size()));
    return true;
}

namespace {

// 200 phone photos (12 MP JPEG, Exif orientation 6) of the mug on a ring, rendered and
// written one at a time into `folder/phone-200`, unless all are there; the folder, or
// nothing.
std::optional<QString> manyPhonePhotos(const QString &folder)
{
    RenderedRing ring;
    ring.views = 200;
    ring.size = QSize(3024, 4032); // upright
    const QString images = QDir(folder).filePath("phone-200");
    if (QDir(images).entryList({"*.JPG"}, QDir::Files).size() == ring.views)
        return images;
    QDir(images).removeRecursively();
    QDir().mkpath(images);
    const SceneRenderer renderer(ring.scene);
    const CameraIntrinsics k = ring.intrinsics();
    for (int i = 0; i < ring.views; ++i)
        if (!writePhonePhoto(ring.render(renderer, i).colour, k.fx / std::hypot(k.width, k.height) * 43.27,
                             QDir(images).filePath(QStringLiteral("IMG_%1.JPG").arg(i + 1, 4, 10, QLatin1Char('0')))))
            return std::nullopt;
    return images;
}

} // namespace

// Memory at a real capture's size, in this process.
bool benchmarkManyPhonePhotos(const BenchOptions &options)
{
    const auto images = manyPhonePhotos(options.folder);
    if (!images)
        return false;
    const QString model = QDir(options.folder).filePath("phone-200.usdz");
    const TimedReconstruction run = reconstructTimed(*images, Configuration{}, model, Detail::Reduced);
    std::printf("\n200 phone photos of the mug (4032 x 3024 JPEG, Exif orientation 6, rendered by the simulator on a ring), photos "
                "alone, reduced detail, the engine's own worker count:\n");
    if (!run.completed) {
        std::printf("  failed: %s\n", qPrintable(run.failure));
        return true;
    }
    run.print("peak memory under 3 GB");
    return true;
}

namespace {

struct ChildRun {
    bool completed = false;
    double wallSeconds = 0, peakMegabytes = 0;
    int peakThreads = 0;
};

// `program` in a child process on the first `cores` cores: its own peak resident size
// (from wait4) and the most threads it ran at once (sampled every 100 ms).
ChildRun runOnCores(const QString &program, const QStringList &arguments, int cores)
{
    ChildRun run;
    std::vector<std::string> words{"taskset", "-c", QStringLiteral("0-%1").arg(cores - 1).toStdString(), program.toStdString()};
    for (const QString &a : arguments)
        words.push_back(a.toStdString());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    // The engine's workers as many as the cores it is given.
    std::vector<std::string> environment{"ELOMIR_WORKERS=" + std::to_string(cores)};
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "ELOMIR_WORKERS=", 15) != 0)
            environment.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid, "taskset", nullptr, nullptr, argv.data(), envp.data()) != 0)
        return run;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t ended = wait4(pid, &status, WNOHANG, &usage);
        if (ended == pid)
            break;
        if (ended < 0)
            return run;
        QFile proc(QStringLiteral("/proc/%1/status").arg(pid));
        if (proc.open(QIODevice::ReadOnly))
            for (const QByteArray &line : proc.readAll().split('\n'))
                if (line.startsWith("Threads:"))
                    run.peakThreads = std::max(run.peakThreads, line.mid(8).trimmed().toInt());
        usleep(100000);
    }
    run.wallSeconds = double(clock.elapsed()) / 1000.0;
    run.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakMegabytes = double(usage.ru_maxrss) / 1024.0; // kilobytes
    return run;
}

} // namespace

// The memory goal at 200 photos of 12 MP, with 2, 4 and 8 cores: `elomir-reconstruct` in a
// child process per core count (taskset, and as many engine workers), so each peak is its own.
bool benchmarkMemory(const BenchOptions &options)
{
    const auto images = options.memoryPhotos.isEmpty() ? manyPhonePhotos(options.folder) : std::optional(options.memoryPhotos);
    if (!images)
        return false;
    std::printf("\nmemory: %s, photos alone, reduced detail, elomir-reconstruct in a child process limited to 2, 4 and 8 cores "
                "(taskset) with as many workers; goal at 200 photos of 12 MP: peak under 3 GB for each\n",
                options.memoryPhotos.isEmpty()
                    ? "200 phone photos of the mug (4032 x 3024 JPEG, rendered by the simulator on a ring)"
                    : qPrintable(QStringLiteral("the photos in %1").arg(options.memoryPhotos)));
    for (const int cores : {2, 4, 8}) {
        const QString model = QDir(options.folder).filePath(QStringLiteral("memory-%1.usdz").arg(cores));
        const ChildRun run = runOnCores(QStringLiteral(ELOMIR_RECONSTRUCT_PATH), {*images, model}, cores);
        std::printf("  %d cores: %s, peak %5.0f MB resident, at most %d threads in the process at once, %.1f s wall%s\n", cores,
                    run.completed ? "completed" : "FAILED", run.peakMegabytes, run.peakThreads, run.wallSeconds,
                    !options.memoryPhotos.isEmpty() ? ""
                    : run.completed && run.peakMegabytes < 3072 ? " (goal met)"
                                                                : " (goal NOT met)");
    }
    return true;
}

// Photos alone of the mug from rings of 46, 92 and 184 views: matching in capture order
// and by retrieval should make the cost grow about linearly.
bool benchmarkCostGrowth(const BenchOptions &options)
{
    const QString &folder = options.folder;
    std::printf("\ncost growth: photos alone of the mug on a ring at two heights, 640 x 480, reduced detail; goal: "
                "time at 184 under 2.2 x the time at 92\n");
    std::map<int, double> wall;
    for (const int views : {46, 92, 184}) {
        RenderedRing ring;
        ring.views = views;
        ring.size = QSize(640, 480);
        const QString images = QDir(folder).filePath(QStringLiteral("ring-%1").arg(views));
        QDir(images).removeRecursively();
        if (!RenderedRing::writePhotos(ring.render(), images))
            return false;
        const TimedReconstruction run =
            reconstructTimed(images, Configuration{}, QDir(folder).filePath(QStringLiteral("ring-%1.usdz").arg(views)), Detail::Reduced);
        if (!run.completed) {
            std::printf("  %3d photos: failed: %s\n", views, qPrintable(run.failure));
            continue;
        }
        wall[views] = run.wallSeconds;
        std::printf("  %3d photos: %6.1f s wall, %6.1f s CPU, peak %5.0f MB", views, run.wallSeconds, run.cpuSeconds,
                    run.peakMegabytes);
        if (wall.count(views / 2))
            std::printf("; %.2f x the time at %d", run.wallSeconds / wall[views / 2], views / 2);
        std::printf("\n");
    }
    return true;
}

