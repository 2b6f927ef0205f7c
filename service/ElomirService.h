#pragma once

#include "ChunkedTakes.h"
#include "CodeCustomisation.h"
#include "CodePages.h"
#include "CodeStore.h"
#include "HttpServer.h"
#include "ModelingQueue.h"
#include "ServedModels.h"
#include "ServiceOptions.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class Console;
class Scheduler;

// The Elomir web service protocol, for development, tests and the demo: model upload,
// code images and pages, customisation pages, save to account and chunked video upload.
class ElomirService : public QObject {
    Q_OBJECT
public:
    ElomirService(ServiceOptions options, Scheduler &scheduler, Console &console, QObject *parent = nullptr);
    ~ElomirService() override;

    // Binds and loads the data folder; prints nothing. False with `errorString` on failure.
    bool start();
    QString errorString() const { return error_; }
    QUrl baseUrl() const;
    quint16 port() const;

    using Respond = HttpServer::Respond;
    void handle(const HttpRequest &request, const Respond &respond);

private:
    HttpResponse upload(const HttpRequest &request);
    HttpResponse saveToAccount(const HttpRequest &request);
    void chunk(const HttpRequest &request, const Respond &respond);
    // Every waiting answer of a take once it is put together (or could not be).
    void takeAssembled(const QString &accountKey, const QString &videoId, const QString &path, const QString &error);
    HttpResponse codeImage(const QString &id, const QByteArray &query);
    void codePage(const QString &id, const Respond &respond);
    void codeFile(const QString &id, const Respond &respond);
    // The code's model as served: "model.usdz" or "model.glb".
    void servedModelFile(const HttpRequest &request, const QString &id, const QString &file, const Respond &respond);
    HttpResponse modelViewerScript(const HttpRequest &request);
    // The modeling state of a code: at once for a code that is not a take (nothing models
    // it), else as the jobs give it, without holding up other requests.
    void lookUpModeling(const QString &id, std::function<void(const ModelingLookup &)> then);
    // The served model files of a code: none while it has no model, or, with `error` set,
    // when its model cannot be read.
    std::optional<ServedModels::Files> servedModel(const QString &id, const std::optional<ModelingStatus> &modeling,
                                                   QString *error);
    // Where a code's size comes from, in a person's words.
    QString sizeSource(const QString &id, const CodeCustomisation &customisation) const;
    void saveCustomisation(const QString &kind, const HttpRequest &request, const Respond &respond);
    HttpResponse saveCustomisation(const QString &kind, const QString &id, const QHash<QString, QString> &fields,
                                   const std::optional<ModelingStatus> &modeling);
    CodePages::CustomisationPage customisationContent(const QString &id, const QString &kind,
                                                      const std::optional<ModelingStatus> &modeling);
    void modelingStatus(const QString &id, const Respond &respond);
    void workerRequest(const HttpRequest &request, const QString &path, const Respond &respond);
    bool isModelReturn(const HttpRequest &request) const;
    bool isWorker(const HttpRequest &request) const;
    void admit(const HttpRequest &head, const std::function<void(HttpAdmission)> &decide);
    void customisationPage(const QString &kind, const QByteArray &query, const Respond &respond);
    HttpResponse customisationDownload(const QByteArray &query);
    std::optional<HttpResponse> fault(const QString &route, int chunkIndex, const HttpRequest &request);
    // Answers through `respond` unless a fault is injected for `route`; an injected delay
    // holds the real answer back.
    void withFaults(const QString &route, const HttpRequest &request, const Respond &respond,
                    const std::function<void(const Respond &)> &answer);

    bool isKnownKey(const QString &key) const;
    bool isUserKey(const QString &key) const;
    QString codeImageAddress(const QString &id) const;
    void logExchange(const HttpRequest &request, const HttpResponse &response);

    ServiceOptions options_;
    Scheduler &scheduler_;
    Console &console_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<ModelingJobs> modeling_; // none with "--modeling off"
    class RedisModelingQueue *pool_ = nullptr; // modeling_ when jobs go to a pool of workers
    QString basePath_;
    QString modelViewerAddress_; // relative to basePath_; names the module's version
    QString error_;
    CodeStore codes_;
    ChunkedTakes takes_;
    QHash<QString, int> faultCounters_;
    QSet<size_t> droppedBodies_; // requests whose connection was dropped, by body hash
    QHash<QString, QList<Respond>> assemblies_; // takes being put together, by path: who waits
    QThreadPool fileWork_; // last: it goes first, waiting for its work
};
