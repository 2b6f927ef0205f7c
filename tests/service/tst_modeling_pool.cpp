// Modeling on a pool of workers through Redis: the service queues each complete take,
// elomir-modeling-worker processes take the jobs, fetch the takes and return the models
// over HTTP; Redis, the service and the workers are real processes on loopback.
#include "Console.h"
#include "DevService.h"
#include "ElomirService.h"
#include "ModelingStream.h"
#include "RedisConnection.h"
#include "RedisServer.h"
#include "Scheduler.h"
#include "ServiceRequests.h"
#include "SimulatedTake.h"
#include "SimulatedWorld.h"
#include "Usdz.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <map>
#include <memory>

using namespace ServiceRequests;

namespace {
const QByteArray kToken = "worker-token-0123456789abcdef";
// Short, so a dead worker's job moves on within the test.
const QString kLeaseMs = QStringLiteral("1500");
// Where no job may move: a loaded machine can hold a renewal up past the short lease.
const QString kSteadyLeaseMs = QStringLiteral("30000");

QUrl codeAddress(const QByteArray &imageAddress)
{
    return QUrl(QString::fromUtf8(imageAddress).remove(QStringLiteral("/ar?default=1&size=1000")));
}

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Stands between the service and Redis, on a thread of its own as Redis would be, and
// passes every byte on, but holds Redis's replies back while `holding`: a Redis that has
// stalled.
class StallingRedis {
public:
    explicit StallingRedis(quint16 redisPort)
    {
        server_->moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(server_, [this, redisPort] {
            QObject::connect(server_, &QTcpServer::newConnection, server_, [this, redisPort] {
                while (QTcpSocket *service = server_->nextPendingConnection()) {
                    auto *redis = new QTcpSocket(service);
                    redis->connectToHost(QHostAddress::LocalHost, redisPort);
                    QObject::connect(service, &QTcpSocket::readyRead, redis, [service, redis] { redis->write(service->readAll()); });
                    QObject::connect(redis, &QTcpSocket::readyRead, service, [this, service, redis] {
                        if (holding)
                            held_ += redis->bytesAvailable();
                        else
                            service->write(redis->readAll());
                    });
                    QObject::connect(service, &QTcpSocket::disconnected, service, &QObject::deleteLater);
                    links_ << QPointer<QTcpSocket>(redis);
                }
            });
            server_->listen(QHostAddress::LocalHost, 0);
            port_ = server_->serverPort();
        }, Qt::BlockingQueuedConnection);
    }
    ~StallingRedis()
    {
        QMetaObject::invokeMethod(server_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    quint16 port() const { return port_; }
    qint64 held() const { return held_; }
    void release()
    {
        holding = false;
        QMetaObject::invokeMethod(server_, [this] {
            for (const QPointer<QTcpSocket> &redis : links_)
                if (redis)
                    qobject_cast<QTcpSocket *>(redis->parent())->write(redis->readAll());
        }, Qt::BlockingQueuedConnection);
    }

    std::atomic<bool> holding = false;

private:
    QThread thread_;
    QTcpServer *server_ = new QTcpServer; // lives on `thread_`, with every socket
    QList<QPointer<QTcpSocket>> links_;   // Redis's side of each; the service's is its parent
    quint16 port_ = 0;
    std::atomic<qint64> held_ = 0;
};
} // namespace

class TestModelingPool : public QObject {
    Q_OBJECT

    Client client;
    QTemporaryDir dir;
    QByteArray take; // a short take that models in seconds
    std::unique_ptr<RedisServer> redis;
    std::unique_ptr<DevService> service;
    quint16 servicePort = 0;
    std::map<QString, std::unique_ptr<QProcess>> workers;

    QString tokenFile() const { return dir.filePath("worker-token"); }

    bool startService()
    {
        const bool started = service->start({"--modeling-queue", redis->url(), "--worker-token-file", tokenFile(),
                                             "--modeling-frames", "16", "--port", QString::number(servicePort)});
        if (!started)
            qWarning("%s", qPrintable(service->errorString()));
        return started;
    }

    QProcess *startWorker(const QString &name, const QString &serviceUrl = {}, const QStringList &extra = {},
                          const QString &leaseMs = kLeaseMs)
    {
        auto &process = workers[name];
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QFileInfo(DevService::executablePath()).dir().filePath("elomir-modeling-worker"),
                       QStringList{"--queue", redis->url(), "--service",
                                   serviceUrl.isEmpty() ? service->baseUrl().toString() : serviceUrl,
                                   "--worker-token-file", tokenFile(), "--name", name, "--work", dir.filePath(name),
                                   "--lease-ms", leaseMs}
                           + extra);
        return process->waitForStarted(10000) ? process.get() : nullptr;
    }

