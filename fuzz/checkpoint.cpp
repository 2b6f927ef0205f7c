// A shot's checkpoint as the reconstruction engine reads it: the input is the JSON file,
// then (after a line "--depth--") the bytes of its depth image.
#include "ShotCheckpoint.h"
#include "Require.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    REQUIRE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir folder;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype split = input.indexOf("\n--depth--\n");
    const QByteArray json = split < 0 ? input : input.left(split);
    const QByteArray depthImage = split < 0 ? QByteArray() : input.mid(split + 11);

    const QString shots = ShotCheckpoint::shotsFolder(folder.path());
    QDir(shots).removeRecursively();
    REQUIRE(QDir().mkpath(shots));
    const QString jsonPath = QDir(shots).filePath(QStringLiteral("IMG_0001.json"));
    writeFile(jsonPath, json);

    QString error;
    const auto shot = ShotCheckpoint::read(jsonPath, &error);
    if (!shot) {
        REQUIRE(!error.isEmpty());
        return 0;
    }
    // The files a checkpoint names stay inside its folder. A shot from a phone without a
    // depth sensor names no depth.
    auto plain = [](const QString &name) {
        const bool control = std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() < 0x20; });
        return !name.isEmpty() && !control && !name.startsWith(QLatin1Char(':')) && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
            && name != QLatin1String(".") && name != QLatin1String("..");
    };
    REQUIRE(plain(shot->image));
    REQUIRE(shot->maskFile.isEmpty() || plain(shot->maskFile));
    if (!shot->hasDepth())
        return 0;
    REQUIRE(plain(shot->depthFile));
    REQUIRE(shot->depthIntrinsics.width > 0 && shot->depthIntrinsics.height > 0);

    writeFile(QDir(shots).filePath(shot->depthFile), depthImage);
    const auto depth = shot->readDepth(folder.path(), &error);
    if (depth) {
        REQUIRE(depth->width == shot->depthIntrinsics.width && depth->height == shot->depthIntrinsics.height);
        REQUIRE(depth->metres.size() == size_t(depth->width) * size_t(depth->height));
    }
    (void)shot->readMask(folder.path());
    return 0;
}
