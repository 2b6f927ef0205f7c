/*
 * Talks to the service over HTTP and blocks until each answer is in. Uploading cuts the video into
 * chunks, wraps each as a multipart form and posts them strictly in order through request; the
 * body of the last answer is handed back, and codeOf cuts the page address out of it.
 */
#include "ServiceClient.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QList>
#include <QNetworkReply>
#include <QPair>

#include <algorithm>

namespace BenchService {
namespace {
constexpr qsizetype kChunkSize = 5 * 1024 * 1024;

QByteArray chunkBody(const QByteArray &boundary, const QByteArray &key, const QByteArray &videoId, int index, int total,
                     const QByteArray &data)
{
    QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"take.mov\"\r\n"
                      "Content-Type: video/mp4\r\n\r\n" + data + "\r\n";
    // Each chunk repeats all the fields, with the video id under two spellings; only chunkIndex
    // differs between the chunks of a take.
    const QList<QPair<QByteArray, QByteArray>> fields{{"videoId", videoId},
                                                      {"chunkIndex", QByteArray::number(index)},
                                                      {"totalChunks", QByteArray::number(total)},
                                                      {"fileName", "take%2Emov"},
                                                      {"videoid", videoId},
                                                      {"accountId", key}};
    for (const auto &[name, value] : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return body + "--" + boundary + "--\r\n";
}
} // namespace

Answer request(QNetworkAccessManager &network, const QUrl &url, const QByteArray &contentType, const QByteArray &body)
{
    QNetworkRequest r(url);
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply;
    if (contentType.isEmpty()) {
        reply = network.get(r);
    } else {
        r.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        reply = network.post(r, body);
    }
    // The local loop keeps other events of this thread running while it waits, such as the
    // handlers of a child process's output. The time therefore runs until the whole body has
    // arrived; status is 0 when no HTTP answer came.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
                  double(clock.nsecsElapsed()) / 1e6};
    reply->deleteLater();
    return answer;
}

QByteArray uploadTake(QNetworkAccessManager &network, const QUrl &base, const QString &key, const QByteArray &videoId,
                      const QByteArray &video)
{
    const QUrl chunkUrl = base.resolved(QUrl(QStringLiteral("up/uploadobjectcaptureapp.php")));
    // Rounds up: 12 MiB makes 3 chunks of 5, 5 and 2 MiB. An empty video makes none, so nothing is
    // sent and the result is empty.
    const int total = int((video.size() + kChunkSize - 1) / kChunkSize);
    QByteArray address;
    for (int i = 0; i < total; ++i) {
        const QByteArray boundary = "bench-" + QByteArray::number(i);
        address = request(network, chunkUrl, "multipart/form-data; boundary=" + boundary,
                          chunkBody(boundary, key.toUtf8(), videoId, i, total, video.mid(i * kChunkSize, kChunkSize)))
                      .body;
    }
    return address;
}

// Keeps what precedes the first "/ar?"; text without it comes back whole.
QString codeOf(const QByteArray &imageAddress)
{
    return QString::fromUtf8(imageAddress).section(QStringLiteral("/ar?"), 0, 0);
}

// Takes an element at the rounded-down rank, without interpolating: with 4 values, 0.5 picks index
// 1 and 1.0 the largest.
double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(share * double(values.size() - 1))];
}

} // namespace BenchService
