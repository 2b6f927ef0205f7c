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
#include <QUrl>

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

    HttpResponse handle(const HttpRequest &request);

private:
    HttpResponse upload(const HttpRequest &request);
    HttpResponse saveToAccount(const HttpRequest &request);
    HttpResponse chunk(const HttpRequest &request);
    HttpResponse codeImage(const QString &id, const QByteArray &query);
    HttpResponse codePage(const QString &id);
    HttpResponse codeFile(const QString &id);
    // The code's model as served: "model.usdz" or "model.glb".
    HttpResponse servedModelFile(const HttpRequest &request, const QString &id, const QString &file);
    HttpResponse modelViewerScript(const HttpRequest &request);
    // The served model files of a code: none while it has no model, or, with `error` set,
    // when its model cannot be read.
    std::optional<ServedModels::Files> servedModel(const QString &id, QString *error);
    // Where a code's size comes from, in a person's words.
    QString sizeSource(const QString &id, const CodeCustomisation &customisation) const;
    HttpResponse saveCustomisation(const QString &kind, const HttpRequest &request);
    CodePages::CustomisationPage customisationContent(const QString &id, const QString &kind);
    HttpResponse modelingStatus(const QString &id);
    HttpResponse workerRequest(const HttpRequest &request, const QString &path);
    bool isModelReturn(const HttpRequest &request) const;
    bool isWorker(const HttpRequest &request) const;
    HttpAdmission admit(const HttpRequest &head);
    HttpResponse customisationPage(const QString &kind, const QByteArray &query);
    HttpResponse customisationDownload(const QByteArray &query);
    std::optional<HttpResponse> fault(const QString &route, int chunkIndex, const HttpRequest &request);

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
};
