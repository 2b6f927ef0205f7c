/*
 * Answers the service's HTTP requests: uploads that become codes, video takes sent in chunks, the
 * pages, images and model files of a code, and the traffic of modeling workers. admit() decides
 * from a request's head how much body it may send; handle() then picks the handler by the path
 * below the base path. Answers go out through a `Respond` callback, because a job's lookup or the
 * assembly of a take may finish after the handler has returned, so those steps work on copies.
 * start() has to succeed first: it sets up the server, the base path, the stored codes and the
 * modeling queue.
 */
#include "ElomirService.h"

#include "CodePages.h"
#include "Console.h"
#include "FileResponse.h"
#include "Multipart.h"
#include "OffThread.h"
#include "QrCode.h"
#include "TakeFramePicker.h"
#include "RedisModelingQueue.h"
#include "Scheduler.h"
#include "Usdz.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {
// Follows a code's address to give the address of its image. The size is the same 1000 that
// codeImage() falls back to when a query names none.
const QString codeImageSuffix = QStringLiteral("/ar?default=1&size=1000");
// A chunk of 5 MiB with its six small fields and their framing.
constexpr qint64 kChunkBody = 5 * 1024 * 1024 + 64 * 1024;
// Save to account and the customisation forms: a few short fields.
constexpr qint64 kFormBody = 4 * 1024;
// A form's fields and one more, so that one unexpected or repeated field is still named
// in the refusal; a body of many tiny parts stops there.
constexpr int kUploadParts = 2 + 1;
constexpr int kChunkParts = 7 + 1;

// Compared in constant time: a secret must not leak through the answer's timing.
bool sameSecret(const QByteArray &given, const QByteArray &expected)
{
    // The loop runs over the whole expected value and does not stop at a mismatch, while `i <
    // given.size()` keeps a short value from being read past its end. A longer value with the
    // right beginning fails on the size. Two empty values compare equal, which is why the key
    // checks test for an empty key themselves.
    bool same = given.size() == expected.size();
    for (qsizetype i = 0; i < expected.size(); ++i)
        same &= i < given.size() && given[i] == expected[i];
    return same;
}

// Control characters of a request target written into a log line as escapes, so a
// request cannot forge a line of its own.
QString loggable(const QByteArray &text)
{
    // A newline becomes "\x0a". The backslash is escaped as well, to "\x5c", so that a path
    // holding the literal text "\x0a" cannot be mistaken in the log for one that held a newline.
    QString result;
    for (const QChar c : QString::fromUtf8(text)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\'))
            result += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            result += c;
    }
    return result;
}

const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
// upload() fills this folder ahead of time and servedModel() looks for the files there, so both
// must use the same name.
const QString servedFolderName = QStringLiteral("served");

// The customisation page an address names, or none.
QString customisationKindOf(const QString &path)
{
    // The kind returned is the word the customisation pages take. An empty result doubles as the
    // test for "not a customisation address" in admit() and handle(), so a new page added here is
    // let in and routed by both.
    if (path == QLatin1String("apis/scale3dmodel.php"))
        return QStringLiteral("scale");
    if (path == QLatin1String("apis/bannercustomization.php"))
        return QStringLiteral("banner");
    if (path == QLatin1String("qrcustom/"))
        return QStringLiteral("design");
    return {};
}

// A title as one line without control characters.
QString plainLine(const QString &text)
{
    // Each control or format character turns into a space first, so words on two lines do not run
    // together; simplified() then trims the ends and joins runs of blanks. "Red\n\tchair " becomes
    // "Red chair".
    QString line;
    for (const QChar c : text)
        line += c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ? QChar(' ') : c;
    return line.simplified();
}

// A job's state as JSON, with the words the page shows for its stage.
HttpResponse statusReply(const ModelingStatus &modeling, QJsonObject status)
{
    // The caller chooses how much is told: workerRequest() passes the full toJson(), the public
    // status address the toStatusJson() form. no-store is there because the state changes while
    // the address stays the same.
    status.insert(QStringLiteral("stageText"), ModelingStatus::stageText(modeling.stage));
    HttpResponse r;
    r.contentType = "application/json";
    r.headers.append({QByteArray("Cache-Control"), QByteArray("no-store")});
    r.body = QJsonDocument(status).toJson(QJsonDocument::Compact);
    return r;
}

HttpResponse refusal(int status, const QString &message)
{
    return HttpResponse::text(status, message.toUtf8());
}

// A file name safe inside a header and on disk.
QString safeFileName(const QString &name)
{
    // Characters are replaced one for one, so a quote, slash or line end cannot break the header
    // value, and leading dots go afterwards. "..my chair.usdz" becomes "my_chair.usdz"; a name
    // made of dots alone becomes "file".
    QString result;
    for (const QChar c : name)
        result += (c.isLetterOrNumber() && c.unicode() < 128) || c == '.' || c == '-' || c == '_' ? c : QChar('_');
    while (result.startsWith('.'))
        result.remove(0, 1);
    return result.isEmpty() ? QStringLiteral("file") : result;
}

} // namespace

