/*
 * Collects uploaded video chunks into one folder per take and tells the caller when the last one
 * is in. A request's form becomes a Chunk in fromForm(), and receive() files it on disk and notes
 * it in takes_. On the answer complete, the caller runs assemble() with the returned paths and
 * then reports back through coded() or assemblyFailed(); until one of them is called the take
 * stays assembling, takes no further chunks and does not expire. load() refills takes_ from the
 * folders and belongs before the first receive(), since it overwrites entries of the same name.
 */
#include "ChunkedTakes.h"

#include "CodeStore.h"
#include "Multipart.h"
#include "Scheduler.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {
const QString kTakeFile = QStringLiteral("take.json");
constexpr int kMaxChunks = 100000;
}

std::optional<ChunkedTakes::Chunk> ChunkedTakes::fromForm(const QList<MultipartPart> &parts, QString *error)
{
    // At most 18 digits, so the largest value, 999999999999999999, still fits a qint64 and
    // toLongLong() below cannot overflow.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    static const QStringList required{QStringLiteral("chunk"),       QStringLiteral("videoId"),  QStringLiteral("videoid"),
                                      QStringLiteral("chunkIndex"),  QStringLiteral("totalChunks"),
                                      QStringLiteral("fileName"),    QStringLiteral("accountId")};
    auto refuse = [error](const QString &why) {
        *error = why;
        return std::nullopt;
    };
    // Points into `parts` rather than copying, so the list must not change while the form is read.
    QHash<QString, const MultipartPart *> byName;
    for (const MultipartPart &part : parts) {
        const QString name = QString::fromUtf8(part.name);
        if (!required.contains(name) || byName.contains(name))
            return refuse(QStringLiteral("unexpected or repeated field \"%1\"").arg(name));
        byName.insert(name, &part);
    }
    // Every name in the map is a required one and occurs once, so equal sizes mean that none is
    // missing.
    if (byName.size() != required.size())
        return refuse(QStringLiteral("missing fields"));
    const MultipartPart &data = *byName.value(QStringLiteral("chunk"));
    if (!data.hasFilename || data.contentType.isEmpty())
        return refuse(QStringLiteral("\"chunk\" needs a file name and a content type"));
    auto text = [&](const char *name) { return QString::fromUtf8(byName.value(QLatin1String(name))->data.toByteArray()); };
    for (const char *name : {"videoId", "videoid", "fileName", "accountId", "chunkIndex", "totalChunks"})
        if (byName.value(QLatin1String(name))->hasFilename)
            return refuse(QStringLiteral("\"%1\" must be a plain field").arg(QLatin1String(name)));
    Chunk chunk;
    chunk.videoId = text("videoId");
    if (!digits.match(chunk.videoId).hasMatch() || text("videoid") != chunk.videoId)
        return refuse(QStringLiteral("invalid video identifier"));
    if (!digits.match(text("chunkIndex")).hasMatch() || !digits.match(text("totalChunks")).hasMatch())
        return refuse(QStringLiteral("invalid chunk numbers"));
    const qint64 index = text("chunkIndex").toLongLong();
    const qint64 total = text("totalChunks").toLongLong();
    // The pattern allows no sign, so only the upper ends need a check: a total of 3 accepts the
    // indexes 0, 1 and 2. The limit also makes the casts to int below lossless.
    if (total < 1 || total > kMaxChunks || index >= total)
        return refuse(QStringLiteral("chunk %1 of %2").arg(index).arg(total));
    chunk.index = int(index);
    chunk.total = int(total);
    // Undoes the percent-encoding: "my%20cup.mov" becomes "my cup.mov".
    chunk.fileName = QString::fromUtf8(QByteArray::fromPercentEncoding(text("fileName").toUtf8()));
    chunk.accountKey = text("accountId");
    // A view, not a copy: the request's bytes must outlive the Chunk.
    chunk.data = data.data;
    return chunk;
}

ChunkedTakes::ChunkedTakes(QString folder, Limits limits, Scheduler &scheduler)
    : folder_(std::move(folder)), limits_(limits), scheduler_(scheduler)
{
}

