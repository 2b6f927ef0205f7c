#include "ElomirService.h"

#include "Console.h"
#include "Multipart.h"
#include "QrCode.h"
#include "RedisModelingQueue.h"
#include "Scheduler.h"
#include "Usdz.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrlQuery>

namespace {
const QString codeImageSuffix = QStringLiteral("/ar?default=1&size=1000");
const QRegularExpression codeIdPattern(QStringLiteral("^[a-z0-9]{10}$"));
const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));

HttpResponse refusal(int status, const QString &message)
{
    return HttpResponse::text(status, message.toUtf8());
}

HttpResponse html(const QString &title, const QString &bodyHtml, const QString &headHtml = {})
{
    HttpResponse r;
    r.contentType = "text/html; charset=utf-8";
    r.body = QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">%3<title>%1</title></head>\n"
                            "<body>\n<h1>%1</h1>\n%2\n</body></html>\n")
                 .arg(title.toHtmlEscaped(), bodyHtml, headHtml)
                 .toUtf8();
    return r;
}

// A file name safe inside a header and on disk.
QString safeFileName(const QString &name)
{
    QString result;
    for (const QChar c : name)
        result += (c.isLetterOrNumber() && c.unicode() < 128) || c == '.' || c == '-' || c == '_' ? c : QChar('_');
    while (result.startsWith('.'))
        result.remove(0, 1);
    return result.isEmpty() ? QStringLiteral("file") : result;
}

// The model built from a take is named after the take.
QString modelFileName(const QString &takeName)
{
    return QFileInfo(takeName).completeBaseName() + QStringLiteral(".usdz");
}

QString safeSuffix(const QString &name)
{
    static const QRegularExpression alnum(QStringLiteral("^[A-Za-z0-9]{1,8}$"));
    const QString suffix = QFileInfo(name).suffix();
    return alnum.match(suffix).hasMatch() ? QLatin1Char('.') + suffix.toLower() : QString();
}

// application/x-www-form-urlencoded fields ('+' is a space).
QHash<QString, QString> formFields(const QByteArray &body)
{
    QHash<QString, QString> fields;
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        QByteArray name = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        name.replace('+', ' ');
        value.replace('+', ' ');
        fields.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return fields;
}

bool writeFile(const QString &path, QByteArrayView data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(data.data(), data.size()) != data.size())
        return false;
    return file.commit();
}
} // namespace

std::optional<ServiceFault> ServiceFault::parse(const QString &text, QString *error)
{
    static const QRegularExpression form(
        QStringLiteral("^(upload|save|chunk|image|page|custom|\\*)(?:=([0-9]+))?:(\\*|[0-9]+(?:,[0-9]+)*):"
                       "(drop|error|noslot|status=([0-9]{3})|delay=([0-9]+))$"));
    const auto match = form.match(text);
    if (!match.hasMatch()) {
        if (error)
            *error = QStringLiteral("invalid fault \"%1\"").arg(text);
        return std::nullopt;
    }
    ServiceFault fault;
    fault.route = match.captured(1);
    if (match.capturedStart(2) >= 0) {
        if (fault.route != QLatin1String("chunk")) {
            if (error)
                *error = QStringLiteral("only chunk faults take an index: \"%1\"").arg(text);
            return std::nullopt;
        }
        fault.chunkIndex = match.captured(2).toInt();
    }
    if (match.captured(3) != QLatin1String("*"))
        for (const QString &n : match.captured(3).split(','))
            fault.occurrences.insert(n.toInt());
    const QString action = match.captured(4);
    if (action == QLatin1String("drop"))
        fault.action = Action::drop;
    else if (action == QLatin1String("error"))
        fault.action = Action::error;
    else if (action == QLatin1String("noslot"))
        fault.action = Action::noSlot;
    else if (action.startsWith(QLatin1String("status="))) {
        fault.action = Action::status;
        fault.value = match.captured(5).toInt();
    } else {
        fault.action = Action::delay;
        fault.value = match.captured(6).toInt();
    }
    return fault;
}

QString ServiceOptions::usage()
{
    return QStringLiteral(
        "usage: elomir-devservice --data DIR [options]\n"
        "  --port N           port to listen on (0 = any free port; default 0)\n"
        "  --bind ADDRESS     address to bind (default 127.0.0.1)\n"
        "  --data DIR         data folder (models, codes, videos)\n"
        "  --base-url URL     public base address used in replies (default http://<bind>:<port>/)\n"
        "  --app-key KEY      the application's own key\n"
        "  --user-key KEY     a user's key (repeatable)\n"
        "  --slots N          videos that may be in progress at once (default 4)\n"
        "  --max-body BYTES   largest accepted request body (default 536870912)\n"
        "  --fault SPEC       inject a fault (repeatable): ROUTE[=CHUNK]:N[,N...]|*:ACTION\n"
        "                     ROUTE = upload|save|chunk|image|page|custom|*,\n"
        "                     ACTION = drop|error|noslot|status=CODE|delay=MS\n"
        "  --drop-chunk I[:N] drop the connection for the first N sends of chunk I (default 1)\n"
        "  --delay MS         delay every reply\n"
        "  --modeling on|off  model every complete video take into a USDZ (default on)\n"
        "  --modeling-frames N  frames picked from a take for modeling (default 80)\n"
        "  --object-height-cm N  the filmed object's height, for the model's scale\n"
        "                     (default: the engine's assumed height)\n"
        "  --modeling-jobs N  takes modelled at once (default 1)\n"
        "  --modeling-queue local|redis://HOST:PORT  where jobs run: worker processes here\n"
        "                     (default) or a pool of elomir-modeling-worker --queue on any machine\n"
        "  --worker-token-file FILE  the token pool workers show (needed with a Redis queue)\n");
}

