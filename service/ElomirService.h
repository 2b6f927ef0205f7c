#pragma once

#include "HttpServer.h"
#include "ModelingQueue.h"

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

// A fault to inject: for requests of `route` (optionally of one chunk index), on the
// listed occurrences (1-based; empty = every one), do `action`.
struct ServiceFault {
    enum class Action { drop, status, error, noSlot, delay };
    QString route;          // "upload", "save", "chunk", "image", "page", "custom", "*"
    int chunkIndex = -1;    // for "chunk=N"
    QSet<int> occurrences;  // empty: every occurrence
    Action action = Action::error;
    int value = 0;          // status code or delay in ms

    // "ROUTE[=INDEX]:N[,N...]|*:ACTION", ACTION = drop | status=CODE | error | noslot | delay=MS
    static std::optional<ServiceFault> parse(const QString &text, QString *error = nullptr);
};

struct ServiceOptions {
    QHostAddress bind = QHostAddress::LocalHost;
    quint16 port = 0;
    QString dataPath;
    QString baseUrl;        // empty: http://<bind>:<port>/
    QString appKey;
    QStringList userKeys;
    int slotCount = 4;
    qint64 maxBody = 512ll * 1024 * 1024;
    QList<ServiceFault> faults;
    ModelingSettings modeling;

    // Parses the command line (arguments without the program name). On failure returns
    // nothing and sets `error`.
    static std::optional<ServiceOptions> parse(const QStringList &arguments, QString *error);
    static QString usage();
};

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
    struct Code {
        QString name;       // the uploaded file's name
        QString filePath;   // stored file
        QString contentType;
    };
    struct Video {
        int totalChunks = 0;
        QString fileName;
        QString accountKey;
        QSet<int> received;
        QString codeId;     // set once reassembled
    };

    HttpResponse upload(const HttpRequest &request);
    HttpResponse saveToAccount(const HttpRequest &request);
    HttpResponse chunk(const HttpRequest &request);
    HttpResponse codeImage(const QString &id, const QByteArray &query);
    HttpResponse codePage(const QString &id);
    HttpResponse codeFile(const QString &id);
    HttpResponse modelingStatus(const QString &id);
    HttpResponse workerRequest(const HttpRequest &request, const QString &path);
    bool isModelReturn(const HttpRequest &request) const;
    HttpResponse customisationPage(const QString &kind, const QByteArray &query);
    HttpResponse customisationDownload(const QByteArray &query);
    std::optional<HttpResponse> fault(const QString &route, int chunkIndex, const HttpRequest &request);

    bool isKnownKey(const QString &key) const;
    QString newCodeId() const;
    QString codeImageAddress(const QString &id) const;
    QString storeCode(const QString &name, const QString &contentType, const QString &sourcePath, QString *error);
    void loadCodes();
    void logExchange(const HttpRequest &request, const HttpResponse &response);

    ServiceOptions options_;
    Scheduler &scheduler_;
    Console &console_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<ModelingJobs> modeling_; // none with "--modeling off"
    class RedisModelingQueue *pool_ = nullptr; // modeling_ when jobs go to a pool of workers
    QString basePath_;
    QString error_;
    QHash<QString, Code> codes_;
    QHash<QString, Video> videos_;
    QHash<QString, int> faultCounters_;
    QSet<size_t> droppedBodies_; // requests whose connection was dropped, by body hash
};