    QString workerOutput(const QString &name) { return QString::fromUtf8(workers.at(name)->readAllStandardOutput()); }

    QUrl upload(const QByteArray &videoId, const QByteArray &video)
    {
        const Reply last = client.uploadVideo(*service, videoId, video);
        return last.body.startsWith("http") ? codeAddress(last.body) : QUrl();
    }

    QJsonObject statusOf(const QUrl &code, int *httpStatus = nullptr)
    {
        const Reply reply = client.get(QUrl(code.toString() + "/status"));
        if (httpStatus)
            *httpStatus = reply.status;
        return QJsonDocument::fromJson(reply.body).object();
    }

    // The job as operators see it, with the worker that runs it.
    QJsonObject operatorStatusOf(const QUrl &code, const QByteArray &authorization = "Bearer " + kToken,
                                 int *httpStatus = nullptr)
    {
        const Reply reply = client.get(service->baseUrl().resolved(QUrl("modeling" + code.path() + "/status")), authorization);
        if (httpStatus)
            *httpStatus = reply.status;
        return QJsonDocument::fromJson(reply.body).object();
    }

    // Polls until `done` holds for the code's status (real time: other processes work;
    // a job takes half a minute alone, minutes next to other tests).
    QJsonObject waitFor(const QUrl &code, const std::function<bool(const QJsonObject &)> &done, int timeoutMs,
                        bool asOperator = false)
    {
        QJsonObject status;
        const QDeadlineTimer deadline(timeoutMs);
        do {
            status = asOperator ? operatorStatusOf(code) : statusOf(code);
            if (done(status))
                break;
            QTest::qWait(100);
        } while (!deadline.hasExpired());
        return status;
    }

    QJsonObject waitForEnd(const QUrl &code, int timeoutMs = 400000)
    {
        return waitFor(code, [](const QJsonObject &s) { return s.value("state") == "ready" || s.value("state") == "failed"; },
                       timeoutMs);
    }

    // The model behind a ready code reads back with the triangles its status gives.
    void checkModel(const QUrl &code, const QJsonObject &status)
    {
        QVERIFY2(status.value("state") == "ready", QJsonDocument(status).toJson().constData());
        const Reply model = client.get(QUrl(code.toString() + "/model"));
        QCOMPARE(model.contentType, QByteArray("model/vnd.usdz+zip"));
        QCOMPARE(model.body.size(), status.value("bytes").toInteger());
        QString error;
        const auto usdz = Usdz::readBytes(model.body, &error);
        QVERIFY2(usdz, qPrintable(error));
        QCOMPARE(usdz->triangleCount(), status.value("triangles").toInt());
    }

private slots:
    void initTestCase()
    {
        const QString path = dir.filePath("take.mov");
        // The queue is under test, not the engine: a bare table, so a take of few frames
        // models every time.
        DeviceProfile studio;
        studio.scene.clutter = false;
        studio.scene.room = false;
        const auto recorded = SimulatedTake{24, 15, {640, 480}, 1}.record(path, std::make_shared<SimulatedWorld>(studio));
        QVERIFY2(!recorded, qPrintable(recorded.value_or(QString())));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        take = file.readAll();
        QSaveFile token(tokenFile());
        QVERIFY(token.open(QIODevice::WriteOnly));
        token.write(kToken + "\n");
        QVERIFY(token.commit());
    }

    void init()
    {
        redis = std::make_unique<RedisServer>();
        QVERIFY2(redis->start(), qPrintable(redis->errorString()));
        service = std::make_unique<DevService>();
        servicePort = freePort();
        QVERIFY(startService());
    }

    void cleanup()
    {
        for (auto &[name, process] : workers) {
            process->kill();
            process->waitForFinished(5000);
        }
        workers.clear();
        service.reset();
        redis.reset();
    }

    void workerRequestsNeedTheWorkerToken_data()
    {
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<int>("status");
        QTest::newRow("worker token") << "Bearer " + kToken << 200;
        QTest::newRow("no token") << QByteArray() << 403;
        QTest::newRow("the app's key") << "Bearer " + DevService::appKey.toUtf8() << 403;
        QTest::newRow("token cut short") << "Bearer " + kToken.chopped(1) << 403;
    }

