// Any bytes a client uploads as a take, given to the frame picker as a worker does. The
// picker reads them as a QuickTime/MP4 file or refuses them; it never opens another file.
#include "Require.h"
#include "TakeFramePicker.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString take = dir.filePath(QStringLiteral("take.mov"));
    const QString frames = dir.filePath(QStringLiteral("frames"));
    QDir(frames).removeRecursively();
    REQUIRE(QDir().mkpath(frames));
    QFile file(take);
    REQUIRE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    REQUIRE(file.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size));
    file.close();
    QString error;
    const auto result = TakeFramePicker({4, 0.5}).pick(take, frames, {}, &error);
    if (!result) {
        REQUIRE(!error.isEmpty());
        return 0;
    }
    REQUIRE(result->written() <= 4 && int(result->picks.size()) <= 4);
    REQUIRE(result->written() == int(QDir(frames).entryList(QDir::Files).size()));
    return 0;
}
