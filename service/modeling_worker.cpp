// elomir-modeling-worker: one modeling job of elomir-devservice, in a process of its own.
// Reports on standard output, one JSON object per line: {"stage", "fraction"} as it
// goes, then {"finished": {...}} with the model's figures or {"finished": {"error"}}.
// Exit status 0 only when the model was written.
// With --queue redis://HOST:PORT it is a pool worker instead (PoolWorker.h): it runs job
// after job from the queue until it is stopped.
#include "ModelingJob.h"
#include "PoolWorker.h"
#include "ReconstructionSession.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>

#include <sys/resource.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {
void writeLine(const QJsonObject &object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    if (PoolWorkerSettings::isPoolCommandLine(app.arguments().mid(1))) {
        auto pool = PoolWorkerSettings::parse(app.arguments().mid(1), &error);
        if (!pool) {
            std::fprintf(stderr, "elomir-modeling-worker: %s\n", qPrintable(error));
            return 2;
        }
        av_log_set_level(AV_LOG_ERROR);
        ReconstructionSessionFactory engine;
        PoolWorker worker(*pool, engine);
        worker.start();
        return QCoreApplication::exec();
    }
    const auto settings = ModelingJobSettings::parse(app.arguments().mid(1), &error);
    if (!settings) {
        std::fprintf(stderr, "elomir-modeling-worker: %s\n", qPrintable(error));
        return 2;
    }
    // A damaged take makes the decoder complain per packet; the job reports what matters.
    av_log_set_level(AV_LOG_ERROR);
    ReconstructionSessionFactory engine;
    ModelingJob job(*settings, engine);
    int exitCode = 1;
    QObject::connect(&job, &ModelingJob::progressed, [](const QString &stage, double fraction) {
        writeLine({{QStringLiteral("stage"), stage}, {QStringLiteral("fraction"), fraction}});
    });
    QObject::connect(&job, &ModelingJob::finished, [&exitCode](QJsonObject result) {
        rusage usage{};
        if (getrusage(RUSAGE_SELF, &usage) == 0)
            result.insert(QStringLiteral("peakMemoryBytes"), qint64(usage.ru_maxrss) * 1024);
        writeLine({{QStringLiteral("finished"), result}});
        exitCode = result.contains(QStringLiteral("error")) ? 1 : 0;
        QCoreApplication::exit(exitCode);
    });
    job.start();
    QCoreApplication::exec();
    return exitCode;
}