std::optional<ServiceOptions> ServiceOptions::parse(const QStringList &arguments, QString *error)
{
    ServiceOptions options;
    auto fail = [error](const QString &message) {
        *error = message;
        return std::nullopt;
    };
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &name = arguments[i];
        if (i + 1 >= arguments.size())
            return fail(QStringLiteral("option %1 needs a value").arg(name));
        const QString value = arguments[++i];
        bool ok = true;
        if (name == QLatin1String("--port")) {
            const uint port = value.toUInt(&ok);
            if (!ok || port > 65535)
                return fail(QStringLiteral("invalid port \"%1\"").arg(value));
            options.port = quint16(port);
        } else if (name == QLatin1String("--bind")) {
            if (!options.bind.setAddress(value))
                return fail(QStringLiteral("invalid bind address \"%1\"").arg(value));
        } else if (name == QLatin1String("--data")) {
            options.dataPath = value;
        } else if (name == QLatin1String("--base-url")) {
            const QUrl url(value, QUrl::StrictMode);
            if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
                || !value.endsWith('/'))
                return fail(QStringLiteral("the base URL must be an http(s) address ending in \"/\""));
            options.baseUrl = value;
        } else if (name == QLatin1String("--app-key")) {
            options.appKey = value;
        } else if (name == QLatin1String("--user-key")) {
            options.userKeys << value;
        } else if (name == QLatin1String("--slots")) {
            options.slotCount = value.toInt(&ok);
            if (!ok || options.slotCount < 0)
                return fail(QStringLiteral("invalid slot count \"%1\"").arg(value));
        } else if (name == QLatin1String("--max-body")) {
            options.maxBody = value.toLongLong(&ok);
            if (!ok || options.maxBody < 0)
                return fail(QStringLiteral("invalid body limit \"%1\"").arg(value));
        } else if (name == QLatin1String("--fault")) {
            QString faultError;
            const auto fault = ServiceFault::parse(value, &faultError);
            if (!fault)
                return fail(faultError);
            options.faults << *fault;
        } else if (name == QLatin1String("--drop-chunk")) {
            const QStringList parts = value.split(':');
            const int index = parts.value(0).toInt(&ok);
            const int count = parts.size() > 1 ? parts[1].toInt() : 1;
            if (!ok || index < 0 || count < 1 || parts.size() > 2)
                return fail(QStringLiteral("invalid --drop-chunk \"%1\"").arg(value));
            ServiceFault fault;
            fault.route = QStringLiteral("chunk");
            fault.chunkIndex = index;
            fault.action = ServiceFault::Action::drop;
            for (int n = 1; n <= count; ++n)
                fault.occurrences.insert(n);
            options.faults << fault;
        } else if (name == QLatin1String("--modeling")) {
            if (value != QLatin1String("on") && value != QLatin1String("off"))
                return fail(QStringLiteral("--modeling takes on or off, not \"%1\"").arg(value));
            options.modeling.enabled = value == QLatin1String("on");
        } else if (name == QLatin1String("--modeling-frames")) {
            options.modeling.frames = value.toInt(&ok);
            if (!ok || options.modeling.frames < 3 || options.modeling.frames > 1000)
                return fail(QStringLiteral("invalid frame count \"%1\" (3 to 1000)").arg(value));
        } else if (name == QLatin1String("--object-height-cm")) {
            const double height = value.toDouble(&ok);
            if (!ok || !(height > 0) || height > 10000)
                return fail(QStringLiteral("invalid object height \"%1\"").arg(value));
            options.modeling.objectHeightCm = height;
        } else if (name == QLatin1String("--modeling-jobs")) {
            options.modeling.concurrentJobs = value.toInt(&ok);
            if (!ok || options.modeling.concurrentJobs < 1 || options.modeling.concurrentJobs > 16)
                return fail(QStringLiteral("invalid job count \"%1\" (1 to 16)").arg(value));
        } else if (name == QLatin1String("--modeling-queue")) {
            options.modeling.queue.reset();
            if (value != QLatin1String("local")) {
                QString queueError;
                options.modeling.queue = RedisAddress::parse(value, &queueError);
                if (!options.modeling.queue)
                    return fail(queueError);
            }
        } else if (name == QLatin1String("--worker-token-file")) {
            QFile file(value);
            if (!file.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("cannot read the worker token file %1").arg(value));
            options.modeling.workerToken = file.readAll().trimmed();
            if (options.modeling.workerToken.size() < 16)
                return fail(QStringLiteral("the worker token in %1 is shorter than 16 characters").arg(value));
        } else if (name == QLatin1String("--delay")) {
            ServiceFault fault;
            fault.route = QStringLiteral("*");
            fault.action = ServiceFault::Action::delay;
            fault.value = value.toInt(&ok);
            if (!ok || fault.value < 0)
                return fail(QStringLiteral("invalid delay \"%1\"").arg(value));
            options.faults << fault;
        } else {
            return fail(QStringLiteral("unknown option %1").arg(name));
        }
    }
    if (options.dataPath.isEmpty())
        return fail(QStringLiteral("--data DIR is required"));
    if (options.modeling.queue && options.modeling.workerToken.isEmpty())
        return fail(QStringLiteral("a Redis modeling queue needs --worker-token-file"));
    return options;
}

