/*
 * Presents one multipart request body as a random-access device made of three segments: head, a
 * window of the mapped file, and tail. The body shares ownership of the mapping, so the mapped
 * bytes stay valid while a request still reads them. The bytes from start up to, but not
 * including, end form the window.
 */
#include "ChunkRequestBody.h"

#include <cstring>

std::shared_ptr<const MappedTake> MappedTake::open(const QString &path)
{
    std::shared_ptr<MappedTake> take(new MappedTake);
    take->file_.setFileName(path);
    if (!take->file_.open(QIODevice::ReadOnly))
        return {};
    take->size_ = take->file_.size();
    // An empty file comes back unmapped, with null data and size 0, which callers can tell from
    // the null pointer of a failed open or map.
    if (take->size_ == 0)
        return take;
    uchar *mapped = take->file_.map(0, take->size_);
    if (!mapped)
        return {};
    take->data_ = reinterpret_cast<const char *>(mapped);
    return take;
}

MappedTake::~MappedTake()
{
    if (data_)
        file_.unmap(reinterpret_cast<uchar *>(const_cast<char *>(data_)));
}

ChunkRequestBody::ChunkRequestBody(QByteArray head, std::shared_ptr<const MappedTake> take, qint64 start, qint64 end,
                                   QByteArray tail, QObject *parent)
    : QIODevice(parent), head_(std::move(head)), take_(std::move(take)), start_(start), end_(end), tail_(std::move(tail))
{
    open(QIODevice::ReadOnly);
}

qint64 ChunkRequestBody::size() const
{
    return head_.size() + (end_ - start_) + tail_.size();
}

qint64 ChunkRequestBody::readData(char *data, qint64 maxSize)
{
    qint64 position = pos();
    qint64 copied = 0;
    // With a 100-byte head, reading 50 bytes at position 90 takes 10 from the head, which moves
    // position to 100, and 40 from the window.
    auto copyFrom = [&](const char *source, qint64 sourceSize, qint64 offset) {
        // `offset`: where this segment starts in the body.
        if (copied >= maxSize || position >= offset + sourceSize || position < offset)
            return;
        const qint64 n = std::min(maxSize - copied, offset + sourceSize - position);
        std::memcpy(data + copied, source + (position - offset), size_t(n));
        copied += n;
        position += n;
    };
    copyFrom(head_.constData(), head_.size(), 0);
    copyFrom(take_->data() + start_, end_ - start_, head_.size());
    copyFrom(tail_.constData(), tail_.size(), head_.size() + (end_ - start_));
    if (copied == 0 && position >= size())
        return -1;
    return copied;
}