// The folders are taken from `options_`, not from the parameter, which has been moved from by
// then. This relies on `options_` being declared before `codes_` and `takes_` in the class, since
// members are initialised in that order.
ElomirService::ElomirService(ServiceOptions options, Scheduler &scheduler, Console &console, QObject *parent)
    : QObject(parent), options_(std::move(options)), scheduler_(scheduler), console_(console),
      codes_(QDir(options_.dataPath).filePath(QStringLiteral("codes"))),
      takes_(QDir(options_.dataPath).filePath(QStringLiteral("videos")),
             {options_.slotCount, options_.takesPerKey, std::chrono::seconds(options_.takeIdleSeconds)}, scheduler)
{
    // Two threads share the slow file work: putting takes together and finding out a take's video
    // type.
    fileWork_.setMaxThreadCount(2);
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
        scheduler_, [this](const HttpRequest &r, const HttpServer::Respond &respond) { handle(r, respond); },
        [this](const HttpRequest &r, const HttpResponse &a) { logExchange(r, a); }, options_.maxBody, this);
    if (!server_->listen(options_.bind, options_.port)) {
        error_ = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(options_.bind.toString())
                     .arg(options_.port)
                     .arg(server_->errorString());
        return false;
    }
    // Taken after listen(), because without a configured address baseUrl() is built from the port
    // the server really has. The closing slash matters to admit() and handle(), which cut this
    // prefix off and compare the rest without a leading slash: with "/ar/", the path "/ar/apis/x"
    // leaves "apis/x".
    basePath_ = baseUrl().path();
    if (!basePath_.endsWith('/'))
        basePath_ += '/';
    // The module's address names its content: browsers keep it for good.
    QFile viewer(options_.modelViewerScript);
    // The first 16 hex digits of the content's SHA-256 are worked out once, here, so a script
    // replaced on disk gets a new address only at the next start.
    modelViewerAddress_ = QStringLiteral("assets/model-viewer-%1.js")
                              .arg(viewer.open(QIODevice::ReadOnly)
                                       ? QString::fromLatin1(QCryptographicHash::hash(viewer.readAll(), QCryptographicHash::Sha256).toHex().left(16))
                                       : QStringLiteral("missing"));
    codes_.load();
    takes_.load();
    // Removing the folder whole is the quick way to empty it, so it has to be made again before
    // setAdmission() names it as the place for bodies.
    const QString spool = data.filePath(QStringLiteral("spool"));
    QDir(spool).removeRecursively(); // bodies of requests a stop cut short
    if (!data.mkpath(QStringLiteral("spool"))) {
        error_ = QStringLiteral("cannot create the data folder %1").arg(options_.dataPath);
        return false;
    }
    server_->setLimits(options_.limits);
    server_->setAdmission([this](const HttpRequest &r, const std::function<void(HttpAdmission)> &decide) { admit(r, decide); },
                          spool);
    if (options_.modeling.enabled && options_.modeling.queue) {
        auto pool = std::make_unique<RedisModelingQueue>(data.filePath(QStringLiteral("codes")), options_.modeling,
                                                         scheduler_, console_);
        // `pool_` points to the object that `modeling_` owns and must not be deleted by itself. It
        // is set only for the Redis queue, and so also serves as the test for whether workers may
        // fetch takes and return models.
        pool_ = pool.get();
        modeling_ = std::move(pool);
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
    // Before start() has made the server there is no port to tell, and 0 says so.
    return server_ ? server_->port() : 0;
}

QString ElomirService::codeImageAddress(const QString &id) const
{
    return baseUrl().toString() + id + codeImageSuffix;
}

bool ElomirService::isKnownKey(const QString &key) const
{
    const QByteArray given = key.toUtf8();
    // `|=` goes on through all user keys after a match, so the time taken does not tell which key
    // it was. An unset app key is left out, and the last line refuses an empty key even if the
    // list of user keys holds an empty entry.
    bool known = !options_.appKey.isEmpty() && sameSecret(given, options_.appKey.toUtf8());
    for (const QString &userKey : options_.userKeys)
        known |= sameSecret(given, userKey.toUtf8());
    return !key.isEmpty() && known;
}

bool ElomirService::isUserKey(const QString &key) const
{
    // Leaves the app key out, unlike isKnownKey(): saving to an account ties a code to the hash of
    // one user's key, and the app key belongs to no such user.
    bool known = false;
    for (const QString &userKey : options_.userKeys)
        known |= sameSecret(key.toUtf8(), userKey.toUtf8());
    return !key.isEmpty() && known;
}

// Each route is bounded by its own limit, and a body is only read once its route is known.
void ElomirService::admit(const HttpRequest &head, const std::function<void(HttpAdmission)> &decide)
{
    HttpAdmission admission; // no body
    // The branches below mirror the routes of handle(). A new route that takes a body needs a
    // branch in both places, since whatever falls through here is admitted without one.
    QString path = QString::fromUtf8(head.path);
    if (!path.startsWith(basePath_))
        return decide(admission);
    path = path.mid(basePath_.size());
    const bool isPost = head.method == "POST";
    if (path == QLatin1String("apis/objectcapture_catch.php") && isPost) {
        admission.maxBody = options_.maxBody;
        admission.body = HttpAdmission::Body::mapped;
    } else if (path == QLatin1String("up/uploadobjectcaptureapp.php") && isPost) {
        // A chunk may take 5,308,416 bytes: 5 MiB for the data and 64 KiB for the rest. qMin lets
        // a smaller configured limit win, so with a `maxBody` of 1 MiB a chunk gets 1 MiB as well.
        admission.maxBody = qMin(options_.maxBody, kChunkBody);
        admission.body = HttpAdmission::Body::mapped;
    } else if ((path == QLatin1String("apis/objectcapture_savetoaccount.php") || !customisationKindOf(path).isEmpty())
               && isPost) {
        admission.maxBody = qMin(options_.maxBody, kFormBody);
    } else if (pool_ && isModelReturn(head)) {
        // Nothing is spooled for a peer without the token, or for a code not being modelled.
        if (!isWorker(head))
            return decide(HttpAdmission::refuse(403, "Error: unknown worker token"));
        // isModelReturn() looks only at the start and end of the path, so
        // "modeling/<code>/x/model" gets this far; counting exactly two slashes turns it away.
        // Section 1 is then the code.
        const QString id = path.section('/', 1, 1);
        if (path.count('/') != 2 || !CodeStore::isCodeId(id) || !codes_.contains(id))
            return decide(HttpAdmission::refuse(404, "Error: unknown code"));
        // The lookup may answer after admit() has returned, so the callback holds copies of
        // `decide` and the limit and does not touch `head`. Each way through calls `decide` once;
        // a way that did not would leave the request waiting.
        const qint64 maxBody = options_.maxBody;
        return pool_->lookUp(id, [decide, maxBody](const ModelingLookup &lookup) {
            if (lookup.unavailable)
                return decide(HttpAdmission::refuse(503, "Error: the modeling queue cannot be reached"));
            if (!lookup.status)
                return decide(HttpAdmission::refuse(404, "Error: this code is not being modelled"));
            // The model is spooled to a file because workerRequest() hands it on by its path,
            // `bodyFile`, and not as bytes in memory.
            HttpAdmission model;
            model.maxBody = maxBody;
            model.body = HttpAdmission::Body::file;
            decide(model);
        });
    }
    decide(admission);
}