ElomirService::ElomirService(ServiceOptions options, Scheduler &scheduler, Console &console, QObject *parent)
    : QObject(parent), options_(std::move(options)), scheduler_(scheduler), console_(console)
{
}

ElomirService::~ElomirService() = default;

bool ElomirService::start()
{
    QDir data(options_.dataPath);
    if (!data.mkpath(QStringLiteral("codes")) || !data.mkpath(QStringLiteral("videos"))) {
        error_ = QStringLiteral("cannot create the data folder %1").arg(options_.dataPath);
        return false;
    }
    server_ = std::make_unique<HttpServer>(
        scheduler_, [this](const HttpRequest &r) { return handle(r); },
        [this](const HttpRequest &r, const HttpResponse &a) { logExchange(r, a); }, options_.maxBody, this);
    if (!server_->listen(options_.bind, options_.port)) {
        error_ = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(options_.bind.toString())
                     .arg(options_.port)
                     .arg(server_->errorString());
        return false;
    }
    basePath_ = baseUrl().path();
    if (!basePath_.endsWith('/'))
        basePath_ += '/';
    loadCodes();
    if (options_.modeling.enabled && options_.modeling.queue) {
        auto pool = std::make_unique<RedisModelingQueue>(data.filePath(QStringLiteral("codes")), options_.modeling,
                                                         scheduler_, console_);
        pool_ = pool.get();
        modeling_ = std::move(pool);
        // Models from the workers are written to disk as they arrive, not held in memory.
        server_->spoolBodies([this](const HttpRequest &r) { return isModelReturn(r); }, data.filePath(QStringLiteral("codes")));
    } else if (options_.modeling.enabled) {
        modeling_ = std::make_unique<ModelingQueue>(data.filePath(QStringLiteral("codes")), options_.modeling, scheduler_,
                                                    console_);
    }
    if (modeling_)
        modeling_->resume();
    return true;
}

QUrl ElomirService::baseUrl() const
{
    if (!options_.baseUrl.isEmpty())
        return QUrl(options_.baseUrl);
    QString host = options_.bind.toString();
    if (options_.bind.protocol() == QAbstractSocket::IPv6Protocol)
        host = '[' + host + ']';
    return QUrl(QStringLiteral("http://%1:%2/").arg(host).arg(port()));
}

quint16 ElomirService::port() const
{
    return server_ ? server_->port() : 0;
}

QString ElomirService::codeImageAddress(const QString &id) const
{
    return baseUrl().toString() + id + codeImageSuffix;
}

bool ElomirService::isKnownKey(const QString &key) const
{
    return !key.isEmpty() && (key == options_.appKey || options_.userKeys.contains(key));
}

QString ElomirService::newCodeId() const
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (;;) {
        QString id;
        for (int i = 0; i < 10; ++i)
            id += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(36)]);
        if (!codes_.contains(id))
            return id;
    }
}

