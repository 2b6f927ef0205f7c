// elomir-reconstruct: the reconstruction engine for desktop users. A folder of photos (and,
// when there is one, the capture's checkpoint folder) becomes a textured USDZ, glTF or OBJ
// model; progress on the terminal, a summary at the end, exit status 0 only when the model
// was written.
#include "DateFormats.h"
#include "DetailBudget.h"
#include "Logging.h"
#include "MeshTopology.h"
#include "Obj.h"
#include "ReconstructionSession.h"
#include "RgbdCapture.h"
#include "Usdz.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

using namespace Photogrammetry;

namespace {

// The terminal: one progress line redrawn in place, log lines above it.
class Terminal final : public LogSink {
public:
    // Progress and log lines go to stderr, so that stream decides the style: a bar redrawn in
    // place on a terminal, plain lines when it is piped or sent to a file.
    Terminal() : interactive_(isatty(fileno(stderr))) {}

    // Prints the record, then sorts it by how its text begins, for the summary main prints at the
    // end. The prefixes must match the wording of the logged messages: a reworded message still
    // prints here but drops out of the summary. Dropped shots and intrinsics pile up in lists,
    // while the closing, turntable and scale lines keep only the latest record.
    void write(const LogRecord &record) override
    {
        // Wipes the unfinished bar first, or the message would be written over it and leave its
        // tail behind. The next progress call draws the bar again below.
        clearLine();
        std::fprintf(stderr, "%s\n", qPrintable(record.message));
        ++logLines_;
        // The summary takes the length of this list as the number of dropped shots, so it relies
        // on one such record per shot.
        if (record.message.startsWith(QLatin1String("Dropped shot ")))
            dropped_ << record.message;
        else if (record.message.startsWith(QLatin1String("Intrinsics of ")))
            intrinsics_ << record.message;
        else if (record.message.startsWith(QLatin1String("Surface closed: ")))
            closing_ = record.message;
        else if (record.message.startsWith(QLatin1String("Taken as a turntable: ")))
            turntable_ = record.message;
        else if (record.message.startsWith(QLatin1String("Depth scale: ")) || record.message.startsWith(QLatin1String("Scale: ")))
            scale_ = record.message;
    }

    // Shows how far the work is. A missing estimate and one the formatter gives no text for both
    // show as --:--.
    void progress(double fraction, const QString &stage, std::optional<double> remaining)
    {
        // Truncates rather than rounds, so 0.999 shows as 99% and 100% appears only once the
        // fraction reaches 1.
        const int percent = int(fraction * 100);
        const QString left = remaining ? DateFormats::minutesSeconds(*remaining).value_or(QStringLiteral("--:--")) : QStringLiteral("--:--");
        // With the same stage, 41% followed by 47% prints nothing (both give 4), and 50% prints
        // again. The first named stage prints because it differs from the empty lastStage_, not
        // because of the starting -1, which also divides to 0.
        if (!interactive_) {
            // Piped: one line per stage and per tenth.
            if (stage == lastStage_ && percent / 10 == lastPercent_ / 10)
                return;
            std::fprintf(stderr, "%3d%%  %s  %s left\n", percent, qPrintable(stage), qPrintable(left));
        } else {
            // A fraction of 0.5 gives 15 marks and 15 dots. The clamp keeps both counts between 0
            // and 30 even when the fraction strays outside 0 to 1.
            const int width = 30, filled = std::clamp(int(fraction * width), 0, width);
            // The carriage return without a newline makes each call overwrite the last bar, and
            // padding the stage to 22 columns lets a short name cover a longer one before it.
            std::fprintf(stderr, "\r[%s%s] %3d%%  %-22s %s left ", QByteArray(filled, '#').constData(),
                         QByteArray(width - filled, '.').constData(), percent, qPrintable(stage), qPrintable(left));
            onLine_ = true;
        }
        std::fflush(stderr);
        // Reached only when something was printed, so piped output compares against the last line
        // shown, not the last call.
        lastStage_ = stage;
        lastPercent_ = percent;
    }

