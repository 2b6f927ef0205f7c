/*
 * Runs one simulated scan from capture to finished model and measures the model against the scene
 * it was scanned from. A capture session on a hand-advanced clock fills a temporary folder, a
 * reconstruction session works from that folder and reports through an output stream, and the
 * resulting USDZ is loaded again. Each of its points is then looked up in a grid of true surface
 * samples, and the sorted distances give the median and 90th percentile that are checked.
 */
#include "ReconstructionSession.h"
#include "Scheduler.h"
#include "SimulatedCaptureSession.h"
#include "SimulatedWorld.h"
#include "Usdz.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <unordered_map>

using namespace Photogrammetry;

namespace {

// Nearest of many samples of a surface, through a grid of 5 mm cells.
class NearestSample {
public:
    explicit NearestSample(const std::vector<SurfaceSample> &samples)
    {
        for (const auto &s : samples)
            cells_[key(cell(s.position.x()), cell(s.position.y()), cell(s.position.z()))].push_back(s.position);
    }
    // Looks only in the 27 cells around p. A sample within 5 mm is sure to be found, so small
    // distances are exact; larger ones can be overestimates, and 1.0 comes back when those cells
    // are empty.
    double distance(const QVector3D &p) const
    {
        double best = 1.0;
        const int cx = cell(p.x()), cy = cell(p.y()), cz = cell(p.z());
        for (int x = cx - 1; x <= cx + 1; ++x)
            for (int y = cy - 1; y <= cy + 1; ++y)
                for (int z = cz - 1; z <= cz + 1; ++z) {
                    const auto it = cells_.find(key(x, y, z));
                    if (it != cells_.end())
                        for (const QVector3D &q : it->second)
                            best = std::min(best, double((q - p).length()));
                }
        return best;
    }

private:
    // Floor rather than a plain cast: -0.001 falls in cell -1, where a cast would put it in cell 0
    // and make that cell twice as wide.
    static int cell(float v) { return int(std::floor(v / 0.005f)); }
    // The offset makes negative indices positive, so that y and z each fit a 16-bit field and
    // don't spill into the next one. That holds for indices from -10000 to 55535, which means
    // coordinates down to -50 m.
    static qint64 key(int x, int y, int z) { return (qint64(x + 10000) << 32) | (qint64(y + 10000) << 16) | qint64(z + 10000); }
    std::unordered_map<qint64, std::vector<QVector3D>> cells_;
};

} // namespace

class TstSimulatedReconstruction : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void simulatedCaptureBecomesAModel();
};

// One autopilot pass of the simulated phone, faults on, reconstructed into a USDZ that the
// reader loads and that lies on the object's true surface.
void TstSimulatedReconstruction::simulatedCaptureBecomesAModel()
{
    QTemporaryDir temp;
    const QString images = QDir(temp.path()).filePath("Images");
    const QString snapshots = QDir(temp.path()).filePath("Snapshots");
    QVERIFY(QDir().mkpath(images));

    ManualScheduler scheduler;
    auto world = std::make_shared<SimulatedWorld>(DeviceProfile{});
    SimulatedCaptureSessionFactory captureFactory(scheduler, world);
    auto capture = captureFactory.create();
    capture->start(images, ObjectCapture::Configuration{snapshots, true});
    scheduler.advanceSeconds(1.0);
    QVERIFY(capture->startDetecting());
    capture->startCapturing();
    // Up to 60 simulated seconds in half-second steps. The loop also ends when time runs out, so
    // the check after it tells the two cases apart.
    for (double t = 0; t < 60 && !capture->userCompletedScanPass(); t += 0.5)
        scheduler.advanceSeconds(0.5);
    QVERIFY(capture->userCompletedScanPass());
    capture->finish();
    // The simulated clock stands still from here; this wait runs the event loop in real time.
    QTRY_VERIFY_WITH_TIMEOUT(capture->state().kind == ObjectCapture::CaptureState::Kind::completed, 120000);
    const int shots = capture->numberOfShotsTaken();
    capture.reset();

    const QString model = QDir(temp.path()).filePath("model.usdz");
    ReconstructionSessionFactory factory;
    auto session = factory.create(images, Configuration{snapshots});
    OutputStream stream = session->outputs();
    std::vector<Output::Kind> kinds;
    QString failure;
    bool ended = false;
    QObject context;
    // Each call to next hands over one item, so the callback asks again until something other than
    // an Output ends the stream. The lambdas hold the locals by reference, which therefore have to
    // outlive the reading.
    std::function<void()> read = [&] {
        stream.next(&context, [&](OutputStream::Item item) {
            if (const auto *o = std::get_if<Output>(&item)) {
                kinds.push_back(o->kind);
                if (o->kind == Output::Kind::RequestError)
                    failure = o->error;
                read();
            } else {
                ended = true;
            }
        });
    };
    read();
    session->process({Request::modelFile(model, Detail::Reduced)});
    QTRY_VERIFY_WITH_TIMEOUT(ended, 300000);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(kinds.back(), Output::Kind::ProcessingComplete);
    QCOMPARE(kinds[kinds.size() - 2], Output::Kind::RequestComplete);

    QString error;
    const auto usdz = Usdz::read(model, &error);
    QVERIFY2(usdz, qPrintable(error));
    QVERIFY(usdz->triangleCount() > 5000);
    QVERIFY(usdz->triangleCount() <= 50000);
    QVERIFY(usdz->texture.width() >= 512);

    const NearestSample truth(world->scene().sampleObjectSurface(300000));
    std::vector<double> distances;
    float top = -1, bottom = 1;
    for (const QVector3D &p : usdz->points) {
        // The file has y up, the scene z up: (0.1, 0.3, -0.2) in the file becomes (0.1, 0.2, 0.3)
        // here.
        const QVector3D object(p.x(), -p.z(), p.y());
        distances.push_back(truth.distance(object));
        top = std::max(top, object.z());
        bottom = std::min(bottom, object.z());
    }
    std::sort(distances.begin(), distances.end());
    const double median = distances[distances.size() / 2];
    // With 1001 sorted distances this picks index 900, and the median index 500.
    const double p90 = distances[size_t(0.9 * double(distances.size() - 1))];
    qInfo("%d shots, %d triangles, object %.0f..%.0f mm, median %.2f mm, 90th percentile %.2f mm", shots,
          usdz->triangleCount(), bottom * 1000.0, top * 1000.0, median * 1000, p90 * 1000);
    QVERIFY2(median < 0.002, qPrintable(QString::number(median)));
    QVERIFY2(p90 < 0.005, qPrintable(QString::number(p90)));
    QVERIFY(std::abs(top - world->scene().objectHeight()) < 0.015);
    QVERIFY(bottom < 0.02);
}

QTEST_MAIN(TstSimulatedReconstruction)
#include "tst_simulated_reconstruction.moc"
