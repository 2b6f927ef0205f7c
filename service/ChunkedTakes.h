#pragma once

#include <QByteArrayView>
#include <QHash>
#include <QSet>
#include <QString>

// Video takes arriving in chunks, kept in a folder of their own (one folder per take)
// until every chunk is in and the take is put together in order. Chunks stored before a
// restart still count: the app does not send again what was acknowledged.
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
            assembled, // the last one: the take is at `path`
            coded,     // the take already has its code, `codeId`
            noSlot,    // a new take while `slotCount` others are still coming in
            conflict,  // the chunk's numbers or key are not its take's
            failed,    // `error`
        };
        Kind kind = Kind::stored;
        QString path;
        QString codeId;
        QString error;
    };

    ChunkedTakes(QString folder, int slotCount);

    Received receive(const Chunk &chunk);
    // The take's name as its first chunk gave it.
    QString fileName(const QString &videoId) const { return takes_.value(videoId).fileName; }
    // The assembled take of `videoId` now has code `codeId`: its chunks go, and repeats
    // are answered with the code.
    void coded(const QString &videoId, const QString &codeId);

private:
    struct Take {
        int totalChunks = 0;
        QString fileName;
        QString accountKey;
        QSet<int> received;
        QString codeId; // set once the take has its code
    };
    QString chunkPath(const QString &videoId, int index) const;

    QString folder_;
    int slotCount_;
    QHash<QString, Take> takes_;
};