    // Goes back to the line's start and erases to its end, but only if a bar is standing there.
    // Piped output therefore gets no escape codes, and calling this twice does no harm.
    void clearLine()
    {
        if (onLine_)
            std::fprintf(stderr, "\r\033[K");
        onLine_ = false;
    }

    const QStringList &dropped() const { return dropped_; }
    const QStringList &intrinsics() const { return intrinsics_; }
    const QString &closing() const { return closing_; }
    const QString &turntable() const { return turntable_; }
    const QString &scale() const { return scale_; }

private:
    bool interactive_;
    // True while the cursor sits at the end of a bar with no newline after it.
    bool onLine_ = false;
    QString lastStage_;
    int lastPercent_ = -1;
    int logLines_ = 0;
    QStringList dropped_, intrinsics_;
    QString closing_, turntable_;
    QString scale_;
};

// Feeds both the help text and the lookup of --detail names. The option's own description and its
// error message spell the names out separately, so a new level must be added there too.
const Detail kDetails[] = {Detail::Preview, Detail::Reduced, Detail::Medium, Detail::Full, Detail::Raw};

// Returns the exit status so that callers can report and leave in one statement. Wrong usage exits
// with 2 instead.
int fail(const QString &message)
{
    std::fprintf(stderr, "elomir-reconstruct: %s\n", qPrintable(message));
    return 1;
}

} // namespace

