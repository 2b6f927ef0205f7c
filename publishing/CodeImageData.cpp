/*
 * Encodes an image as PNG in memory and wraps those bytes as a base64 data address; a failed
 * encoding comes out empty from both functions.
 */
#include "CodeImageData.h"

#include <QBuffer>

QByteArray CodeImageData::png(const QImage &image)
{
    QByteArray data;
    QBuffer buffer(&data);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return {};
    return data;
}

QUrl CodeImageData::source(const QImage &image)
{
    const QByteArray data = png(image);
    if (data.isEmpty())
        return {};
    return QUrl(QStringLiteral("data:image/png;base64,") + QString::fromLatin1(data.toBase64()));
}