QByteArray ChunkedTakes::ownerOf(const QString &accountKey)
{
    return QCryptographicHash::hash(accountKey.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// The name is both the key in takes_ and the folder's name: 16 of the hash's 64 hex digits, a dash
// and the video id. load() matches folders against the same shape, so the two must change
// together.
QString ChunkedTakes::takeName(const QByteArray &owner, const QString &videoId)
{
    return QString::fromLatin1(owner.left(16)) + '-' + videoId;
}

QString ChunkedTakes::chunkPath(const QString &take, int index) const
{
    return QDir(folder_).filePath(take + QStringLiteral("/chunk-%1").arg(index));
}

void ChunkedTakes::load()
{
    static const QRegularExpression name(QStringLiteral("^[0-9a-f]{16}-[0-9]{1,18}$"));
    const QDir folder(folder_);
    for (const QString &take : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(folder.filePath(take + '/' + kTakeFile));
        if (!name.match(take).hasMatch() || !file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject meta = QJsonDocument::fromJson(file.readAll()).object();
        // The time of the last chunk is not stored, so a reloaded take gets a full idle period
        // from now.
        Take loaded{meta.value(QStringLiteral("totalChunks")).toInt(), meta.value(QStringLiteral("fileName")).toString(),
                    meta.value(QStringLiteral("owner")).toString().toLatin1(), {}, {}, scheduler_.now()};
        // The folder's name must begin with the stored owner's hash, or receive() would look the
        // take up under another key.
        if (loaded.totalChunks < 1 || loaded.totalChunks > kMaxChunks || !take.startsWith(QString::fromLatin1(loaded.owner.left(16)) + '-'))
            continue;
        // The chunk files themselves are the record of what arrived. If all are there, the take
        // still waits for a repeat of one chunk, and receive() then answers complete.
        for (int i = 0; i < loaded.totalChunks; ++i)
            if (QFileInfo(chunkPath(take, i)).isFile())
                loaded.received.insert(i);
        takes_.insert(take, loaded);
    }
}

void ChunkedTakes::expireIdle()
{
    const QDateTime now = scheduler_.now();
    for (auto it = takes_.begin(); it != takes_.end();) {
        // With the default of 900 seconds, a take survives at 899 and goes at 900. Takes that have
        // their code expire too, and repeats no longer get the code after that.
        if (it->assembling || it->lastChunk.secsTo(now) < limits_.idle.count()) {
            ++it;
            continue;
        }
        QDir(QDir(folder_).filePath(it.key())).removeRecursively();
        it = takes_.erase(it);
    }
}

// Counts takes without a code, those being assembled included. An empty owner counts everybody's;
// ownerOf() never yields one, as a hash always has 64 digits.
int ChunkedTakes::inProgress(const QByteArray &owner) const
{
    int count = 0;
    for (const Take &take : takes_)
        count += take.codeId.isEmpty() && (owner.isEmpty() || take.owner == owner) ? 1 : 0;
    return count;
}

ChunkedTakes::Received ChunkedTakes::receive(const Chunk &chunk)
{
    auto failed = [](const QString &error) { return Received{Received::Kind::failed, {}, {}, error}; };
    // Idle takes go first, so that they free their slots for this chunk, and before find(),
    // because erasing could invalidate the iterator.
    expireIdle();
    const QByteArray owner = ownerOf(chunk.accountKey);
    const QString name = takeName(owner, chunk.videoId);
    const QDir folder(QDir(folder_).filePath(name));
    auto it = takes_.find(name);
    if (it == takes_.end()) {
        if (inProgress() >= limits_.slotCount || inProgress(owner) >= limits_.takesPerKey)
            return {Received::Kind::noSlot};
        const Take take{chunk.total, chunk.fileName, owner, {}, {}, scheduler_.now()};
        const QJsonObject meta{{QStringLiteral("totalChunks"), take.totalChunks},
                               {QStringLiteral("fileName"), take.fileName},
                               {QStringLiteral("owner"), QString::fromLatin1(owner)}};
        // take.json is written before the take enters takes_: if that fails, no slot is used up
        // and a repeat starts afresh.
        if (!folder.mkpath(QStringLiteral("."))
            || !CodeStore::writeWhole(folder.filePath(kTakeFile), QJsonDocument(meta).toJson(QJsonDocument::Compact)))
            return failed(QStringLiteral("cannot store the chunk"));
        it = takes_.insert(name, take);
    } else if (it->totalChunks != chunk.total || it->owner != owner) {
        // The folder's name holds only part of the hash, so the whole hash is compared as well. A
        // differing file name is no conflict: the first chunk's is kept.
        return {Received::Kind::conflict};
    }
    Take &take = *it;
    // Repeats count as activity too, whatever the answer below.
    take.lastChunk = scheduler_.now();
    const QString assembled = folder.filePath(QStringLiteral("video"));
    if (!take.codeId.isEmpty()) // a repeat after the take was complete
        return {Received::Kind::coded, {}, take.codeId};
    // Nothing may be written from here on, as assemble() may be reading the chunk files on another
    // thread.
    if (take.assembling)
        return {Received::Kind::assembling, assembled};

    if (!folder.mkpath(QStringLiteral(".")) || !CodeStore::writeWhole(chunkPath(name, chunk.index), chunk.data))
        return failed(QStringLiteral("cannot store the chunk"));
    // A set, so a chunk sent twice overwrites its file but counts once.
    take.received.insert(chunk.index);
    if (take.received.size() < take.totalChunks)
        return {Received::Kind::stored};
    // Makes complete a one-time answer: only assemblyFailed() lets it be given again.
    take.assembling = true;
    Received complete{Received::Kind::complete, assembled};
    for (int i = 0; i < take.totalChunks; ++i)
        complete.chunkPaths << chunkPath(name, i);
    return complete;
}

QString ChunkedTakes::assemble(const QStringList &chunkPaths, const QString &path)
{
    QFile out(path);
    // Truncating drops whatever an earlier, failed attempt left in the file.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot assemble the video");
    // Copies through one block of 1 MiB, so memory use does not grow with the chunks: one of 2.5
    // MiB takes three reads.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < chunkPaths.size(); ++i) {
        QFile in(chunkPaths[i]);
        if (!in.open(QIODevice::ReadOnly))
            return QStringLiteral("chunk %1 is missing").arg(i);
        for (qint64 n; (n = in.read(block.data(), block.size())) > 0;)
            if (out.write(block.constData(), n) != n)
                return QStringLiteral("cannot assemble the video");
    }
    return {};
}

// The chunk files and `received` stay as they are, so a repeat of any one chunk completes the take
// again. The idle time starts anew to leave room for that repeat.
void ChunkedTakes::assemblyFailed(const QString &accountKey, const QString &videoId)
{
    const auto it = takes_.find(takeName(ownerOf(accountKey), videoId));
    if (it != takes_.end()) {
        it->assembling = false;
        it->lastChunk = scheduler_.now();
    }
}

QString ChunkedTakes::fileName(const QString &accountKey, const QString &videoId) const
{
    // An unknown take gives an empty name, from value()'s default Take.
    return takes_.value(takeName(ownerOf(accountKey), videoId)).fileName;
}

void ChunkedTakes::coded(const QString &accountKey, const QString &videoId, const QString &codeId)
{
    const QString name = takeName(ownerOf(accountKey), videoId);
    const auto it = takes_.find(name);
    if (it == takes_.end())
        return;
    for (int i = 0; i < it->totalChunks; ++i)
        QFile::remove(chunkPath(name, i));
    // Without take.json, load() skips this folder after a restart. The assembled video is not
    // removed here.
    QFile::remove(QDir(folder_).filePath(name + '/' + kTakeFile));
    // Must not be empty: an empty code is how inProgress() and receive() recognise an unfinished
    // take. The entry stays in takes_ to answer repeats, but no longer occupies a slot.
    it->codeId = codeId;
    it->assembling = false;
}