// Checks the options and prepares the folders first, so that a bad argument fails before the long
// work. Then it runs one request through the session, reads the model back, converts it if asked,
// and prints the summary.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("elomir-reconstruct"));
    QCommandLineParser parser;
    QString description = QStringLiteral("Reconstructs a textured 3D model (USDZ, glTF or OBJ) from a folder of photos.\n\n"
                                         "Detail levels, each at most:");
    for (Detail level : kDetails)
        description += QStringLiteral("\n  ") + DetailBudget::of(level).describe();
    description += QStringLiteral("\nfull keeps the detail of the dense points; raw keeps every triangle of the surface.");
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("IMAGES_DIR"), QStringLiteral("Folder of photos (HEIC, JPEG or PNG); not with --rgbd."));
    parser.addPositionalArgument(QStringLiteral("OUTPUT"), QStringLiteral("Where the model is written."));
    const QCommandLineOption detail(QStringLiteral("detail"), QStringLiteral("preview, reduced, medium, full or raw (default reduced: what the app uploads)."),
                                    QStringLiteral("level"), QStringLiteral("reduced"));
    const QCommandLineOption checkpoint(QStringLiteral("checkpoint"),
                                        QStringLiteral("The capture's checkpoint folder (poses, depth) when there is one."),
                                        QStringLiteral("DIR"));
    const QCommandLineOption height(QStringLiteral("height-cm"),
                                    QStringLiteral("The object's true height, for photos without poses (default 20)."),
                                    QStringLiteral("N"));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("usdz, glb (binary glTF) or obj (with its .mtl and texture beside it); "
                                                   "default usdz."),
                                    QStringLiteral("format"), QStringLiteral("usdz"));
    const QCommandLineOption cameras(QStringLiteral("cameras"),
                                     QStringLiteral("Also write the solved cameras and sparse points into DIR: COLMAP's text "
                                                    "model (cameras.txt, images.txt, points3D.txt) and a nerfstudio "
                                                    "transforms.json."),
                                     QStringLiteral("DIR"));
    const QCommandLineOption rgbd(QStringLiteral("rgbd"),
                                  QStringLiteral("Reconstruct an RGB-D recording in DIR instead of a folder of photos (then "
                                                 "only OUTPUT is given): an Open3D/Redwood layout (image/, depth/, a .log "
                                                 "trajectory), frame-NNNNNN.color/.depth/.pose files with "
                                                 "camera-intrinsics.txt, or a Stray Scanner export."),
                                  QStringLiteral("DIR"));
    const QCommandLineOption intrinsics(QStringLiteral("intrinsics"),
                                        QStringLiteral("The RGB-D recording's colour intrinsics in pixels, where its "
                                                       "layout has no file for them."),
                                        QStringLiteral("fx,fy,cx,cy"));
    const QCommandLineOption masks(QStringLiteral("masks"),
                                   QStringLiteral("Also write a mask of the object per photo into DIR: a PNG of the "
                                                  "photo's pixels, white where the object is."),
                                   QStringLiteral("DIR"));
    const QCommandLineOption masksIn(QStringLiteral("masks-in"),
                                     QStringLiteral("Your own masks of the object, a PNG per photo named as the photo "
                                                    "(white: the object); used instead of the engine's where given."),
                                     QStringLiteral("DIR"));
    parser.addOptions({detail, checkpoint, height, format, cameras, masks, masksIn, rgbd, intrinsics});
    // Handles --help and unknown options itself by ending the program, so the code below sees only
    // options that parsed.
    parser.process(app);

    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != (parser.isSet(rgbd) ? 1 : 2)) {
        std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
        return 2;
    }
    // A recording becomes the photos and checkpoint of a capture with depth, made aside.
    QTemporaryDir recordingShots;
    // With --rgbd the only argument is OUTPUT, so this holds the wrong path until the recording's
    // own images folder replaces it below.
    QString images = QDir(arguments[0]).absolutePath();
    QStringList recordingNotes;
    if (parser.isSet(rgbd)) {
        if (parser.isSet(checkpoint))
            return fail(QStringLiteral("--rgbd and --checkpoint cannot be given together."));
        RgbdRecording::Options options;
        // The assignment inside the condition runs only when the option is given. Otherwise
        // options.intrinsics keeps its default.
        if (parser.isSet(intrinsics) && !(options.intrinsics = RgbdRecording::parseIntrinsics(parser.value(intrinsics))))
            return fail(QStringLiteral("--intrinsics must be four numbers: fx,fy,cx,cy (pixels)."));
        QString readError;
        const auto recording = RgbdRecording::read(parser.value(rgbd), options, &readError);
        if (!recording)
            return fail(readError);
        if (!recordingShots.isValid())
            return fail(QStringLiteral("cannot make a temporary folder: %1").arg(recordingShots.errorString()));
        std::fprintf(stderr, "Reading the %s recording of %d frames...\n", qPrintable(RgbdRecording::layoutName(recording->layout)),
                     int(recording->frames.size()));
        const auto summary = RgbdCapture::write(*recording, {}, recordingShots.filePath(QStringLiteral("images")),
                                                recordingShots.filePath(QStringLiteral("checkpoint")), &readError);
        if (!summary)
            return fail(readError);
        recordingNotes = summary->notes;
        // The folder is deleted when recordingShots goes out of scope, so that object has to live
        // in main's scope, beyond the session and the photo count at the end.
        images = recordingShots.filePath(QStringLiteral("images"));
    }
    // OUTPUT is the last argument in both forms, whether one or two were given.
    const QString output = QFileInfo(arguments.last()).absoluteFilePath();
    QHash<QString, Detail> levels;
    for (Detail level : kDetails)
        levels.insert(QString::fromLatin1(DetailBudget::of(level).name), level);
    // Past this check, the later levels.value calls find their key and cannot fall back to a
    // default level.
    if (!levels.contains(parser.value(detail)))
        return fail(QStringLiteral("--detail must be preview, reduced, medium, full or raw."));
    const QString outputFormat = parser.value(format);
    if (!QStringList{QStringLiteral("usdz"), QStringLiteral("glb"), QStringLiteral("obj")}.contains(outputFormat))
        return fail(QStringLiteral("--format must be usdz, glb or obj."));
    // The engine writes USDZ with its glTF twin; other formats come from those, made aside
    // so nothing half-made lands at the output.
    QTemporaryDir aside;
    if (outputFormat != QLatin1String("usdz") && !aside.isValid())
        return fail(QStringLiteral("cannot make a temporary folder: %1").arg(aside.errorString()));
    // For glb and obj the session writes into the temporary folder. The stem "model" matters: the
    // glb branch below picks up model.glb from the same place.
    const QString usdzPath = outputFormat == QLatin1String("usdz") ? output : aside.filePath(QStringLiteral("model.usdz"));
    Configuration configuration;
    if (parser.isSet(rgbd))
        configuration.checkpointDirectory = recordingShots.filePath(QStringLiteral("checkpoint"));
    if (parser.isSet(checkpoint)) {
        configuration.checkpointDirectory = QDir(parser.value(checkpoint)).absolutePath();
        if (!QFileInfo(configuration.checkpointDirectory).isDir())
            return fail(QStringLiteral("the checkpoint folder %1 does not exist.").arg(configuration.checkpointDirectory));
    }
    if (parser.isSet(height)) {
        bool ok = false;
        const double centimetres = parser.value(height).toDouble(&ok);
        // Written as a negated comparison so that NaN is refused too, and the upper limit also
        // stops infinity. An accepted 20 becomes 0.2 metres.
        if (!ok || !(centimetres > 0) || centimetres > 100000)
            return fail(QStringLiteral("--height-cm must be a positive number of centimetres."));
        configuration.objectHeightMetres = centimetres / 100.0;
    }
    if (parser.isSet(cameras)) {
        configuration.camerasDirectory = QDir(parser.value(cameras)).absolutePath();
        // Succeeds when the folder is already there. Making it now means an unusable path is
        // reported before the reconstruction rather than after it.
        if (!QDir().mkpath(configuration.camerasDirectory))
            return fail(QStringLiteral("cannot make the folder %1.").arg(configuration.camerasDirectory));
    }
    if (parser.isSet(masks)) {
        configuration.masksDirectory = QDir(parser.value(masks)).absolutePath();
        if (!QDir().mkpath(configuration.masksDirectory))
            return fail(QStringLiteral("cannot make the folder %1.").arg(configuration.masksDirectory));
    }
    if (parser.isSet(masksIn)) {
        configuration.userMasksDirectory = QDir(parser.value(masksIn)).absolutePath();
        // This folder is input, so it must exist already, unlike the output folders, which are
        // made.
        if (!QFileInfo(configuration.userMasksDirectory).isDir())
            return fail(QStringLiteral("the masks folder %1 does not exist.").arg(configuration.userMasksDirectory));
    }
    if (!QFileInfo(images).isDir())
        return fail(QStringLiteral("the images folder %1 does not exist.").arg(images));
    if (!QDir().mkpath(QFileInfo(output).absolutePath()))
        return fail(QStringLiteral("cannot make the folder for %1.").arg(output));

    // Shared because logging writes to it as its sink while main calls it for progress and later
    // reads the collected lines.
    auto terminal = std::make_shared<Terminal>();
    Logging logging(QStringLiteral("elomir-reconstruct"), terminal, true);
    QElapsedTimer clock;
    // Started after any recording has been converted, so the time in the summary leaves that step
    // out.
    clock.start();
    std::unique_ptr<Session> session;
    try {
        session = ReconstructionSessionFactory(logging.logger(QStringLiteral("ReconstructionEngine")))
                      .create(images, configuration);
    } catch (const Error &e) {
        return fail(QString::fromUtf8(e.what()));
    }
    OutputStream stream = session->outputs();
    bool ended = false, written = false;
    QString error;
    double fraction = 0;
    QObject context;
    // Asks the stream for one item and, once that is handled, calls itself for the next, so items
    // are taken one at a time. It is a std::function because the lambda has to name itself.
    std::function<void()> read = [&] {
        stream.next(&context, [&](OutputStream::Item item) {
            const auto *o = std::get_if<Output>(&item);
            // An item that is not an Output marks the end of the stream: the chain stops here and
            // the event loop is told to quit.
            if (!o) {
                ended = true;
                app.quit();
                return;
            }
            // Only stored, not drawn. The bar is redrawn when a RequestProgressInfo arrives, with
            // the latest fraction kept here.
            if (o->kind == Output::Kind::RequestProgress)
                fraction = o->fractionComplete;
            else if (o->kind == Output::Kind::RequestProgressInfo)
                terminal->progress(fraction, o->info.processingStage ? stageName(*o->info.processingStage) : QString(),
                                   o->info.estimatedRemainingTime);
            else if (o->kind == Output::Kind::RequestError)
                error = o->error;
            else if (o->kind == Output::Kind::RequestComplete)
                written = true;
            read();
        });
    };
    // The reader is waiting before process starts, so it is in place for the first output.
    read();
    try {
        session->process({Request::modelFile(usdzPath, levels.value(parser.value(detail)))});
    } catch (const Error &e) {
        return fail(QString::fromUtf8(e.what()));
    }
    // If the stream has ended already, quit was called with no loop running and had no effect.
    // Entering exec then would wait forever.
    if (!ended)
        app.exec();
    terminal->clearLine();
    // Completion decides: an error that came along with a completed request is not reported here.
    if (!written)
        return fail(error.isEmpty() ? QStringLiteral("the model was not written.") : error);

    QString readError;
    // Serves as a check that the file is readable, and supplies the mesh for the OBJ and for the
    // counts below.
    const auto model = Usdz::read(usdzPath, &readError);
    if (!model)
        return fail(QStringLiteral("the model was written but cannot be read back: %1").arg(readError));
    if (outputFormat == QLatin1String("glb")) {
        const QString glb = aside.filePath(QStringLiteral("model.glb"));
        // QFile::copy does not overwrite, so an older file has to go first. The result is not
        // checked, as the file may not exist, and a failed removal shows up as a failed copy.
        QFile::remove(output);
        if (!QFile::copy(glb, output))
            return fail(QStringLiteral("cannot write %1.").arg(output));
    } else if (outputFormat == QLatin1String("obj") && !Obj::write(output, *model, &readError)) {
        return fail(readError);
    }
    // The name filters ignore case, so IMG_1.JPG counts too. With 40 photos and 3 dropped records
    // the summary says 37 used.
    const int photos = int(QDir(images)
                               .entryList(QStringList{"*.heic", "*.heif", "*.jpg", "*.jpeg", "*.png"}, QDir::Files)
                               .size());
    // The summary goes to stdout, apart from the progress and log on stderr, so it can be
    // redirected alone.
    std::printf("Model written: %s\n", qPrintable(output));
    for (const QString &line : recordingNotes)
        std::printf("  %s\n", qPrintable(line));
    std::printf("  shots used %d, dropped %d\n", photos - int(terminal->dropped().size()), int(terminal->dropped().size()));
    for (const QString &line : terminal->dropped())
        std::printf("    %s\n", qPrintable(line));
    for (const QString &line : terminal->intrinsics())
        std::printf("  %s\n", qPrintable(line));
    if (!terminal->turntable().isEmpty())
        std::printf("  %s\n", qPrintable(terminal->turntable()));
    if (!terminal->scale().isEmpty())
        std::printf("  %s\n", qPrintable(terminal->scale()));
    if (parser.isSet(cameras))
        std::printf("  cameras: %s\n", qPrintable(configuration.camerasDirectory));
    if (parser.isSet(masks))
        std::printf("  masks: %s\n", qPrintable(configuration.masksDirectory));
    const DetailBudget budget = DetailBudget::of(levels.value(parser.value(detail)));
    // Decimal megabytes of the output file alone: 12,500,000 bytes print as 12.5. For obj, the
    // .mtl and texture beside it are not counted.
    const double megabytes = double(QFileInfo(output).size()) / 1e6;
    std::printf("  %d triangles, %.1f MB, texture %d x %d\n", model->triangleCount(), megabytes, model->texture.width(),
                model->texture.height());
    std::printf("  detail %s\n", qPrintable(budget.describe()));
    // A budget of 0 means no size to compare with, and only usdz output is held against it. Being
    // over is a remark and leaves the exit status at 0, as open edges do.
    if (budget.fileMB > 0 && megabytes > budget.fileMB && outputFormat == QLatin1String("usdz"))
        std::printf("  over the detail's %.0f MB\n", budget.fileMB);
    const int open = MeshTopology::of(*model).boundaryEdges;
    std::printf("  %s\n", open == 0 ? "closed: no open edge" : qPrintable(QStringLiteral("%1 open edges").arg(open)));
    if (!terminal->closing().isEmpty())
        std::printf("  %s\n", qPrintable(terminal->closing()));
    std::printf("  %.1f s\n", double(clock.elapsed()) / 1000.0);
    return 0;
}
