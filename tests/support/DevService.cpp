/*
 * Launches the service executable on a port it picks itself and reads its standard output until
 * the line announcing its URL appears. start() and output() append to the same buffer, so text
 * read while waiting for startup still shows up in the later log.
 */
#include "DevService.h"

#include <QFile>

#include <QDeadlineTimer>
#include <QFileInfo>

DevService::DevService() = default;

DevService::~DevService()
{
    // Ends the process before the members go, so the temporary data folder is not removed under a
    // running service.
    stop();
}

QByteArray DevService::sampleModel()
{
    QFile file(QStringLiteral(ELOMIR_SAMPLE_MODEL_PATH));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString DevService::executablePath()
{
    const QString fromEnvironment = qEnvironmentVariable("ELOMIR_DEVSERVICE");
    return fromEnvironment.isEmpty() ? QStringLiteral(ELOMIR_DEVSERVICE_PATH) : fromEnvironment;
}

bool DevService::start(const QStringList &extraArguments)
{
    const QString program = executablePath();
    if (!QFileInfo(program).isExecutable()) {
        error_ = QStringLiteral("elomir-devservice is not built: %1").arg(program);
        return false;
    }
    output_.clear(); // a restart answers on a port of its own
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(program, QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"),
                                        data_.path(), QStringLiteral("--app-key"), appKey,
                                        QStringLiteral("--user-key"), userKey}
                                + extraArguments);
    if (!process_.waitForStarted(10000)) {
        error_ = process_.errorString();
        return false;
    }
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        output_ += process_.readAllStandardOutput();
        const qsizetype at = output_.indexOf("listening on ");
        // Output can arrive in pieces, so the URL counts only once its newline is there. With
        // "listening on " at 0 and the newline at 35, mid(13, 22) is the URL.
        const qsizetype end = at < 0 ? -1 : output_.indexOf('\n', at);
        if (end > 0) {
            baseUrl_ = QUrl(QString::fromUtf8(output_.mid(at + 13, end - at - 13)).trimmed());
            return true;
        }
        if (process_.state() != QProcess::Running) {
            error_ = QStringLiteral("elomir-devservice stopped: ") + QString::fromUtf8(process_.readAllStandardError());
            return false;
        }
        // Sleeps until more output or the deadline; the minimum of 1 ms keeps a spent deadline
        // from passing a negative timeout, which would wait forever.
        process_.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    error_ = QStringLiteral("elomir-devservice did not say it was listening");
    return false;
}

void DevService::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString DevService::output()
{
    output_ += process_.readAllStandardOutput();
    return QString::fromUtf8(output_);
}