void ElomirService::loadCodes()
{
    const QDir folder(QDir(options_.dataPath).filePath(QStringLiteral("codes")));
    for (const QString &id : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile meta(folder.filePath(id + QStringLiteral("/meta.json")));
        if (!codeIdPattern.match(id).hasMatch() || !meta.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject object = QJsonDocument::fromJson(meta.readAll()).object();
        codes_.insert(id, Code{object.value(QStringLiteral("name")).toString(),
                               folder.filePath(id + '/' + object.value(QStringLiteral("file")).toString()),
                               object.value(QStringLiteral("contentType")).toString()});
    }
}

// Makes a code for a stored file: moves `sourcePath` into the code's folder.
QString ElomirService::storeCode(const QString &name, const QString &contentType, const QString &sourcePath,
                                 QString *error)
{
    const QString id = newCodeId();
    QDir folder(QDir(options_.dataPath).filePath(QStringLiteral("codes/") + id));
    const QString fileName = QStringLiteral("model") + safeSuffix(name);
    const QJsonObject meta{{QStringLiteral("name"), name},
                           {QStringLiteral("file"), fileName},
                           {QStringLiteral("contentType"), contentType}};
    if (!folder.mkpath(QStringLiteral(".")) || !QFile::rename(sourcePath, folder.filePath(fileName))
        || !writeFile(folder.filePath(QStringLiteral("meta.json")), QJsonDocument(meta).toJson())) {
        *error = QStringLiteral("cannot store the file");
        return {};
    }
    codes_.insert(id, Code{name, folder.filePath(fileName), contentType});
    return id;
}

std::optional<HttpResponse> ElomirService::fault(const QString &route, int chunkIndex, const HttpRequest &request)
{
    const int nth = ++faultCounters_[route];
    const int nthOfChunk = chunkIndex >= 0 ? ++faultCounters_[route + '=' + QString::number(chunkIndex)] : 0;
    const int nthOfAll = ++faultCounters_[QStringLiteral("*")];
    std::optional<HttpResponse> result;
    int delay = 0;
    for (const ServiceFault &f : options_.faults) {
        int count = 0;
        if (f.route == QLatin1String("*"))
            count = nthOfAll;
        else if (f.route == route && f.chunkIndex < 0)
            count = nth;
        else if (f.route == route && f.chunkIndex == chunkIndex)
            count = nthOfChunk;
        else
            continue;
        if (!f.occurrences.isEmpty() && !f.occurrences.contains(count))
            continue;
        switch (f.action) {
        case ServiceFault::Action::delay:
            delay = qMax(delay, f.value);
            break;
        case ServiceFault::Action::drop:
            if (!result) {
                result = HttpResponse();
                result->drop = true;
            }
            break;
        case ServiceFault::Action::status:
            if (!result)
                result = HttpResponse::text(f.value, "Server error (injected)");
            break;
        case ServiceFault::Action::error:
            if (!result)
                result = HttpResponse::text(200, "Error: injected fault");
            break;
        case ServiceFault::Action::noSlot:
            if (!result)
                result = HttpResponse::text(200, "No slot available");
            break;
        }
    }
    if (result && result->drop)
        droppedBodies_.insert(qHash(request.body));
    if (delay > 0 && !result)
        result = HttpResponse::text(0, {}); // status 0: go on, but delay the real reply
    if (result)
        result->delayMs = delay;
    return result;
}

HttpResponse ElomirService::handle(const HttpRequest &request)
{
    // An HTTP client sends a request again by itself when its connection closes before
    // the reply starts (Qt does, up to three times). Those repeats belong to the same
    // dropped send: they are dropped too and not counted as new sends.
    if (!request.body.isEmpty() && droppedBodies_.contains(qHash(request.body))) {
        HttpResponse dropped;
        dropped.drop = true;
        return dropped;
    }
    QString path = QString::fromUtf8(request.path);
    if (!path.startsWith(basePath_))
        return refusal(404, QStringLiteral("Error: not found"));
    path = path.mid(basePath_.size());
    const bool isPost = request.method == "POST";
    const bool isGet = request.method == "GET" || request.method == "HEAD";

    auto withFaults = [this, &request](const QString &route, auto &&answer) {
        std::optional<HttpResponse> injected = fault(route, -1, request);
        if (injected && injected->status != 0)
            return *injected;
        HttpResponse response = answer();
        if (injected)
            response.delayMs = injected->delayMs;
        return response;
    };

    if (path == QLatin1String("apis/objectcapture_catch.php") && isPost)
        return withFaults(QStringLiteral("upload"), [&] { return upload(request); });
    if (path == QLatin1String("apis/objectcapture_savetoaccount.php") && isPost)
        return withFaults(QStringLiteral("save"), [&] { return saveToAccount(request); });
    if (path == QLatin1String("up/uploadobjectcaptureapp.php") && isPost)
        return chunk(request); // faults after parsing, by chunk index
    if (pool_ && path.startsWith(QLatin1String("modeling/")))
        return workerRequest(request, path);
    if (!isGet)
        return refusal(405, QStringLiteral("Error: method not allowed"));
    if (path == QLatin1String("apis/scale3dmodel.php"))
        return withFaults(QStringLiteral("page"), [&] { return customisationPage(QStringLiteral("scale"), request.query); });
    if (path == QLatin1String("apis/bannercustomization.php"))
        return withFaults(QStringLiteral("page"), [&] { return customisationPage(QStringLiteral("banner"), request.query); });
    if (path == QLatin1String("qrcustom/"))
        return withFaults(QStringLiteral("page"), [&] { return customisationPage(QStringLiteral("design"), request.query); });
    if (path == QLatin1String("apis/customisation_download.php"))
        return withFaults(QStringLiteral("custom"), [&] { return customisationDownload(request.query); });
    const QStringList segments = path.split('/');
    if (codeIdPattern.match(segments.value(0)).hasMatch()) {
        const QString id = segments[0];
        if (segments.size() == 1)
            return withFaults(QStringLiteral("page"), [&] { return codePage(id); });
        if (segments.size() == 2 && segments[1] == QLatin1String("ar"))
            return withFaults(QStringLiteral("image"), [&] { return codeImage(id, request.query); });
        if (segments.size() == 2 && segments[1] == QLatin1String("model"))
            return withFaults(QStringLiteral("page"), [&] { return codeFile(id); });
        if (segments.size() == 2 && segments[1] == QLatin1String("status"))
            return withFaults(QStringLiteral("page"), [&] { return modelingStatus(id); });
    }
    return refusal(404, QStringLiteral("Error: not found"));
}

HttpResponse ElomirService::upload(const HttpRequest &request)
{
    QList<MultipartPart> parts;
    QString error;
    if (!parseMultipart(request.body, multipartBoundary(request.header("content-type")), parts, error))
        return refusal(400, QStringLiteral("Error: malformed upload: ") + error);
    if (parts.size() != 2 || parts[0].name != "apiKey" || parts[1].name != "file")
        return refusal(400, QStringLiteral("Error: malformed upload: expected the fields \"apiKey\" and \"file\", in that order"));
    if (parts[0].hasFilename || !parts[0].contentType.isEmpty())
        return refusal(400, QStringLiteral("Error: malformed upload: \"apiKey\" must be a plain field"));
    if (!parts[1].hasFilename || parts[1].filename.isEmpty() || parts[1].contentType.isEmpty())
        return refusal(400, QStringLiteral("Error: malformed upload: \"file\" needs a file name and a content type"));
    if (!isKnownKey(QString::fromUtf8(parts[0].data.toByteArray())))
        return refusal(403, QStringLiteral("Error: unknown API key"));
    // A broken model would pass on to every phone that scans the code: refuse it here.
    if (!Usdz::readBytes(parts[1].data.toByteArray(), &error))
        return refusal(400, QStringLiteral("Error: the model is not a valid USDZ package: ") + error);
    const QString name = QString::fromUtf8(parts[1].filename);
    const QString incoming = QDir(options_.dataPath).filePath(QStringLiteral("codes/incoming-%1").arg(QRandomGenerator::global()->generate64()));
    if (!writeFile(incoming, parts[1].data))
        return refusal(500, QStringLiteral("Error: cannot store the model"));
    const QString id = storeCode(name, QString::fromUtf8(parts[1].contentType), incoming, &error);
    if (id.isEmpty()) {
        QFile::remove(incoming);
        return refusal(500, QStringLiteral("Error: ") + error);
    }
    return HttpResponse::text(200, codeImageAddress(id).toUtf8());
}

HttpResponse ElomirService::saveToAccount(const HttpRequest &request)
{
    const QHash<QString, QString> fields = formFields(request.body);
    const QString key = fields.value(QStringLiteral("key"));
    const QString code = fields.value(QStringLiteral("code"));
    if (!options_.userKeys.contains(key) || key.isEmpty())
        return HttpResponse::text(200, "Refused: unknown API key");
    if (!codes_.contains(code))
        return HttpResponse::text(200, "Refused: unknown code");
    return HttpResponse::text(200, "OK");
}

HttpResponse ElomirService::chunk(const HttpRequest &request)
{
    QList<MultipartPart> parts;
    QString error;
    if (!parseMultipart(request.body, multipartBoundary(request.header("content-type")), parts, error)) {
        if (auto injected = fault(QStringLiteral("chunk"), -1, request); injected && injected->status != 0)
            return *injected;
        return refusal(400, QStringLiteral("Error: malformed chunk: ") + error);
    }
    static const QStringList required{QStringLiteral("chunk"),    QStringLiteral("videoId"),
                                      QStringLiteral("videoid"),  QStringLiteral("chunkIndex"),
                                      QStringLiteral("totalChunks"), QStringLiteral("fileName"),
                                      QStringLiteral("accountId")};
    QHash<QString, const MultipartPart *> byName;
    for (const MultipartPart &part : parts) {
        const QString name = QString::fromUtf8(part.name);
        if (!required.contains(name) || byName.contains(name))
            return refusal(400, QStringLiteral("Error: malformed chunk: unexpected or repeated field \"%1\"").arg(name));
        byName.insert(name, &part);
    }
    if (byName.size() != required.size())
        return refusal(400, QStringLiteral("Error: malformed chunk: missing fields"));
    const MultipartPart &data = *byName.value(QStringLiteral("chunk"));
    if (!data.hasFilename || data.contentType.isEmpty())
        return refusal(400, QStringLiteral("Error: malformed chunk: \"chunk\" needs a file name and a content type"));
    auto text = [&](const char *name) { return QString::fromUtf8(byName.value(QLatin1String(name))->data.toByteArray()); };
    for (const char *name : {"videoId", "videoid", "fileName", "accountId", "chunkIndex", "totalChunks"})
        if (byName.value(QLatin1String(name))->hasFilename)
            return refusal(400, QStringLiteral("Error: malformed chunk: \"%1\" must be a plain field").arg(QLatin1String(name)));
    const QString videoId = text("videoId");
    if (!digits.match(videoId).hasMatch() || text("videoid") != videoId)
        return refusal(400, QStringLiteral("Error: malformed chunk: invalid video identifier"));
    if (!digits.match(text("chunkIndex")).hasMatch() || !digits.match(text("totalChunks")).hasMatch())
        return refusal(400, QStringLiteral("Error: malformed chunk: invalid chunk numbers"));
    const qint64 index = text("chunkIndex").toLongLong();
    const qint64 total = text("totalChunks").toLongLong();
    if (total < 1 || total > 100000 || index >= total)
        return refusal(400, QStringLiteral("Error: malformed chunk: chunk %1 of %2").arg(index).arg(total));

    std::optional<HttpResponse> injected = fault(QStringLiteral("chunk"), int(index), request);
    if (injected && injected->status != 0)
        return *injected;
    auto answer = [&](HttpResponse response) {
        if (injected)
            response.delayMs = injected->delayMs;
        return response;
    };

    const QString account = text("accountId");
    if (!isKnownKey(account))
        return answer(refusal(403, QStringLiteral("Error: unknown account key")));
    const QString fileName = QString::fromUtf8(QByteArray::fromPercentEncoding(text("fileName").toUtf8()));

    auto it = videos_.find(videoId);
    if (it == videos_.end()) {
        int inProgress = 0;
        for (const Video &v : std::as_const(videos_))
            inProgress += v.codeId.isEmpty() ? 1 : 0;
        if (inProgress >= options_.slotCount)
            return answer(HttpResponse::text(200, "No slot available"));
        it = videos_.insert(videoId, Video{int(total), fileName, account, {}, {}});
        // Chunks stored before a restart of the service still count: the app does not send
        // what was acknowledged.
        const QDir stored(QDir(options_.dataPath).filePath(QStringLiteral("videos/") + videoId));
        for (int i = 0; i < int(total); ++i)
            if (QFileInfo(stored.filePath(QStringLiteral("chunk-%1").arg(i))).isFile())
                it->received.insert(i);
    } else if (it->totalChunks != total || it->accountKey != account) {
        return answer(refusal(409, QStringLiteral("Error: chunk does not belong to video %1").arg(videoId)));
    }
    Video &video = *it;
    if (!video.codeId.isEmpty()) // a repeat after the video was complete
        return answer(HttpResponse::text(200, codeImageAddress(video.codeId).toUtf8()));

    const QDir folder(QDir(options_.dataPath).filePath(QStringLiteral("videos/") + videoId));
    if (!folder.mkpath(QStringLiteral(".")) || !writeFile(folder.filePath(QStringLiteral("chunk-%1").arg(index)), data.data))
        return answer(refusal(500, QStringLiteral("Error: cannot store the chunk")));
    video.received.insert(int(index));
    if (video.received.size() < video.totalChunks)
        return answer(HttpResponse::text(200, QStringLiteral("Chunk %1 of %2 received").arg(index).arg(total).toUtf8()));

    // Every chunk is in: put the video together in order.
    const QString assembled = folder.filePath(QStringLiteral("video"));
    {
        QFile out(assembled);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return answer(refusal(500, QStringLiteral("Error: cannot assemble the video")));
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < video.totalChunks; ++i) {
            QFile in(folder.filePath(QStringLiteral("chunk-%1").arg(i)));
            if (!in.open(QIODevice::ReadOnly))
                return answer(refusal(500, QStringLiteral("Error: chunk %1 is missing").arg(i)));
            for (qint64 n; (n = in.read(block.data(), block.size())) > 0;)
                if (out.write(block.constData(), n) != n)
                    return answer(refusal(500, QStringLiteral("Error: cannot assemble the video")));
        }
    }
    const QString id = storeCode(video.fileName, QStringLiteral("video/quicktime"), assembled, &error);
    if (id.isEmpty())
        return answer(refusal(500, QStringLiteral("Error: ") + error));
    for (int i = 0; i < video.totalChunks; ++i)
        QFile::remove(folder.filePath(QStringLiteral("chunk-%1").arg(i)));
    video.codeId = id;
    if (modeling_ && !modeling_->add(id, QFileInfo(codes_.value(id).filePath).fileName()))
        return answer(refusal(500, QStringLiteral("Error: cannot start modeling the video")));
    return answer(HttpResponse::text(200, codeImageAddress(id).toUtf8()));
}

