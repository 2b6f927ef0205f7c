#pragma once

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <memory>

// A take held in memory once for the whole upload: the file mapped read-only.
class MappedTake final {
public:
    // Empty when the file cannot be read.
    static std::shared_ptr<const MappedTake> open(const QString &path);
    ~MappedTake();

    const char *data() const { return data_; }
    qint64 size() const { return size_; }

private:
    MappedTake() = default;
    QFile file_;
    const char *data_ = nullptr;
    qint64 size_ = 0;
};

// One chunk request's body: its framing around a window of the take, read in place, so
// no chunk is ever copied.
class ChunkRequestBody final : public QIODevice {
    Q_OBJECT

public:
    ChunkRequestBody(QByteArray head, std::shared_ptr<const MappedTake> take, qint64 start, qint64 end,
                     QByteArray tail, QObject *parent = nullptr);

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool atEnd() const override { return pos() >= size(); }
    qint64 bytesAvailable() const override { return size() - pos() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray head_;
    std::shared_ptr<const MappedTake> take_;
    qint64 start_;
    qint64 end_;
    QByteArray tail_;
};
