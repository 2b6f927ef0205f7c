#pragma once

#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

struct MultipartPart;

class Scheduler;

// Video takes arriving in chunks, kept in a folder of their own (one folder per take)
// until every chunk is in and the take is put together in order. A take is its key's:
// the app's video id is the time in seconds, so two phones may send the same one. Chunks
// stored before a restart still count, for the key that sent them: the app does not send
// again what was acknowledged. A take left incomplete for the idle time is dropped.
class ChunkedTakes {
public:
    struct Chunk {
        QString videoId;
        int index = 0;
        int total = 0;
        QString fileName;
        QString accountKey;
        QByteArrayView data;
    };
    struct Received {
        enum class Kind {
            stored,    // kept; more chunks to come
            complete,  // the last one: `assemble()` puts the take together at `path`
            assembling, // a repeat while the take is being put together at `path`
            coded,     // the take already has its code, `codeId`
            noSlot,    // a new take while `slotCount` others (or the key's own) are still coming in
            conflict,  // the chunk's numbers are not its take's
            failed,    // `error`
        };
        Kind kind = Kind::stored;
        QString path;
        QString codeId;
        QString error;
        QStringList chunkPaths; // in order, for `assemble()`
    };
    struct Limits {
        int slotCount = 4;
        int takesPerKey = 2;
        std::chrono::seconds idle{900};
    };

    ChunkedTakes(QString folder, Limits limits, Scheduler &scheduler);

    // The chunk a form carries: the fields "chunk" (a file part), "videoId" and "videoid"
    // (the same decimal), "chunkIndex", "totalChunks", "fileName" (percent-encoded) and
    // "accountId", once each. Nothing, with the reason in `error`, for any other form.
    static std::optional<Chunk> fromForm(const QList<MultipartPart> &parts, QString *error);

    // Takes whose chunks were stored before a restart.
    void load();
    Received receive(const Chunk &chunk);
    // Puts a complete take together from its chunks, in order: file work of its own, for
    // a thread other than the one receiving. Empty, or why not.
    static QString assemble(const QStringList &chunkPaths, const QString &path);
    // The take could not be put together: its last chunk may come again.
    void assemblyFailed(const QString &accountKey, const QString &videoId);
    // The take's name as its first chunk gave it.
    QString fileName(const QString &accountKey, const QString &videoId) const;
    // The assembled take now has code `codeId`: its chunks go, and repeats are answered
    // with the code.
    void coded(const QString &accountKey, const QString &videoId, const QString &codeId);

private:
    struct Take {
        int totalChunks = 0;
        QString fileName;
        QByteArray owner; // the key's hash
        QSet<int> received;
        QString codeId; // set once the take has its code
        QDateTime lastChunk;
        bool assembling = false; // being put together: not expired
    };
    static QByteArray ownerOf(const QString &accountKey);
    static QString takeName(const QByteArray &owner, const QString &videoId);
    QString chunkPath(const QString &take, int index) const;
    void expireIdle();
    int inProgress(const QByteArray &owner = {}) const;

    QString folder_;
    Limits limits_;
    Scheduler &scheduler_;
    QHash<QString, Take> takes_; // by takeName
};