bool ElomirService::isModelReturn(const HttpRequest &request) const
{
    const QString path = QString::fromUtf8(request.path);
    return request.method == "PUT" && path.startsWith(basePath_ + QStringLiteral("modeling/")) && path.endsWith(QLatin1String("/model"));
}

// Pool workers: GET modeling/<code>/take fetches the take, PUT modeling/<code>/model
// returns the model. Both need the worker token, never the app's key.
HttpResponse ElomirService::workerRequest(const HttpRequest &request, const QString &path)
{
    const QByteArray expected = "Bearer " + options_.modeling.workerToken;
    const QByteArray given = request.header("authorization");
    // Compared in constant time: the token must not leak through the answer's timing.
    bool same = given.size() == expected.size();
    for (qsizetype i = 0; i < expected.size(); ++i)
        same &= i < given.size() && given[i] == expected[i];
    if (!same)
        return refusal(403, QStringLiteral("Error: unknown worker token"));
    const QStringList segments = path.split('/');
    if (segments.size() != 3 || !codeIdPattern.match(segments[1]).hasMatch() || !codes_.contains(segments[1]))
        return refusal(404, QStringLiteral("Error: unknown code"));
    const QString id = segments[1];
    bool unavailable = false;
    const auto status = pool_->status(id, &unavailable);
    if (unavailable)
        return refusal(503, QStringLiteral("Error: the modeling queue cannot be reached"));
    if (!status)
        return refusal(404, QStringLiteral("Error: this code is not being modelled"));
    if (segments[2] == QLatin1String("take") && request.method == "GET") {
        HttpResponse r;
        r.contentType = "video/quicktime";
        r.bodyFile = codes_.value(id).filePath;
        return r;
    }
    if (segments[2] != QLatin1String("model") || request.method != "PUT")
        return refusal(405, QStringLiteral("Error: method not allowed"));
    const QUrlQuery query(QString::fromUtf8(request.query));
    const QJsonObject figures{{QStringLiteral("frames"), query.queryItemValue(QStringLiteral("frames")).toInt()},
                              {QStringLiteral("peakMemoryBytes"), query.queryItemValue(QStringLiteral("peakMemoryBytes")).toLongLong()},
                              {QStringLiteral("worker"), query.queryItemValue(QStringLiteral("worker"), QUrl::FullyDecoded).left(100)}};
    QString error;
    switch (pool_->storeModel(id, request.bodyFile, figures, &error)) {
    case RedisModelingQueue::Stored::stored: return HttpResponse::text(200, "Stored");
    case RedisModelingQueue::Stored::alreadyStored: return HttpResponse::text(200, "Already stored");
    case RedisModelingQueue::Stored::notModelled: return refusal(409, QStringLiteral("Error: this code's job has ended"));
    case RedisModelingQueue::Stored::invalid: return refusal(400, QStringLiteral("Error: the model is not valid: ") + error);
    case RedisModelingQueue::Stored::unavailable: return refusal(503, QStringLiteral("Error: ") + error);
    }
    return refusal(500, QStringLiteral("Error: unknown result"));
}

