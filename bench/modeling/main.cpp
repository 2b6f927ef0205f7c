// Modeling benchmark: the standard 60-second simulated take (sensor faults on), uploaded
// in 5 MiB chunks to elomir-devservice on loopback and modelled by it. Prints the frames
// used, the time per stage, the time from the last chunk to "ready", the job's peak
// memory, how long requests wait while the job runs, and the model's accuracy against
// the simulator's true surface after a rigid alignment at the height it was given (and,
// beside it, a similarity alignment).
#include "BenchSupport.h"
#include "DevServiceProcess.h"
#include "ModelRender.h"
#include "RenderedRing.h"
#include "ServiceClient.h"
#include "SimulatedTake.h"
#include "SimulatedWorld.h"
#include "SurfaceAccuracy.h"
#include "Usdz.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace BenchService;

namespace {
const QString appKey = QStringLiteral("BENCHKEY0001");

// The model from four sides, 25 degrees up, framed by its box: what it looks like, to
// look at beside the figures.
void writeRenders(const Usdz::Model &model, const QString &folder)
{
    QVector3D low(1e9f, 1e9f, 1e9f), high(-1e9f, -1e9f, -1e9f);
    for (const QVector3D &file : model.points) {
        const QVector3D p(file.x(), -file.z(), file.y()); // the file's Y up to Z up
        low = QVector3D(std::min(low.x(), p.x()), std::min(low.y(), p.y()), std::min(low.z(), p.z()));
        high = QVector3D(std::max(high.x(), p.x()), std::max(high.y(), p.y()), std::max(high.z(), p.z()));
    }
    const QVector3D centre = (low + high) / 2;
    const float distance = 1.6f * (high - low).length();
    const CameraIntrinsics k = SceneRenderer::intrinsics(QSize(480, 480));
    QDir().mkpath(folder);
    for (int side = 0; side < 4; ++side) {
        const QMatrix4x4 cameraFromObject = RenderedRing::lookingAt(centre, distance, side * M_PI / 2, 25 * M_PI / 180).inverted();
        std::vector<bool> covered;
        renderModel(model, cameraFromObject, k, &covered).save(QDir(folder).filePath(QStringLiteral("model-%1.png").arg(side)));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    QTemporaryDir temp;
    // --take FILE keeps the simulated take in FILE and reuses it when it is there.
    const QString takePath = argumentAfter(arguments, QStringLiteral("--take"), temp.filePath(QStringLiteral("take.mov")));
    const QString frames = argumentAfter(arguments, QStringLiteral("--frames"), QStringLiteral("80"));

    // The small cup: no default of the engine is its size.
    DeviceProfile profile;
    profile.scene.object = SceneObject::cup;
    auto world = std::make_shared<SimulatedWorld>(profile);
    const auto take = standardTake(takePath, world);
    if (!take)
        return 1;
    const QByteArray &video = *take;

    QProcess service;
    QUrl base;
    // The height as a user measures it with a ruler: 2 % off.
    const QString heightCm = QString::number(world->scene().objectHeight() * 100.0 * 1.02, 'f', 2);
    if (!startDevService(service,
                         {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), temp.filePath(QStringLiteral("service")),
                          QStringLiteral("--app-key"), appKey, QStringLiteral("--modeling-frames"), frames,
                          QStringLiteral("--object-height-cm"), heightCm},
                         &base)) {
        std::fprintf(stderr, "elomir-devservice did not start\n");
        return 1;
    }

    // The service's own lines about the job; its access log is drained unread.
    QObject::connect(&service, &QProcess::readyReadStandardOutput, &service, [&service] {
        while (service.canReadLine()) {
            const QByteArray line = service.readLine();
            if (line.startsWith("modeling "))
                std::printf("  service: %s", line.constData());
        }
    });

    // The upload, chunk by chunk as the app sends them.
    QNetworkAccessManager network;
    const QByteArray address = uploadTake(network, base, appKey, "1700000000", video);
    QElapsedTimer sinceLastChunk;
    sinceLastChunk.start();
    if (!address.startsWith(base.toString().toUtf8())) {
        std::fprintf(stderr, "the last chunk was answered with \"%s\"\n", address.constData());
        return 1;
    }
    const QString code = codeOf(address);

    // Follow the job as a tool would, and time every request made meanwhile.
    struct Stage {
        QString name;
        double start;
    };
    std::vector<Stage> stages;
    std::vector<double> waits;
    QJsonObject status;
    for (;;) {
        const Answer answer = request(network, QUrl(code + QStringLiteral("/status")));
        status = QJsonDocument::fromJson(answer.body).object();
        const QString state = status.value(QStringLiteral("state")).toString();
        if (state != QLatin1String("modeling"))
            break;
        waits.push_back(answer.milliseconds);
        waits.push_back(request(network, QUrl(code)).milliseconds);
        const QString stage = status.value(QStringLiteral("stage")).toString();
        if (stages.empty() || stages.back().name != stage)
            stages.push_back({stage, sinceLastChunk.elapsed() / 1000.0});
        QThread::msleep(100);
    }
    const double totalSeconds = sinceLastChunk.elapsed() / 1000.0;
    if (status.value(QStringLiteral("state")) != QLatin1String("ready")) {
        std::fprintf(stderr, "modeling failed: %s\n", qPrintable(status.value(QStringLiteral("error")).toString()));
        return 1;
    }
    std::printf("modeling by the service, %s frames asked for: %d used\n", qPrintable(frames),
                status.value(QStringLiteral("frames")).toInt());
    for (size_t i = 0; i < stages.size(); ++i)
        std::printf("  %-22s %6.1f s\n", qPrintable(stages[i].name),
                    (i + 1 < stages.size() ? stages[i + 1].start : totalSeconds) - stages[i].start);
    std::printf("  %-22s %6.1f s   (goal: under 90 s from the last chunk to ready)\n", "total", totalSeconds);
    std::printf("peak memory of the job: %.0f MB\n", status.value(QStringLiteral("peakMemoryBytes")).toDouble() / 1e6);
    std::printf("requests while modeling: %d, answered in %.1f ms at the median, %.1f ms at the 95th percentile, %.1f ms at most "
                "(goal: within 100 ms)\n",
                int(waits.size()), percentile(waits, 0.5), percentile(waits, 0.95), percentile(waits, 1.0));

    // The model as the code's page serves it, against the true surface.
    const Answer model = request(network, QUrl(code + QStringLiteral("/model")));
    QString error;
    const auto usdz = Usdz::readBytes(model.body, &error);
    if (!usdz) {
        std::fprintf(stderr, "the served model does not read: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("model: %d triangles, %.1f MB, texture %d x %d\n", usdz->triangleCount(), model.body.size() / 1e6,
                usdz->texture.width(), usdz->texture.height());
    // --renders DIR writes the model seen from four sides into DIR.
    const QString renders = argumentAfter(arguments, QStringLiteral("--renders"), QString());
    if (!renders.isEmpty())
        writeRenders(*usdz, renders);
    // What the take saw: the walk's ring, once around at its height and distance.
    std::vector<QMatrix4x4> ring;
    const AutopilotSettings walk;
    const QVector3D centre = world->scene().objectCentreWorld();
    for (int i = 0; i < 36; ++i) {
        const double azimuth = i * 10.0 * M_PI / 180.0, elevation = walk.passElevationDegrees.front() * M_PI / 180.0;
        const QVector3D eye = centre + QVector3D(float(std::cos(azimuth)), float(std::sin(azimuth)), float(std::tan(elevation)))
                                           * float(walk.distanceMetres);
        ring.push_back(PhonePose::lookingAt(eye, centre).worldFromCamera());
    }
    const std::vector<bool> seen = seenFromViewpoints(world->scene().sampleObjectSurface(100000), world->scene(), ring,
                                                      SceneRenderer::intrinsics(QSize(512, 384)));
    // The height was given: the model is measured at the scale it set (a rigid alignment),
    // so the height's error and the engine's own both count; the similarity beside it says
    // what the shape alone is worth.
    const SurfaceAccuracy::Report rigid = SurfaceAccuracy::afterRigidAlignment(*usdz, world->scene(), seen);
    const SurfaceAccuracy::Report similar = SurfaceAccuracy::afterSimilarityAlignment(*usdz, world->scene(), true, seen);
    std::printf("object: the cup, %.0f mm tall; the service was told %s cm (2 %% over)\n",
                world->scene().objectHeight() * 1000.0, qPrintable(heightCm));
    std::printf("scale error of the model: %+.1f %% (a similarity alignment multiplied it by %.3f)\n",
                (1.0 / similar.scale - 1.0) * 100, similar.scale);
    std::printf("accuracy after a rigid alignment at the given scale, model to true surface: mean %.2f mm, 95th percentile "
                "%.2f mm, floaters (farther than 1 cm) %.2f %% of the model's area (goal: mean under 2 mm)\n",
                rigid.toTruth.mean * 1000, rigid.toTruth.p95 * 1000, rigid.toTruth.beyond1cm * 100);
    std::printf("completeness after that alignment, the true surface the take saw (%.1f %% of it) within 3 mm of the "
                "model: %.1f %% (goal: 85 %%); the whole surface: %.1f %%\n",
                100.0 * double(std::count(seen.begin(), seen.end(), true)) / double(seen.size()),
                rigid.fromSeen.within3mm * 100, rigid.fromTruth.within3mm * 100);
    std::printf("for comparison, after a similarity alignment (scale free): mean %.2f mm, 95th percentile %.2f mm, floaters "
                "%.2f %%; the seen surface within 3 mm %.1f %%\n",
                similar.toTruth.mean * 1000, similar.toTruth.p95 * 1000, similar.toTruth.beyond1cm * 100,
                similar.fromSeen.within3mm * 100);
    service.terminate();
    service.waitForFinished(5000);
    return 0;
}
