// Photogrammetry benchmark: reconstruction where the capture gives no depth, or nothing but
// the photos, one file per data set:
//  - the standard simulated mug from pose without depth and from the photos alone, on
//    several seeds (MugRows.cpp);
//  - the Middlebury templeSparseRing beside COLMAP's command line, as JPEGs with Exif and
//    as PNGs without (Temple.cpp);
//  - real photos nobody here made, neither side given the intrinsics: Strecha's
//    Herz-Jesu-P8, a phone video's fox frames and a plaster buddha in a room (HerzJesu.cpp,
//    Fox.cpp, Buddha.cpp), our whole pipeline against COLMAP's sparse model at the same
//    thread count (RealSet.cpp);
//  - for every real set, the model measured from the photos it was not given;
//  - phone-size photos, memory at 200 photos of 12 MP, cost growth (PhonePhotos.cpp).
#include "BenchSupport.h"
#include "Parallel.h"
#include "PhotogrammetryBench.h"

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // --work DIR keeps the captures and models in DIR (the mug's captures are reused when
    // there); --seeds N runs the mug rows on N seeds (default 3); --no-mug, --no-temple,
    // --no-herzjesu, --no-fox, --no-buddha, --no-phone-size, --no-200-phone, --no-growth,
    // --no-colmap and --no-held-out leave a part out; --only-held-out runs the real sets on
    // their held-out views alone (no run on all photos, no COLMAP); --memory adds the memory row (200
    // photos of 12 MP on 2, 4 and 8 cores; long); --only-memory runs it alone;
    // --memory-photos DIR runs it on DIR's photos instead.
    QTemporaryDir temp;
    BenchOptions options;
    options.folder = argumentAfter(arguments, QStringLiteral("--work"), temp.path());
    options.colmap = !arguments.contains(QStringLiteral("--no-colmap"));
    options.heldOut = !arguments.contains(QStringLiteral("--no-held-out"));
    options.heldOutOnly = arguments.contains(QStringLiteral("--only-held-out"));
    options.seeds = std::max(1, argumentAfter(arguments, QStringLiteral("--seeds"), QStringLiteral("3")).toInt());
    // COLMAP gets what the engine takes.
    options.threads = Parallel::workers();
    options.memoryPhotos = argumentAfter(arguments, QStringLiteral("--memory-photos"));
    QDir().mkpath(options.folder);
    const auto wanted = [&](const char *part) {
        return !arguments.contains(QStringLiteral("--only-memory")) && !arguments.contains(QStringLiteral("--no-") + part);
    };
    bool ok = true;
    if (wanted("mug"))
        ok = benchmarkMug(options) && ok;
    if (wanted("temple"))
        ok = benchmarkTemple(options) && ok;
    if (wanted("herzjesu"))
        ok = benchmarkHerzJesu(options) && ok;
    if (wanted("fox"))
        ok = benchmarkFox(options) && ok;
    if (wanted("buddha"))
        ok = benchmarkBuddha(options) && ok;
    if (wanted("200-phone"))
        ok = benchmarkManyPhonePhotos(options) && ok;
    if (wanted("phone-size"))
        ok = benchmarkPhoneSize(options) && ok;
    if (wanted("growth"))
        ok = benchmarkCostGrowth(options) && ok;
    if (arguments.contains(QStringLiteral("--memory")) || arguments.contains(QStringLiteral("--only-memory")))
        ok = benchmarkMemory(options) && ok;
    return ok ? 0 : 1;
}
