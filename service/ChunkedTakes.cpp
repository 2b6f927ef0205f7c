/*
 * Stores the chunks of each video take on disk and joins them in index order once all are in.
 * receive() gives a new take a slot, writes its chunk and, on the last one, returns the path of
 * the joined file. The caller then reports the code through coded(), which deletes the chunks and
 * frees the slot. The map of takes lives in memory only, so a take unknown to it is first matched
 * with chunk files already on disk.
 */
#include "ChunkedTakes.h"

#include "CodeStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

ChunkedTakes::ChunkedTakes(QString folder, int slotCount) : folder_(std::move(folder)), slotCount_(slotCount) {}

QString ChunkedTakes::chunkPath(const QString &videoId, int index) const
{
    return QDir(folder_).filePath(videoId + QStringLiteral("/chunk-%1").arg(index));
}

ChunkedTakes::Received ChunkedTakes::receive(const Chunk &chunk)
{
    auto failed = [](const QString &error) { return Received{Received::Kind::failed, {}, {}, error}; };
    auto it = takes_.find(chunk.videoId);
    if (it == takes_.end()) {
        // A take holds its slot until it has a code, so one that is assembled but not yet coded
        // still counts.
        int inProgress = 0;
        for (const Take &take : std::as_const(takes_))
            inProgress += take.codeId.isEmpty() ? 1 : 0;
        if (inProgress >= slotCount_)
            return {Received::Kind::noSlot};
        it = takes_.insert(chunk.videoId, Take{chunk.total, chunk.fileName, chunk.accountKey, {}, {}});
        for (int i = 0; i < chunk.total; ++i)
            if (QFileInfo(chunkPath(chunk.videoId, i)).isFile())
                it->received.insert(i);
    } else if (it->totalChunks != chunk.total || it->accountKey != chunk.accountKey) {
        return {Received::Kind::conflict};
    }
    Take &take = *it;
    if (!take.codeId.isEmpty()) // a repeat after the take was complete
        return {Received::Kind::coded, {}, take.codeId};

    const QDir folder(QDir(folder_).filePath(chunk.videoId));
    if (!folder.mkpath(QStringLiteral(".")) || !CodeStore::writeWhole(chunkPath(chunk.videoId, chunk.index), chunk.data))
        return failed(QStringLiteral("cannot store the chunk"));
    // A set, so a repeated chunk counts once: after chunks 0, 0 and 1 of 3 the size is 2.
    take.received.insert(chunk.index);
    if (take.received.size() < take.totalChunks)
        return {Received::Kind::stored};

    // Every chunk is in: put the take together in order.
    const QString assembled = folder.filePath(QStringLiteral("video"));
    QFile out(assembled);
    // Truncating lets a chunk repeated before coded() build the file afresh.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return failed(QStringLiteral("cannot assemble the video"));
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < take.totalChunks; ++i) {
        QFile in(chunkPath(chunk.videoId, i));
        if (!in.open(QIODevice::ReadOnly))
            return failed(QStringLiteral("chunk %1 is missing").arg(i));
        for (qint64 n; (n = in.read(block.data(), block.size())) > 0;)
            if (out.write(block.constData(), n) != n)
                return failed(QStringLiteral("cannot assemble the video"));
    }
    return {Received::Kind::assembled, assembled};
}

void ChunkedTakes::coded(const QString &videoId, const QString &codeId)
{
    const auto it = takes_.find(videoId);
    if (it == takes_.end())
        return;
    for (int i = 0; i < it->totalChunks; ++i)
        QFile::remove(chunkPath(videoId, i));
    // The entry stays, so later repeats get the code.
    it->codeId = codeId;
}