    void workerRequestsNeedTheWorkerToken()
    {
        QFETCH(QByteArray, authorization);
        QFETCH(int, status);
        const QUrl code = upload("1700000100", take);
        QVERIFY(code.isValid());
        const QUrl base = service->baseUrl().resolved(QUrl("modeling" + code.path()));
        const Reply fetched = client.get(QUrl(base.toString() + "/take"), authorization);
        QCOMPARE(fetched.status, status);
        QCOMPARE(client.send(QUrl(base.toString() + "/model?worker=tester"), "model/vnd.usdz+zip", DevService::sampleModel(),
                             "PUT", authorization).status,
                 status);
        int operatorStatus = 0;
        operatorStatusOf(code, authorization, &operatorStatus);
        QCOMPARE(operatorStatus, status);
        if (status != 200) {
            QCOMPARE(statusOf(code).value("state").toString(), QStringLiteral("modeling"));
            return;
        }
        QCOMPARE(fetched.body, take);
        // The service moves the model it stored away; its log still says what came in.
        QVERIFY2(service->output().contains(QStringLiteral("PUT /modeling%1/model 200 (%2 bytes in, ")
                                                .arg(code.path())
                                                .arg(DevService::sampleModel().size())),
                 qPrintable(service->output()));
        // A model that arrives twice (a job run again after its lease ran out) is kept once.
        // Which machine built it is the operators' to know, not everyone's with the code.
        QJsonObject ready = statusOf(code);
        QCOMPARE(ready.value("state").toString(), QStringLiteral("ready"));
        QVERIFY2(!ready.contains("worker"), QJsonDocument(ready).toJson().constData());
        QCOMPARE(operatorStatusOf(code, authorization).value("worker").toString(), QStringLiteral("tester"));
        const Reply other = client.send(QUrl(base.toString() + "/model?worker=late"), "model/vnd.usdz+zip",
                                        DevService::sampleModel() + QByteArray(100, '\0'), "PUT", authorization);
        QCOMPARE(other.status, 200);
        QCOMPARE(other.body, QByteArray("Already stored"));
        QCOMPARE(statusOf(code), ready);
        QCOMPARE(client.get(QUrl(code.toString() + "/model")).body, DevService::sampleModel());
        // Not a code being modelled; not a model.
        QCOMPARE(client.get(service->baseUrl().resolved(QUrl("modeling/abcdefghij/take")), authorization).status, 404);
        const QUrl second = upload("1700000101", take);
        const QUrl secondBase = service->baseUrl().resolved(QUrl("modeling" + second.path()));
        QCOMPARE(client.send(QUrl(secondBase.toString() + "/model"), "model/vnd.usdz+zip", take, "PUT", authorization).status, 400);
        QCOMPARE(statusOf(second).value("state").toString(), QStringLiteral("modeling"));
    }

    // A model hand-back is refused from its head: nothing is written to disk for a peer
    // without the token, or for a code that is not being modelled.
    void modelHandBacksAreCheckedBeforeTheyAreStored_data()
    {
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<bool>("modelledCode");
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("no token") << QByteArray() << true << QByteArray("403");
        QTest::newRow("the app's key") << "Bearer " + DevService::appKey.toUtf8() << true << QByteArray("403");
        QTest::newRow("a code not being modelled") << "Bearer " + kToken << false << QByteArray("404");
    }

