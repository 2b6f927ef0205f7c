/*
 * Launches the development service and reads its standard output until it announces its address.
 * On success the process keeps running in the caller's `service`.
 */
#include "DevServiceProcess.h"

#include <QElapsedTimer>
#include <QRegularExpression>

bool startDevService(QProcess &service, const QStringList &arguments, QUrl *baseUrl)
{
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(ELOMIR_DEVSERVICE_PATH), arguments);
    if (!service.waitForStarted(10000))
        return false;
    QByteArray output;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 15000) {
        service.waitForReadyRead(200);
        // Output is collected across reads because the announcement can arrive in pieces.
        output += service.readAllStandardOutput();
        const auto match = QRegularExpression(QStringLiteral("listening on (\\S+)")).match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            *baseUrl = QUrl(match.captured(1));
            return true;
        }
    }
    return false;
}
