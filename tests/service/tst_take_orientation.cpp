// Takes as phones write them: the sensor's landscape pixels with a display matrix that
// turns them upright, and the lens's focal length in the metadata. The frames picked from
// a take come out as the take is shown, with the lens in their Exif.
#include "PhotoMetadata.h"
#include "QuickTimeWriter.h"
#include "TakeFramePicker.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Upright: red in the top-left quarter, blue elsewhere; a little detail so every frame
// scores as sharp.
QImage marked(QSize size)
{
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            const bool mark = x < size.width() / 2 && y < size.height() / 2;
            const int grain = ((x / 4 + y / 4) % 2) * 30;
            image.setPixel(x, y, mark ? qRgb(220, grain, grain) : qRgb(grain, grain, 220));
        }
    return image;
}

// The stored size of the take's video and whether it carries a display matrix.
bool probe(const QString &path, QSize *stored, bool *rotated)
{
    AVFormatContext *context = nullptr;
    if (avformat_open_input(&context, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return false;
    const bool ok = avformat_find_stream_info(context, nullptr) >= 0 && context->nb_streams == 1;
    if (ok) {
        const AVStream *stream = context->streams[0];
        *stored = QSize(stream->codecpar->width, stream->codecpar->height);
        *rotated = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr) != nullptr;
    }
    avformat_close_input(&context);
    return ok;
}

} // namespace

class TstTakeOrientation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void framesComeOutAsTheTakeIsShown_data();
    void framesComeOutAsTheTakeIsShown();
    void onlyTheUploadedTakeIsRead();
};

void TstTakeOrientation::framesComeOutAsTheTakeIsShown_data()
{
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<QSize>("stored");
    QTest::addColumn<bool>("rotated");
    QTest::addColumn<int>("lens"); // 35 mm equivalent the take states; 0: none
    QTest::newRow("portrait take: landscape pixels and a rotation") << QSize(96, 128) << QSize(128, 96) << true << 26;
    QTest::newRow("landscape take: as it is, no lens stated") << QSize(128, 96) << QSize(128, 96) << false << 0;
}

void TstTakeOrientation::framesComeOutAsTheTakeIsShown()
{
    QFETCH(QSize, shown);
    QFETCH(QSize, stored);
    QFETCH(bool, rotated);
    QFETCH(int, lens);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString take = dir.filePath("take.mov");
    std::atomic<bool> finished{false};
    std::optional<QString> writeError;
    {
        QuickTimeWriter writer(take, shown, 10, lens ? std::optional(lens) : std::nullopt);
        for (int i = 0; i < 6; ++i)
            writer.addFrame(marked(shown), i * 100);
        writer.finish(600, [&](const std::optional<QString> &error) {
            writeError = error;
            finished = true;
        });
    }
    QVERIFY(QTest::qWaitFor([&] { return finished.load(); }, 20000));
    QVERIFY2(!writeError, qPrintable(writeError.value_or(QString())));

    QSize storedSize;
    bool hasMatrix = false;
    QVERIFY(probe(take, &storedSize, &hasMatrix));
    QCOMPARE(storedSize, stored);
    QCOMPARE(hasMatrix, rotated);
    // The lens as another reader sees it.
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                              QStringLiteral("format_tags"), QStringLiteral("-of"),
                                              QStringLiteral("default=noprint_wrappers=1"), take});
    QVERIFY(ffprobe.waitForFinished(20000));
    const QString tags = QString::fromUtf8(ffprobe.readAllStandardOutput());
    const QString lensTag = QStringLiteral("TAG:%1=%2").arg(QLatin1String(PhotoMetadata::quickTimeFocalLength35mmKey)).arg(lens);
    QVERIFY2(tags.contains(lensTag) == bool(lens), qPrintable(tags));

    QVERIFY(QDir().mkpath(dir.filePath("frames")));
    QString error;
    const auto result = TakeFramePicker({2, 0.0}).pick(take, dir.filePath("frames"), {}, &error);
    QVERIFY2(result, qPrintable(error));
    QCOMPARE(result->written(), 2);
    for (const auto &pick : result->picks) {
        const QImage frame(pick.path);
        QCOMPARE(frame.size(), shown);
        QCOMPARE(PhotoMetadata::read(pick.path).focal35mm, lens ? std::optional<double>(lens) : std::nullopt);
        const QRgb mark = frame.pixel(shown.width() / 4, shown.height() / 4);
        const QRgb rest = frame.pixel(3 * shown.width() / 4, 3 * shown.height() / 4);
        QVERIFY2(qRed(mark) > 150 && qBlue(mark) < 100, qPrintable(QString::number(mark, 16)));
        QVERIFY2(qBlue(rest) > 150 && qRed(rest) < 100, qPrintable(QString::number(rest, 16)));
        // The other quarters too: a mirrored or half-turned frame fails here.
        QVERIFY(qBlue(frame.pixel(3 * shown.width() / 4, shown.height() / 4)) > 150);
        QVERIFY(qBlue(frame.pixel(shown.width() / 4, 3 * shown.height() / 4)) > 150);
    }
}

// A client uploads any bytes as its take. Bytes that name other files (someone else's
// take beside it) must not be read as a video made of those files.
void TstTakeOrientation::onlyTheUploadedTakeIsRead()
{
    // Tried with libavformat's own guess: it followed the playlist into the other take.
    const QByteArray upload("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                            "#EXTINF:1.0,\n../other/model.mov\n#EXT-X-ENDLIST\n");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir().mkpath(dir.filePath("other")) && QDir().mkpath(dir.filePath("mine/frames")));
    std::atomic<bool> finished{false};
    {
        QuickTimeWriter writer(dir.filePath("other/model.mov"), QSize(128, 96), 10, std::nullopt);
        for (int i = 0; i < 6; ++i)
            writer.addFrame(marked(QSize(128, 96)), i * 100);
        writer.finish(600, [&](const std::optional<QString> &) { finished = true; });
    }
    QVERIFY(QTest::qWaitFor([&] { return finished.load(); }, 20000));
    QFile take(dir.filePath("mine/model.mov"));
    QVERIFY(take.open(QIODevice::WriteOnly) && take.write(upload) == upload.size());
    take.close();

    QString error;
    const auto result = TakeFramePicker({2, 0.0}).pick(take.fileName(), dir.filePath("mine/frames"), {}, &error);
    QVERIFY2(!result, "another file was read as the take");
    QVERIFY(!error.isEmpty());
    QVERIFY(QDir(dir.filePath("mine/frames")).isEmpty());
}

QTEST_MAIN(TstTakeOrientation)
#include "tst_take_orientation.moc"