HttpResponse ElomirService::codeImage(const QString &id, const QByteArray &query)
{
    if (!codes_.contains(id))
        return refusal(404, QStringLiteral("Error: unknown code"));
    const QUrlQuery q(QString::fromUtf8(query));
    int size = q.hasQueryItem(QStringLiteral("size")) ? q.queryItemValue(QStringLiteral("size")).toInt() : 1000;
    size = qBound(100, size, 2000);
    HttpResponse r;
    r.contentType = "image/png";
    r.body = qrCodePng(baseUrl().toString() + id, size);
    if (r.body.isEmpty())
        return refusal(500, QStringLiteral("Error: cannot draw the code"));
    return r;
}

HttpResponse ElomirService::codePage(const QString &id)
{
    const auto it = codes_.constFind(id);
    if (it == codes_.constEnd())
        return refusal(404, QStringLiteral("Error: unknown code"));
    const QString image = QStringLiteral("<img src=\"%2%1/ar?default=1&amp;size=1000\" alt=\"code\">").arg(id, basePath_);
    bool unavailable = false;
    const auto modeling = modeling_ ? modeling_->status(id, &unavailable) : std::nullopt;
    if (unavailable)
        return refusal(503, QStringLiteral("Error: the modeling queue cannot be reached"));
    if (!modeling)
        return html(it->name, QStringLiteral("<p>Elomir %1</p>\n<p><a href=\"%2%1/model\">%3</a></p>\n%4")
                                  .arg(id, basePath_, it->name.toHtmlEscaped(), image));
    switch (modeling->state) {
    case ModelingStatus::State::modeling:
        // The page follows the job by itself.
        return html(it->name,
                    QStringLiteral("<p>Elomir %1</p>\n<p id=\"modeling\">The 3D model is being built from the video: %2, %3 %</p>\n%4")
                        .arg(id, ModelingStatus::stageText(modeling->stage).toHtmlEscaped())
                        .arg(int(modeling->fraction * 100))
                        .arg(image),
                    QStringLiteral("<meta http-equiv=\"refresh\" content=\"5\">"));
    case ModelingStatus::State::ready:
        return html(it->name, QStringLiteral("<p>Elomir %1</p>\n<p><a id=\"model\" href=\"%2%1/model\">%3</a></p>\n%4")
                                  .arg(id, basePath_, modelFileName(it->name).toHtmlEscaped(), image));
    case ModelingStatus::State::failed:
        return html(it->name, QStringLiteral("<p>Elomir %1</p>\n<p id=\"modeling\">The 3D model could not be built from the video: %2</p>\n%3")
                                  .arg(id, modeling->error.toHtmlEscaped(), image));
    }
    return refusal(500, QStringLiteral("Error: unknown modeling state"));
}

