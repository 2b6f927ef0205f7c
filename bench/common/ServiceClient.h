#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <vector>

// Requests the benchmarks send to elomir-devservice, as the app sends them.
namespace BenchService {

struct Answer {
    int status = 0;
    QByteArray body;
    double milliseconds = 0;
};

// GET, or POST with a body when `contentType` is set; waits for the answer.
Answer request(QNetworkAccessManager &network, const QUrl &url, const QByteArray &contentType = {},
               const QByteArray &body = {});
// Sends `video` in 5 MiB chunks; the last chunk's answer (the code image address).
QByteArray uploadTake(QNetworkAccessManager &network, const QUrl &base, const QString &key, const QByteArray &videoId,
                      const QByteArray &video);
// The code's page address from the code image address.
QString codeOf(const QByteArray &imageAddress);

double percentile(std::vector<double> values, double share);

} // namespace BenchService