bool ElomirService::isWorker(const HttpRequest &request) const
{
    // The whole header value is compared, so the scheme has to be spelled exactly "Bearer" with
    // one space before the token.
    return sameSecret(request.header("authorization"), "Bearer " + options_.modeling.workerToken);
}

std::optional<HttpResponse> ElomirService::fault(const QString &route, int chunkIndex, const HttpRequest &request)
{
    // Three counts go up side by side, so that a configured fault can pick the nth send of a
    // route, of one chunk or of everything. If the fifth chunk request is the second send of chunk
    // 2, `nth` is 5 and `nthOfChunk` is 2, kept under "chunk=2". A negative index means the
    // request has no chunk and skips that count.
    const int nth = ++faultCounters_[route];
    const int nthOfChunk = chunkIndex >= 0 ? ++faultCounters_[route + '=' + QString::number(chunkIndex)] : 0;
    const int nthOfAll = ++faultCounters_[QStringLiteral("*")];
    std::optional<HttpResponse> result;
    // Matching faults combine: the longest delay counts, and the first drop, status or error in
    // the list becomes the answer. Delays of 200 and 500 together with a status of 503 send the
    // 503 after 500 ms. No result at all means that the request is handled as usual.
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
        // Counts start at 1, as the counters are raised before they are read. An empty list of
        // occurrences makes the fault apply to each matching send.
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

void ElomirService::withFaults(const QString &route, const HttpRequest &request, const Respond &respond,
                               const std::function<void(const Respond &)> &answer)
{
    // When a fault replaces the answer, `answer` is not called at all, so an upload refused this
    // way stores nothing and can be sent again as new. Otherwise `answer` runs before this
    // function returns, which is what lets handle() pass lambdas that capture by reference.
    const std::optional<HttpResponse> injected = fault(route, -1, request);
    if (injected && injected->status != 0)
        return respond(*injected);
    if (!injected)
        return answer(respond);
    // The wrapper may be called long after this function has ended, when a handler waits for a
    // lookup, so it holds its own copies of `respond` and the delay.
    answer([respond, delay = injected->delayMs](HttpResponse response) {
        response.delayMs = delay;
        respond(std::move(response));
    });
}

void ElomirService::handle(const HttpRequest &request, const Respond &respond)
{
    // An HTTP client sends a request again by itself when its connection closes before
    // the reply starts (Qt does, up to three times). Those repeats belong to the same
    // dropped send: they are dropped too and not counted as new sends.
    if (!droppedBodies_.isEmpty() && !request.body.isEmpty() && droppedBodies_.contains(qHash(request.body))) {
        HttpResponse dropped;
        dropped.drop = true;
        return respond(dropped);
    }
    QString path = QString::fromUtf8(request.path);
    if (!path.startsWith(basePath_))
        return respond(refusal(404, QStringLiteral("Error: not found")));
    path = path.mid(basePath_.size());
    const bool isPost = request.method == "POST";
    const bool isGet = request.method == "GET" || request.method == "HEAD";

    if (path == QLatin1String("apis/objectcapture_catch.php") && isPost)
        return withFaults(QStringLiteral("upload"), request, respond, [&](const Respond &r) { r(upload(request)); });
    if (path == QLatin1String("apis/objectcapture_savetoaccount.php") && isPost)
        return withFaults(QStringLiteral("save"), request, respond, [&](const Respond &r) { r(saveToAccount(request)); });
    if (path == QLatin1String("up/uploadobjectcaptureapp.php") && isPost)
        return chunk(request, respond); // faults after parsing, by chunk index
    // Comes before the test for GET below, because workers return models with PUT. With a token
    // but no pool the addresses still exist, though only for reading a job's status.
    if (path.startsWith(QLatin1String("modeling/")) && (pool_ || !options_.modeling.workerToken.isEmpty()))
        return workerRequest(request, path, respond);
    if (isPost && !customisationKindOf(path).isEmpty())
        return withFaults(QStringLiteral("page"), request, respond,
                          [&](const Respond &r) { saveCustomisation(customisationKindOf(path), request, r); });
    // The posts that are known have been taken above, so from here on only GET and HEAD go
    // further.
    if (!isGet)
        return respond(refusal(405, QStringLiteral("Error: method not allowed")));
    if (!customisationKindOf(path).isEmpty())
        return withFaults(QStringLiteral("page"), request, respond,
                          [&](const Respond &r) { customisationPage(customisationKindOf(path), request.query, r); });
    if (path == QLatin1String("favicon.ico")) {
        HttpResponse none = HttpResponse::text(204, {}); // browsers ask on every page
        none.headers.append({QByteArray("Cache-Control"), QByteArray("public, max-age=86400")});
        return respond(none);
    }
    if (path == modelViewerAddress_)
        return respond(modelViewerScript(request));
    if (path == QLatin1String("apis/customisation_download.php"))
        return withFaults(QStringLiteral("custom"), request, respond,
                          [&](const Respond &r) { r(customisationDownload(request.query)); });
    // One segment is the code's page, two are something that belongs to it. "abcdefghij/ar" splits
    // into the code and "ar"; "abcdefghij/" splits into the code and an empty text, matches
    // nothing and ends at the 404. Only the form of the id is tested here; the handlers check that
    // the code exists.
    const QStringList segments = path.split('/');
    if (CodeStore::isCodeId(segments.value(0))) {
        const QString id = segments[0];
        if (segments.size() == 1)
            return withFaults(QStringLiteral("page"), request, respond, [&](const Respond &r) { codePage(id, r); });
        if (segments.size() == 2 && segments[1] == QLatin1String("ar"))
            return withFaults(QStringLiteral("image"), request, respond,
                              [&](const Respond &r) { r(codeImage(id, request.query)); });
        if (segments.size() == 2 && segments[1] == QLatin1String("model"))
            return withFaults(QStringLiteral("page"), request, respond, [&](const Respond &r) { codeFile(id, r); });
        if (segments.size() == 2 && segments[1] == QLatin1String("status"))
            return withFaults(QStringLiteral("page"), request, respond, [&](const Respond &r) { modelingStatus(id, r); });
        if (segments.size() == 2 && (segments[1] == QLatin1String("model.usdz") || segments[1] == QLatin1String("model.glb")))
            return withFaults(QStringLiteral("page"), request, respond,
                              [&](const Respond &r) { servedModelFile(request, id, segments[1], r); });
    }
    respond(refusal(404, QStringLiteral("Error: not found")));
}

HttpResponse ElomirService::upload(const HttpRequest &request)
{
    QList<MultipartPart> parts;
    QString error;
    if (!parseMultipart(request.body, multipartBoundary(request.header("content-type")), parts, error, kUploadParts))
        return refusal(400, QStringLiteral("Error: malformed upload: ") + error);
    // The number of parts is tested first, which is what makes the indexing here and below valid.
    // The key is then checked before the costly work of reading the model.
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
    // Until store() has moved it, the incoming file belongs to this function. Any return added
    // between here and there has to remove both it and the served folder, as the failures below
    // do.
    const QString incoming = codes_.incomingPath();
    if (!CodeStore::writeWhole(incoming, parts[1].data))
        return refusal(500, QStringLiteral("Error: cannot store the model"));
    // Both files the page serves are made and checked before the code exists.
    const QString served = incoming + QStringLiteral("-served");
    if (!ServedModels::ensure(incoming, served, 0, &error)) {
        QFile::remove(incoming);
        QDir(served).removeRecursively();
        return refusal(400, QStringLiteral("Error: the model cannot be shown in 3D: ") + error);
    }
    // Kept as what it was checked to be: the type the sender gave is not ours to repeat.
    const QString id = codes_.store(name, QStringLiteral("model/vnd.usdz+zip"), incoming, &error);
    if (id.isEmpty()) {
        QFile::remove(incoming);
        QDir(served).removeRecursively();
        return refusal(500, QStringLiteral("Error: ") + error);
    }
    // The files were made from the same bytes (moving keeps the file's time); should the
    // move fail they are made again when first asked for.
    if (!QDir().rename(served, QDir(codes_.find(id)->folder).filePath(servedFolderName)))
        QDir(served).removeRecursively();
    // The answer is the bare address of the code's image, in the same form chunk() gives for a
    // finished take.
    return HttpResponse::text(200, codeImageAddress(id).toUtf8());
}

HttpResponse ElomirService::saveToAccount(const HttpRequest &request)
{
    const QHash<QString, QString> fields = parseUrlEncodedForm(request.body);
    const QString key = fields.value(QStringLiteral("key"));
    const QString code = fields.value(QStringLiteral("code"));
    // An unknown key or code is answered with status 200 and a text that starts with "Refused";
    // only a failed write has an error status. A client therefore has to read the text, where
    // success is exactly "OK".
    if (!isUserKey(key))
        return HttpResponse::text(200, "Refused: unknown API key");
    if (!codes_.contains(code))
        return HttpResponse::text(200, "Refused: unknown code");
    if (!codes_.saveToAccount(code, key))
        return refusal(500, QStringLiteral("Error: cannot save the code to the account"));
    return HttpResponse::text(200, "OK");
}

void ElomirService::chunk(const HttpRequest &request, const Respond &respond)
{
    QList<MultipartPart> parts;
    QString error;
    if (!parseMultipart(request.body, multipartBoundary(request.header("content-type")), parts, error, kChunkParts)) {
        // A body that cannot be parsed has no chunk index, so it is counted with -1, for the route
        // as a whole. A fault that only delays has status 0 and is passed over here: the refusal
        // goes out at once.
        if (auto injected = fault(QStringLiteral("chunk"), -1, request); injected && injected->status != 0)
            return respond(*injected);
        return respond(refusal(400, QStringLiteral("Error: malformed chunk: ") + error));
    }
    const std::optional<ChunkedTakes::Chunk> chunk = ChunkedTakes::fromForm(parts, &error);
    if (!chunk)
        return respond(refusal(400, QStringLiteral("Error: malformed chunk: ") + error));
    const qint64 index = chunk->index;
    const qint64 total = chunk->total;
    const QString videoId = chunk->videoId;

    std::optional<HttpResponse> injected = fault(QStringLiteral("chunk"), int(index), request);
    if (injected && injected->status != 0)
        return respond(*injected);
    // Stands in for `respond` from here on. It is also what gets stored in `assemblies_`, so an
    // injected delay still applies when the answer comes only after the take has been put
    // together.
    const Respond answer = [respond, delay = injected ? injected->delayMs : 0](HttpResponse response) {
        if (delay > 0)
            response.delayMs = delay;
        respond(std::move(response));
    };

    const QString account = chunk->accountKey;
    if (!isKnownKey(account))
        return answer(refusal(403, QStringLiteral("Error: unknown account key")));

    const ChunkedTakes::Received received = takes_.receive(*chunk);
    switch (received.kind) {
    case ChunkedTakes::Received::Kind::stored:
        return answer(HttpResponse::text(200, QStringLiteral("Chunk %1 of %2 received").arg(index).arg(total).toUtf8()));
    // A take that already has its code answers with that code's address, so sending a chunk again
    // does not make a second code.
    case ChunkedTakes::Received::Kind::coded:
        return answer(HttpResponse::text(200, codeImageAddress(received.codeId).toUtf8()));
    case ChunkedTakes::Received::Kind::noSlot:
        return answer(HttpResponse::text(200, "No slot available"));
    case ChunkedTakes::Received::Kind::conflict:
        return answer(refusal(409, QStringLiteral("Error: chunk does not belong to video %1").arg(videoId)));
    case ChunkedTakes::Received::Kind::failed:
        return answer(refusal(500, QStringLiteral("Error: ") + received.error));
    case ChunkedTakes::Received::Kind::assembling:
        // The last chunk sent again while its take is put together: the same answer.
        assemblies_[received.path] << answer;
        return;
    case ChunkedTakes::Received::Kind::complete:
        break;
    }
    // A take of many chunks takes a while to put together: other connections go on.
    assemblies_[received.path] << answer;
    // Only copies go to the other thread, as `received` and `chunk` are locals of a function that
    // does not wait for it. assemble() gives back an error text, and takeAssembled() reads an
    // empty one as success.
    const QStringList chunkPaths = received.chunkPaths;
    const QString path = received.path;
    runOffThread<QString>(
        fileWork_, this, [chunkPaths, path] { return ChunkedTakes::assemble(chunkPaths, path); },
        [this, account, videoId, path](const QString &error) { takeAssembled(account, videoId, path, error); });
}

void ElomirService::takeAssembled(const QString &accountKey, const QString &videoId, const QString &path,
                                  const QString &assemblyError)
{
    // take() removes the list as it hands it over, so each waiting sender is answered once. The
    // list can hold several, because the last chunk may have been sent again while the assembly
    // ran.
    const QList<Respond> waiting = assemblies_.take(path);
    auto answerAll = [&waiting](const HttpResponse &response) {
        for (const Respond &respond : waiting)
            respond(response);
    };
    if (!assemblyError.isEmpty()) {
        takes_.assemblyFailed(accountKey, videoId);
        return answerAll(refusal(500, QStringLiteral("Error: ") + assemblyError));
    }
    // The type given below is the very text that `Code::isTake()` compares with; any other would
    // make the take count as an uploaded model. On success store() has moved the file, and `path`
    // no longer leads to it.
    QString error;
    const QString id = codes_.store(takes_.fileName(accountKey, videoId), QStringLiteral("video/quicktime"), path, &error);
    if (id.isEmpty()) {
        takes_.assemblyFailed(accountKey, videoId);
        return answerAll(refusal(500, QStringLiteral("Error: ") + error));
    }
    // Recorded before the job is added, because the code exists from this point whether or not
    // modeling can start. The lookup below needs no test, as store() has just put the code in the
    // table.
    takes_.coded(accountKey, videoId, id);
    if (modeling_ && !modeling_->add(id, QFileInfo(codes_.find(id)->filePath).fileName()))
        return answerAll(refusal(500, QStringLiteral("Error: cannot start modeling the video")));
    answerAll(HttpResponse::text(200, codeImageAddress(id).toUtf8()));
}

bool ElomirService::isModelReturn(const HttpRequest &request) const
{
    const QString path = QString::fromUtf8(request.path);
    return request.method == "PUT" && path.startsWith(basePath_ + QStringLiteral("modeling/")) && path.endsWith(QLatin1String("/model"));
}

// Pool workers: GET modeling/<code>/take fetches the take, PUT modeling/<code>/model
// returns the model; operators read GET modeling/<code>/status, the job as it stands with
// its worker and full error. All need the worker token, never the app's key.
void ElomirService::workerRequest(const HttpRequest &request, const QString &path, const Respond &respond)
{
    // An unset token is turned away by itself: isWorker() would otherwise compare with "Bearer "
    // and nothing behind it.
    if (options_.modeling.workerToken.isEmpty() || !isWorker(request))
        return respond(refusal(403, QStringLiteral("Error: unknown worker token")));
    const QStringList segments = path.split('/');
    if (segments.size() != 3 || !CodeStore::isCodeId(segments[1]) || !codes_.contains(segments[1]))
        return respond(refusal(404, QStringLiteral("Error: unknown code")));
    const QString id = segments[1];
    const QString what = segments[2];
    const bool isGet = request.method == "GET" || request.method == "HEAD";
    // A job's status can be read with either kind of queue, while takes and models need the pool.
    // The callback below relies on this when it uses `pool_` without a test: anything other than
    // "status" gets past here only when the pointer is set.
    const bool known = (isGet && (what == QLatin1String("status") || (pool_ && what == QLatin1String("take"))))
                       || (pool_ && request.method == "PUT" && what == QLatin1String("model"));
    if (!known)
        return respond(refusal(405, QStringLiteral("Error: method not allowed")));
    const QString modelFile = request.bodyFile;
    // The figures are read before the lookup, so the callback does not need the request. A missing
    // or malformed number becomes 0, which is what toInt() and toLongLong() give on failure, and
    // the worker's name is cut to 100 characters.
    const QUrlQuery query(QString::fromUtf8(request.query));
    const QJsonObject figures{{QStringLiteral("frames"), query.queryItemValue(QStringLiteral("frames")).toInt()},
                              {QStringLiteral("peakMemoryBytes"), query.queryItemValue(QStringLiteral("peakMemoryBytes")).toLongLong()},
                              {QStringLiteral("worker"), query.queryItemValue(QStringLiteral("worker"), QUrl::FullyDecoded).left(100)}};
    lookUpModeling(id, [this, id, what, modelFile, figures, respond](const ModelingLookup &lookup) {
        if (lookup.unavailable)
            return respond(refusal(503, QStringLiteral("Error: the modeling queue cannot be reached")));
        if (!lookup.status)
            return respond(refusal(404, QStringLiteral("Error: this code is not being modelled")));
        if (what == QLatin1String("status")) {
            return respond(statusReply(*lookup.status, lookup.status->toJson()));
        }
        if (what == QLatin1String("take")) {
            HttpResponse r;
            r.contentType = "video/quicktime";
            // CodeStore has no way to remove a code, so the contains() test made before the lookup
            // still holds and the result can be used directly. The other callbacks rely on the
            // same rule.
            r.bodyFile = codes_.find(id)->filePath;
            return respond(r);
        }
        pool_->storeModel(id, modelFile, figures, [respond](RedisModelingQueue::Stored stored, const QString &error) {
            switch (stored) {
            case RedisModelingQueue::Stored::stored: return respond(HttpResponse::text(200, "Stored"));
            case RedisModelingQueue::Stored::alreadyStored: return respond(HttpResponse::text(200, "Already stored"));
            case RedisModelingQueue::Stored::notModelled:
                return respond(refusal(409, QStringLiteral("Error: this code's job has ended")));
            case RedisModelingQueue::Stored::invalid:
                return respond(refusal(400, QStringLiteral("Error: the model is not valid: ") + error));
            case RedisModelingQueue::Stored::unavailable: return respond(refusal(503, QStringLiteral("Error: ") + error));
            }
            // Each case above returns, so this is reached only by a value outside them. Without it
            // such a request would get no answer.
            respond(refusal(500, QStringLiteral("Error: unknown result")));
        });
    });
}

HttpResponse ElomirService::codeImage(const QString &id, const QByteArray &query)
{
    if (!codes_.contains(id))
        return refusal(404, QStringLiteral("Error: unknown code"));
    const QUrlQuery q(QString::fromUtf8(query));
    // No size gives 1000, and the bounds take care of the rest: "size=abc" is read as 0 and drawn
    // at 100, while "size=5000" is drawn at 2000.
    int size = q.hasQueryItem(QStringLiteral("size")) ? q.queryItemValue(QStringLiteral("size")).toInt() : 1000;
    size = qBound(100, size, 2000);
    const CodeCustomisation design = CodeCustomisation::read(codes_.find(id)->folder).value_or(CodeCustomisation{});
    HttpResponse r;
    r.contentType = "image/png";
    // The owner can change the colours while the image's address stays the same, so browsers must
    // ask again before they use a copy they hold.
    r.headers.append({QByteArray("Cache-Control"), QByteArray("no-cache")});
    // What the QR code carries is the address of the code's page, not of this image; a scan
    // therefore opens the page.
    r.body = qrCodePng(baseUrl().toString() + id, size, design.foreground, design.background);
    if (r.body.isEmpty())
        return refusal(500, QStringLiteral("Error: cannot draw the code"));
    return r;
}

void ElomirService::lookUpModeling(const QString &id, std::function<void(const ModelingLookup &)> then)
{
    // For an upload, an unknown code or a service without modeling, `then` runs at once with an
    // empty lookup; otherwise the queue calls it, perhaps later. Callers must be ready for both,
    // so they finish their checks first and leave nothing to do after this call.
    const std::optional<CodeStore::Code> code = codes_.find(id);
    if (!modeling_ || !code || !code->isTake())
        return then(ModelingLookup{});
    modeling_->lookUp(id, std::move(then));
}

void ElomirService::codePage(const QString &id, const Respond &respond)
{
    if (!codes_.contains(id))
        return respond(CodePages::notFoundPage(QStringLiteral("There is no Elomir %1.").arg(id)));
    lookUpModeling(id, [this, id, respond](const ModelingLookup &lookup) {
        if (lookup.unavailable)
            return respond(refusal(503, QStringLiteral("Error: the modeling queue cannot be reached")));
        const std::optional<CodeStore::Code> code = codes_.find(id);
        CodePages::CodePage page;
        page.id = id;
        page.basePath = basePath_;
        page.modelViewerScript = basePath_ + modelViewerAddress_;
        page.customisation = CodeCustomisation::read(code->folder).value_or(CodeCustomisation{});
        page.modeling = lookup.status;
        page.fileName = code->name;
        // Three outcomes reach the page: `model` is set when the files are there, `modelError`
        // when they could not be made, and neither while there is no model yet.
        page.model = servedModel(id, lookup.status, &page.modelError);
        page.sizeSource = sizeSource(id, page.customisation);
        respond(CodePages::codePage(page));
    });
}

std::optional<ServedModels::Files> ElomirService::servedModel(const QString &id, const std::optional<ModelingStatus> &modeling,
                                                              QString *error)
{
    const std::optional<CodeStore::Code> code = codes_.find(id);
    if (!code)
        return std::nullopt;
    // A finished job gives the built model, and an upload without a job gives its own file. A job
    // still running or failed, or a take without a job, leaves the source empty; `error` then
    // stays untouched, which tells callers "no model yet" apart from a failure. A status comes
    // only from `modeling_`, so that pointer is set wherever `modeling` is.
    QString source;
    if (modeling && modeling->state == ModelingStatus::State::ready)
        source = modeling_->modelPath(id);
    else if (!modeling && !code->isTake())
        source = code->filePath; // uploads are USDZ packages, checked on the way in
    if (source.isEmpty())
        return std::nullopt;
    const CodeCustomisation custom = CodeCustomisation::read(code->folder).value_or(CodeCustomisation{});
    // The height is handed over divided by 100, so 25 cm goes in as 0.25. It is read from the
    // stored settings at each call, which is how a newly saved height takes effect. On failure
    // `error` is read for the log, so it must not be null.
    auto files = ServedModels::ensure(source, QDir(code->folder).filePath(servedFolderName), custom.heightCm / 100, error);
    if (!files)
        console_.writeLine(QStringLiteral("code %1: the model files cannot be made: %2").arg(id, *error));
    return files;
}

QString ElomirService::sizeSource(const QString &id, const CodeCustomisation &customisation) const
{
    // The first rule that fits wins. A height set by the owner comes before anything known about
    // the source; then a take names the configured height or the default, and an upload keeps its
    // own size.
    if (customisation.heightCm > 0)
        return QStringLiteral("Height set by the owner.");
    const std::optional<CodeStore::Code> code = codes_.find(id);
    if (code && code->isTake()) {
        if (options_.modeling.objectHeightCm)
            return QStringLiteral("Height given for the video: %1 cm.").arg(*options_.modeling.objectHeightCm);
        return QStringLiteral("The video gives no size: this is the default height, which the owner can change.");
    }
    return QStringLiteral("As captured.");
}

void ElomirService::servedModelFile(const HttpRequest &request, const QString &id, const QString &file,
                                    const Respond &respond)
{
    if (!codes_.contains(id))
        return respond(CodePages::notFoundPage(QStringLiteral("There is no Elomir %1.").arg(id)));
    HttpRequest head = request; // for its ranges and validators
    head.body = QByteArray();
    lookUpModeling(id, [this, head, id, file, respond](const ModelingLookup &lookup) {
        if (lookup.unavailable)
            return respond(refusal(503, QStringLiteral("Error: the modeling queue cannot be reached")));
        // Still empty after a failed call, it means that there is no model yet, answered with a
        // 404 page; with a text in it, making the files went wrong and the answer is a 500.
        QString error;
        const std::optional<ServedModels::Files> files = servedModel(id, lookup.status, &error);
        if (!files)
            return respond(error.isEmpty() ? CodePages::notFoundPage(QStringLiteral("Elomir %1 has no 3D model yet.").arg(id))
                                           : refusal(500, QStringLiteral("Error: the model cannot be served: ") + error));
        // handle() lets only "model.usdz" and "model.glb" through to here, so whatever is not the
        // first is the second.
        const bool usdz = file == QLatin1String("model.usdz");
        // The address stays when the owner rescales the model: browsers ask again each time.
        respond(FileResponse::make(head, usdz ? files->usdz : files->glb, usdz ? "model/vnd.usdz+zip" : "model/gltf-binary",
                                   "no-cache"));
    });
}

HttpResponse ElomirService::modelViewerScript(const HttpRequest &request)
{
    if (!QFileInfo(options_.modelViewerScript).isFile())
        return refusal(404, QStringLiteral("Error: model-viewer is not installed"));
    // 31536000 seconds are 365 days. A life that long works only because start() puts a hash of
    // the content into the address: a changed script is asked for under another one.
    return FileResponse::make(request, options_.modelViewerScript, "text/javascript; charset=utf-8",
                              "public, max-age=31536000, immutable");
}

void ElomirService::modelingStatus(const QString &id, const Respond &respond)
{
    if (!codes_.contains(id))
        return respond(refusal(404, QStringLiteral("Error: unknown code")));
    lookUpModeling(id, [this, id, respond](const ModelingLookup &lookup) {
        if (lookup.unavailable)
            return respond(refusal(503, QStringLiteral("Error: the modeling queue cannot be reached")));
        if (!lookup.status)
            return respond(refusal(404, QStringLiteral("Error: this code is not being modelled")));
        // A model just built gets its files now: the page asks for them next.
        if (lookup.status->state == ModelingStatus::State::ready) {
            // The result is dropped on purpose: the job's state is true either way, servedModel()
            // has logged the failure, and the request for the model that follows reports it.
            QString error;
            servedModel(id, lookup.status, &error);
        }
        respond(statusReply(*lookup.status, lookup.status->toStatusJson()));
    });
}

void ElomirService::codeFile(const QString &id, const Respond &respond)
{
    if (!codes_.contains(id))
        return respond(refusal(404, QStringLiteral("Error: unknown code")));
    lookUpModeling(id, [this, id, respond](const ModelingLookup &lookup) {
        if (lookup.unavailable)
            return respond(refusal(503, QStringLiteral("Error: the modeling queue cannot be reached")));
        const std::optional<CodeStore::Code> code = codes_.find(id);
        // Served as what it is, never as what its sender said it was.
        auto send = [respond](const QString &path, const QByteArray &contentType, const QString &name) {
            // Tested before the reply is built, so that a file gone from the disk gives a clear
            // 500 and not a download without content.
            if (!QFileInfo(path).isFile())
                return respond(refusal(500, QStringLiteral("Error: cannot read the file")));
            HttpResponse r;
            r.contentType = contentType;
            r.headers.append({"Content-Disposition", "attachment; filename=\"" + safeFileName(name).toUtf8() + '"'});
            r.bodyFile = path;
            respond(r);
        };
        // A code with a job offers the finished model, never the video behind it; until the job is
        // ready there is nothing to download. Uploads and takes without a job go on below.
        if (lookup.status) {
            if (lookup.status->state != ModelingStatus::State::ready)
                return respond(refusal(404, QStringLiteral("Error: the model is not ready")));
            return send(modeling_->modelPath(id), "model/vnd.usdz+zip", CodePages::modelFileName(code->name));
        }
        if (!code->isTake())
            return send(code->filePath, "model/vnd.usdz+zip", code->name); // checked as USDZ on the way in
        // A take as the decoder reads it; anything else is bytes to download.
        const QString path = code->filePath, name = code->name;
        // Finding the type means reading the video, so it runs on the file threads. `send` is
        // captured by value and carries its own `respond`, which lets it answer after this
        // callback has ended. An empty type means that the file was not recognised.
        runOffThread<QByteArray>(
            fileWork_, this, [path] { return TakeFramePicker::videoType(path); },
            [send, path, name](const QByteArray &type) { send(path, type.isEmpty() ? "application/octet-stream" : type, name); });
    });
}

CodePages::CustomisationPage ElomirService::customisationContent(const QString &id, const QString &kind,
                                                                 const std::optional<ModelingStatus> &modeling)
{
    CodePages::CustomisationPage page;
    page.id = id;
    page.kind = kind;
    page.basePath = basePath_;
    page.customisation = CodeCustomisation::read(codes_.find(id)->folder).value_or(CodeCustomisation{});
    // Not passed on: the model is here only for the size the page shows, so a failure leaves
    // `model` empty and the form still opens.
    QString error;
    page.model = servedModel(id, modeling, &error);
    return page;
}

void ElomirService::customisationPage(const QString &kind, const QByteArray &query, const Respond &respond)
{
    // A query without an id gives an empty text, which matches no code and ends in the same page
    // as an unknown one.
    const QString id = QUrlQuery(QString::fromUtf8(query)).queryItemValue(QStringLiteral("id"));
    if (!codes_.contains(id))
        return respond(CodePages::notFoundPage(QStringLiteral("There is no Elomir %1.").arg(id)));
    lookUpModeling(id, [this, id, kind, respond](const ModelingLookup &lookup) {
        if (lookup.unavailable)
            return respond(refusal(503, QStringLiteral("Error: the modeling queue cannot be reached")));
        respond(CodePages::customisationPage(customisationContent(id, kind, lookup.status)));
    });
}

void ElomirService::saveCustomisation(const QString &kind, const HttpRequest &request, const Respond &respond)
{
    const QString id = QUrlQuery(QString::fromUtf8(request.query)).queryItemValue(QStringLiteral("id"));
    if (!codes_.contains(id))
        return respond(CodePages::notFoundPage(QStringLiteral("There is no Elomir %1.").arg(id)));
    // The same bound that admit() sets for the route, kept here too, so the parser below is not
    // given more than 4096 bytes.
    if (request.body.size() > kFormBody)
        return respond(refusal(413, QStringLiteral("Error: the form is too large")));
    // Parsed before the lookup, so that the callback needs the fields alone and not the request.
    const QHash<QString, QString> fields = parseUrlEncodedForm(request.body);
    lookUpModeling(id, [this, id, kind, fields, respond](const ModelingLookup &lookup) {
        if (lookup.unavailable)
            return respond(refusal(503, QStringLiteral("Error: the modeling queue cannot be reached")));
        respond(saveCustomisation(kind, id, fields, lookup.status));
    });
}

HttpResponse ElomirService::saveCustomisation(const QString &kind, const QString &id, const QHash<QString, QString> &fields,
                                              const std::optional<ModelingStatus> &modeling)
{
    // Builds the page anew for each answer. customisationContent() reads the settings from disk,
    // so after a refusal the form shows what is still in force, and after a save the new values.
    auto answer = [&](int status, const QString &message, bool saved) {
        CodePages::CustomisationPage page = customisationContent(id, kind, modeling);
        page.message = message;
        page.saved = saved;
        HttpResponse r = CodePages::customisationPage(page);
        r.status = status;
        return r;
    };
    const QString key = fields.value(QStringLiteral("apiKey"));
    // isOwner() would refuse a code without an account as well; this test comes first so that its
    // owner is told what to do, not that the key is wrong.
    if (codes_.find(id)->account.isEmpty())
        return answer(403, QStringLiteral("Not saved: this Elomir is not saved to an account yet. Save it on Elomir in the app first."), false);
    if (!codes_.isOwner(id, key))
        return answer(403, QStringLiteral("Not saved: that is not the API key of the account this Elomir is saved to."), false);

    const QString folder = codes_.find(id)->folder;
    // Starts from what is stored, because each form carries only its own fields. Saving the banner
    // from an empty record would wipe the height and the colours.
    CodeCustomisation custom = CodeCustomisation::read(folder).value_or(CodeCustomisation{});
    if (kind == QLatin1String("scale")) {
        bool ok = false;
        const double height = fields.value(QStringLiteral("heightCm")).toDouble(&ok);
        // Written as a negated range so that a NaN, for which both comparisons are false, is
        // refused along with heights out of range.
        if (!ok || !(height >= CodeCustomisation::minHeightCm && height <= CodeCustomisation::maxHeightCm))
            return answer(400, QStringLiteral("Not saved: the height must be a number of centimetres from %1 to %2.")
                                   .arg(CodeCustomisation::minHeightCm).arg(CodeCustomisation::maxHeightCm), false);
        // Asked while the old height is still stored, just to learn whether there is a model to
        // scale. Nothing has been written if this returns.
        QString error;
        if (!servedModel(id, modeling, &error))
            return answer(409, QStringLiteral("Not saved: this Elomir has no model to scale yet."), false);
        custom.heightCm = height;
    } else if (kind == QLatin1String("banner")) {
        const QString title = plainLine(fields.value(QStringLiteral("title")));
        const QString call = plainLine(fields.value(QStringLiteral("callToAction")));
        // Lengths are counted after plainLine(), so blanks it removed do not use up the limit.
        // They count UTF-16 units: many emoji take two.
        if (title.size() > CodeCustomisation::maxTitleLength || call.size() > CodeCustomisation::maxCallToActionLength)
            return answer(400, QStringLiteral("Not saved: the title takes at most %1 characters, the call to action %2.")
                                   .arg(CodeCustomisation::maxTitleLength).arg(CodeCustomisation::maxCallToActionLength), false);
        custom.title = title;
        custom.callToAction = call;
    } else {
        // "#1a2B3c" passes. "red" and "#fff" do not, though QColor itself would take them.
        static const QRegularExpression hex(QStringLiteral("^#[0-9a-fA-F]{6}$"));
        const QString fg = fields.value(QStringLiteral("foreground")), bg = fields.value(QStringLiteral("background"));
        // Text in another form is passed on as two invalid colours, so the reason shown comes from
        // scannability() in that case too. An empty reason is what lets the colours be stored.
        const QString why = hex.match(fg).hasMatch() && hex.match(bg).hasMatch()
                                ? CodeCustomisation::scannability(QColor(fg), QColor(bg))
                                : CodeCustomisation::scannability(QColor(), QColor());
        if (!why.isEmpty())
            return answer(400, QStringLiteral("Not saved: ") + why, false);
        custom.foreground = QColor(fg);
        custom.background = QColor(bg);
    }
    // Has to come before the servedModel() call below, which reads the height back from this
    // folder; the other way round the files would be made in the old size.
    if (!custom.write(folder))
        return answer(500, QStringLiteral("Not saved: the settings cannot be written."), false);
    // By now the new height is on disk, so a failure here is reported with status 500 and yet as
    // saved. Banner and colour changes do not touch the model files and skip this step.
    QString error;
    if (kind == QLatin1String("scale") && !servedModel(id, modeling, &error))
        return answer(500, QStringLiteral("Saved, but the model files cannot be made again: ") + error, true);
    return answer(200, QStringLiteral("Saved."), true);
}

HttpResponse ElomirService::customisationDownload(const QByteArray &query)
{
    const QUrlQuery q(QString::fromUtf8(query));
    const QString id = q.queryItemValue(QStringLiteral("id"));
    // Carries the kind, in the words customisationKindOf() uses. It is checked together with the
    // id, so that only a known kind reaches the download.
    const QString page = q.queryItemValue(QStringLiteral("page"));
    if (!codes_.contains(id) || !CodePages::isCustomisationKind(page))
        return refusal(404, QStringLiteral("Error: unknown code"));
    return CodePages::customisationDownload(id, page);
}

void ElomirService::logExchange(const HttpRequest &request, const HttpResponse &response)
{
    // Only the method and path: bodies and query values may carry keys.
    const QString method = request.method.isEmpty() ? QStringLiteral("-") : loggable(request.method);
    const QString path = request.path.isEmpty() ? QStringLiteral("-") : loggable(request.path);
    // A dropped exchange has no status to show. When the answer came from a file `body` is empty,
    // so the bytes out are that file's size at the time of logging, even if the client had asked
    // for just a part.
    console_.writeLine(response.drop ? QStringLiteral("%1 %2 dropped (%3 bytes in)").arg(method, path).arg(request.bodySize)
                                     : QStringLiteral("%1 %2 %3 (%4 bytes in, %5 bytes out)")
                                           .arg(method, path)
                                           .arg(response.status)
                                           .arg(request.bodySize)
                                           .arg(response.bodyFile.isEmpty() ? response.body.size() : QFileInfo(response.bodyFile).size()));
}