HttpResponse ElomirService::modelingStatus(const QString &id)
{
    if (!codes_.contains(id))
        return refusal(404, QStringLiteral("Error: unknown code"));
    bool unavailable = false;
    const auto modeling = modeling_ ? modeling_->status(id, &unavailable) : std::nullopt;
    if (unavailable)
        return refusal(503, QStringLiteral("Error: the modeling queue cannot be reached"));
    if (!modeling)
        return refusal(404, QStringLiteral("Error: this code is not being modelled"));
    HttpResponse r;
    r.contentType = "application/json";
    r.headers.append({QByteArray("Cache-Control"), QByteArray("no-store")});
    r.body = QJsonDocument(modeling->toStatusJson()).toJson(QJsonDocument::Compact);
    return r;
}

HttpResponse ElomirService::codeFile(const QString &id)
{
    const auto it = codes_.constFind(id);
    if (it == codes_.constEnd())
        return refusal(404, QStringLiteral("Error: unknown code"));
    QString path = it->filePath, contentType = it->contentType, name = it->name;
    bool unavailable = false;
    const auto modeling = modeling_ ? modeling_->status(id, &unavailable) : std::nullopt;
    if (unavailable)
        return refusal(503, QStringLiteral("Error: the modeling queue cannot be reached"));
    if (modeling) {
        if (modeling->state != ModelingStatus::State::ready)
            return refusal(404, QStringLiteral("Error: the model is not ready"));
        path = modeling_->modelPath(id);
        contentType = QStringLiteral("model/vnd.usdz+zip");
        name = modelFileName(name);
    }
    if (!QFileInfo(path).isFile())
        return refusal(500, QStringLiteral("Error: cannot read the file"));
    HttpResponse r;
    r.contentType = contentType.toUtf8();
    r.headers.append({"Content-Disposition", "attachment; filename=\"" + safeFileName(name).toUtf8() + '"'});
    r.bodyFile = path;
    return r;
}