    void modelHandBacksAreCheckedBeforeTheyAreStored()
    {
        QFETCH(QByteArray, authorization);
        QFETCH(bool, modelledCode);
        QFETCH(QByteArray, status);
        const QUrl code = upload("1700000150", take);
        QVERIFY(code.isValid());
        const QByteArray path = "/modeling" + (modelledCode ? code.path().toUtf8() : QByteArray("/abcdefghij")) + "/model";
        const QByteArray head = "PUT " + path + " HTTP/1.1\r\nHost: x\r\n"
                                + (authorization.isEmpty() ? QByteArray() : "Authorization: " + authorization + "\r\n")
                                + "Content-Length: 83886080\r\n\r\n";
        const QByteArray reply = exchange(service->baseUrl(), head);
        QVERIFY2(reply.startsWith("HTTP/1.1 " + status), reply.constData());
        for (QDirIterator it(service->dataPath(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            QVERIFY2(!it.next().contains("spool"), qPrintable(it.filePath()));
    }

    // Whoever reaches Redis can add a job: its code must not lead a worker out of its folder.
    void aJobsCodeIsNeverAPath()
    {
        const QString canary = dir.filePath("victim/kept");
        QVERIFY(QDir().mkpath(dir.filePath("victim")));
        QFile kept(canary);
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.close();
        QString error;
        RedisConnection connection(*RedisAddress::parse(redis->url(), &error), std::chrono::seconds(5));
        ModelingStream stream(connection);
        QVERIFY(stream.add("../victim", ModelingStatus(), 16, std::nullopt));
        QVERIFY(startWorker("escape", {}, {}, kSteadyLeaseMs));
        auto failed = [&] {
            const auto state = connection.command({"HGET", ModelingStream::jobKey("../victim"), "state"});
            return state && state->string == "failed";
        };
        QTRY_VERIFY_WITH_TIMEOUT(failed() || !QFile::exists(canary), 60000);
        QVERIFY2(QFile::exists(canary), "the worker emptied a folder outside its own");
        QVERIFY(failed());
    }

    // A queue's address with a password: every connection authenticates, and the
    // password shows in no address or error text.
    void thePasswordInTheQueuesAddressIsSent()
    {
        QString error;
        RedisConnection admin(*RedisAddress::parse(redis->url(), &error), std::chrono::seconds(5));
        const auto set = admin.command({"CONFIG", "SET", "requirepass", "s3cret pass"});
        QVERIFY(set && !set->isError());
        auto connect = [&](const QString &userInfo) {
            return RedisAddress::parse(QString(redis->url()).replace("redis://", "redis://" + userInfo + "@"), &error);
        };
        const auto address = connect(":s3cret%20pass");
        QVERIFY2(address, qPrintable(error));
        QVERIFY(!address->toString().contains("s3cret"));
        RedisConnection authenticated(*address, std::chrono::seconds(5));
        const auto pong = authenticated.command({"PING"});
        QVERIFY2(pong && !pong->isError(), pong ? pong->string.constData() : qPrintable(authenticated.errorString()));
        QCOMPARE(pong->string, QByteArray("PONG"));
        RedisConnection wrong(*connect(":wrong-s3cret"), std::chrono::seconds(5));
        QVERIFY(!wrong.command({"PING"}));
        QVERIFY2(!wrong.errorString().contains("s3cret"), qPrintable(wrong.errorString()));
    }

    void twoWorkersShareFourTakes()
    {
        QVERIFY(startWorker("w1", {}, {}, kSteadyLeaseMs));
        QVERIFY(startWorker("w2", {}, {}, kSteadyLeaseMs));
        QList<QUrl> codes;
        for (int i = 0; i < 4; ++i) {
            codes << upload(QByteArray::number(1700000200 + i), take);
            QVERIFY(codes.last().isValid());
        }
        QSet<QString> builders;
        for (const QUrl &code : codes) {
            const QJsonObject status = waitForEnd(code);
            checkModel(code, status);
            builders << operatorStatusOf(code).value("worker").toString();
        }
        // Both waited when the takes came, so each took one at least.
        QCOMPARE(builders, (QSet<QString>{"w1", "w2"}));
        QVERIFY(service->output().contains(QStringLiteral("modeling %1: ready, ").arg(codes[0].path().mid(1))));
        // Each job ran once.
        // The service says ready before its answer reaches the worker that logs it.
        QString log;
        QTRY_COMPARE_WITH_TIMEOUT((log += workerOutput("w1") + workerOutput("w2")).count(" model stored by "), 4, 10000);
        QCOMPARE(log.count(" (attempt 1)"), 4);
        QVERIFY2(!log.contains(" (attempt 2)"), qPrintable(log));
    }

    // The service sends a job again when Redis answered too late, though it may have done
    // the work: the job is queued once, and a run under way does not start over.
    void aJobSentAgainIsQueuedOnce()
    {
        QString error;
        const auto address = RedisAddress::parse(redis->url(), &error);
        QVERIFY2(address, qPrintable(error));
        RedisConnection redisConnection(*address, std::chrono::milliseconds(2000));
        ModelingStream stream(redisConnection);
        ModelingStatus status;
        status.take = QStringLiteral("take.mov");
        status.queuedAt = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
        QVERIFY(stream.add("abcdefghij", status, 30, 20.4));
        bool reachable = false;
        const auto job = stream.next("w1", std::chrono::milliseconds(30000), std::chrono::milliseconds(100), &reachable);
        QVERIFY(job && job->attempt == 1);
        QVERIFY(stream.add("abcdefghij", status, 30, 20.4));
        const auto length = redisConnection.command({"XLEN", ModelingStream::streamKey()});
        QVERIFY(length && !length->isError());
        QCOMPARE(length->integer, 1);
        ModelingStatus now;
        QCOMPARE(stream.status("abcdefghij", &now), ModelingStream::Lookup::found);
        QCOMPARE(now.attempts, 1);
        QCOMPARE(now.worker, QStringLiteral("w1"));
        // Another take for the code is another job.
        status.queuedAt = status.queuedAt.addSecs(60);
        QVERIFY(stream.add("abcdefghij", status, 30, 20.4));
        QCOMPARE(redisConnection.command({"XLEN", ModelingStream::streamKey()})->integer, 2);
        QCOMPARE(stream.status("abcdefghij", &now), ModelingStream::Lookup::found);
        QCOMPARE(now.attempts, 0);
    }

    void aKilledWorkersJobIsFinishedByAnother()
    {
        QProcess *first = startWorker("w1");
        QVERIFY(first);
        const QUrl code = upload("1700000300", take);
        const QJsonObject started = waitFor(code, [](const QJsonObject &s) { return s.value("worker") == "w1"; }, 30000, true);
        QVERIFY2(started.value("state") == "modeling", QJsonDocument(started).toJson().constData());
        first->kill();
        QVERIFY(first->waitForFinished(5000));
        QVERIFY(startWorker("w2"));
        const QJsonObject status = waitForEnd(code);
        checkModel(code, status);
        QCOMPARE(operatorStatusOf(code).value("worker").toString(), QStringLiteral("w2"));
        QVERIFY(workerOutput("w2").contains(QStringLiteral("modeling %1 (attempt 2)").arg(code.path().mid(1))));
    }

    void jobsWaitAcrossAServiceRestart()
    {
        const QUrl a = upload("1700000400", take), b = upload("1700000401", take);
        QVERIFY(a.isValid() && b.isValid());
        service->stop();
        // A worker started while the service is down keeps trying to fetch the take.
        QVERIFY(startWorker("w1", QStringLiteral("http://127.0.0.1:%1/").arg(servicePort), {"--service-wait-ms", "60000"}));
        QTest::qWait(1000); // the worker meets the stopped service
        QVERIFY(startService());
        for (const QUrl &code : {a, b})
            checkModel(code, waitForEnd(code));
        QVERIFY(workerOutput("w1").count(" model stored by w1") == 2);
    }

    void aWorkerThatCannotReachTheServiceLeavesTheJob()
    {
        const quint16 nobody = freePort();
        QVERIFY(startWorker("lost", QStringLiteral("http://127.0.0.1:%1/").arg(nobody), {"--service-wait-ms", "200"}));
        const QUrl code = upload("1700000500", take);
        const QJsonObject status = waitForEnd(code, 60000);
        QCOMPARE(status.value("state").toString(), QStringLiteral("failed"));
        const QString error = status.value("error").toString();
        QVERIFY2(error.startsWith("modeling was interrupted 3 times, last: cannot fetch the take from the service: "),
                 qPrintable(error));
        QCOMPARE(workerOutput("lost").count(QStringLiteral("modeling %1: left to the queue").arg(code.path().mid(1))), 3);
        QVERIFY(client.get(code).body.contains(error.toHtmlEscaped().toUtf8()));
    }

    // A failure may name where the worker keeps its files: that, and the worker's name,
    // are shown to operators only.
    void theWorkerAndServerPathsAreShownToOperatorsOnly()
    {
        const QString work = QDir(tokenFile()).filePath("work"); // under a file: never made
        QVERIFY(startWorker("w1", {}, {"--work", work}));
        const QUrl code = upload("1700000700", take);
        QVERIFY(code.isValid());
        const QJsonObject status = waitForEnd(code, 60000);
        QCOMPARE(status.value("state").toString(), QStringLiteral("failed"));
        const QByteArray shown = QJsonDocument(status).toJson() + client.get(code).body;
        QVERIFY2(!status.contains("worker") && !shown.contains(work.toUtf8()), shown.constData());
        QVERIFY2(status.value("error").toString().startsWith("modeling was interrupted 3 times, last: cannot create the work folder"),
                 shown.constData());
        const QJsonObject job = operatorStatusOf(code);
        QCOMPARE(job.value("worker").toString(), QStringLiteral("w1"));
        QVERIFY2(job.value("error").toString().contains(work), QJsonDocument(job).toJson().constData());
        int refused = 0;
        QVERIFY(operatorStatusOf(code, {}, &refused).isEmpty());
        QCOMPARE(refused, 403);
    }

    // Requests that need no Redis are answered while it has stalled, and the one waiting
    // on it gets its answer when Redis gives it. The service runs in-process on a manual
    // clock: no timer of its own moves.
    void aStalledRedisHoldsUpOnlyTheRequestsThatNeedIt()
    {
        StallingRedis stalling(redis->port());
        ManualScheduler scheduler;
        CapturingConsole console;
        QTemporaryDir data;
        ServiceOptions options;
        options.dataPath = data.path();
        options.appKey = DevService::appKey;
        options.modeling.queue = RedisAddress{QStringLiteral("127.0.0.1"), stalling.port()};
        options.modeling.queueTimeout = std::chrono::minutes(2); // longer than the test
        options.modeling.workerToken = kToken;
        ElomirService inProcess(options, scheduler, console);
        QVERIFY2(inProcess.start(), qPrintable(inProcess.errorString()));
        const QString base = inProcess.baseUrl().toString();
        const QByteArray boundary = "B-1234";
        const Reply last = client.send(QUrl(base + "up/uploadobjectcaptureapp.php"), "multipart/form-data; boundary=" + boundary,
                                       multipart(boundary, chunkFields("1700000800", 0, 1, take)));
        const QUrl takeCode = codeAddress(last.body);
        QVERIFY2(takeCode.isValid() && last.status == 200, last.body.constData());
        QTRY_VERIFY(console.anyContains(QStringLiteral("modeling %1: queued in").arg(takeCode.path().mid(1))));
        const Reply uploaded = client.send(QUrl(base + "apis/objectcapture_catch.php"), "multipart/form-data; boundary=" + boundary,
                                           multipart(boundary, {{"apiKey", DevService::appKey.toUtf8()},
                                                                {"file", DevService::sampleModel(), "model.usdz",
                                                                 "model/vnd.usdz+zip", true}}));
        const QUrl modelCode = codeAddress(uploaded.body);
        QVERIFY2(modelCode.isValid() && uploaded.status == 200, uploaded.body.constData());

        stalling.holding = true;
        QTcpSocket waiting;
        QByteArray waitingGot;
        connect(&waiting, &QTcpSocket::readyRead, &waiting, [&] { waitingGot += waiting.readAll(); });
        waiting.connectToHost(QHostAddress::LocalHost, inProcess.port());
        waiting.write("GET " + takeCode.path().toUtf8() + "/status HTTP/1.1\r\nHost: x\r\n\r\n");
        QTRY_VERIFY(stalling.held() > 0); // Redis has answered; the service has not heard it
        for (const QString &other : {modelCode.path(), modelCode.path() + "/model", modelCode.path() + "/ar"}) {
            const Reply reply = client.get(QUrl(base + other.mid(1)));
            QVERIFY2(reply.status == 200, qPrintable(other));
        }
        QVERIFY2(waitingGot.isEmpty(), waitingGot.constData());
        stalling.release();
        QTRY_VERIFY(waitingGot.endsWith("}"));
        QVERIFY2(waitingGot.startsWith("HTTP/1.1 200 "), waitingGot.constData());
        QCOMPARE(QJsonDocument::fromJson(waitingGot.mid(waitingGot.indexOf("\r\n\r\n") + 4)).object().value("state"),
                 QJsonValue("modeling"));
    }

    void jobsSurviveARedisRestart()
    {
        QVERIFY(startWorker("w1", {}, {"--service-wait-ms", "60000"}));
        const QUrl a = upload("1700000600", take), b = upload("1700000601", take);
        QVERIFY(a.isValid() && b.isValid());
        waitFor(a, [](const QJsonObject &s) { return s.value("worker") == "w1"; }, 30000, true);
        redis->kill();
        int httpStatus = 0;
        statusOf(a, &httpStatus);
        QCOMPARE(httpStatus, 503);
        // Takes are still accepted; their jobs wait in the service until Redis is back.
        const QUrl c = upload("1700000602", take);
        QVERIFY(c.isValid());
        QCOMPARE(statusOf(c).value("state").toString(), QStringLiteral("modeling"));
        QVERIFY(redis->start());
        for (const QUrl &code : {a, b, c})
            checkModel(code, waitForEnd(code));
        QVERIFY(service->output().contains(QStringLiteral("modeling %1: the queue cannot be reached").arg(c.path().mid(1))));
    }
};

QTEST_GUILESS_MAIN(TestModelingPool)
#include "tst_modeling_pool.moc"