HttpResponse ElomirService::customisationPage(const QString &kind, const QByteArray &query)
{
    const QString id = QUrlQuery(QString::fromUtf8(query)).queryItemValue(QStringLiteral("id"));
    if (!codes_.contains(id))
        return refusal(404, QStringLiteral("Error: unknown code"));
    const QString title = kind == QLatin1String("scale")    ? QStringLiteral("Scale your model")
                          : kind == QLatin1String("banner") ? QStringLiteral("Customise the banner")
                                                            : QStringLiteral("Design your Elomir");
    return html(title, QStringLiteral("<p>Elomir %1</p>\n<p><a id=\"download\" href=\"%2apis/customisation_download.php?id=%1&amp;page=%3\">Download</a></p>")
                           .arg(id, basePath_, kind));
}

HttpResponse ElomirService::customisationDownload(const QByteArray &query)
{
    const QUrlQuery q(QString::fromUtf8(query));
    const QString id = q.queryItemValue(QStringLiteral("id"));
    const QString page = q.queryItemValue(QStringLiteral("page"));
    if (!codes_.contains(id) || !QStringList{QStringLiteral("scale"), QStringLiteral("banner"), QStringLiteral("design")}.contains(page))
        return refusal(404, QStringLiteral("Error: unknown code"));
    HttpResponse r;
    r.headers.append({"Content-Disposition", QStringLiteral("attachment; filename=\"elomir-%1-%2.txt\"").arg(id, page).toUtf8()});
    r.body = QStringLiteral("Elomir %1, %2 settings\n").arg(id, page).toUtf8();
    return r;
}

void ElomirService::logExchange(const HttpRequest &request, const HttpResponse &response)
{
    // Only the method and path: bodies and query values may carry keys.
    const QString method = request.method.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(request.method);
    const QString path = request.path.isEmpty() ? QStringLiteral("-") : QString::fromUtf8(request.path);
    console_.writeLine(response.drop ? QStringLiteral("%1 %2 dropped (%3 bytes in)").arg(method, path).arg(request.body.size())
                                     : QStringLiteral("%1 %2 %3 (%4 bytes in, %5 bytes out)")
                                           .arg(method, path)
                                           .arg(response.status)
                                           .arg(request.bodyFile.isEmpty() ? request.body.size() : QFileInfo(request.bodyFile).size())
                                           .arg(response.bodyFile.isEmpty() ? response.body.size() : QFileInfo(response.bodyFile).size()));
}
