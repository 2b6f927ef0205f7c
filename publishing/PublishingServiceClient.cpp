/*
 * Talks to the publishing service: it uploads a model, fetches the code image whose address comes
 * back, derives the code's identifier from that address, and uses the identifier for customisation
 * pages and for saving to an account. Each request is handed to LimitedReply::watch, which bounds
 * its size and time and calls the handler once; the handler sorts the outcome into a result,
 * limits first, then transport errors, then content. The key comes from the credential store or
 * the built-in default. Text from replies is quoted on the console through ConsoleQuote with the
 * known keys.
 */
#include "PublishingServiceClient.h"

#include "Console.h"
#include "ConsoleQuote.h"
#include "LimitedReply.h"
#include "Scheduler.h"
#include "ResultTexts.h"
#include "ServiceReplies.h"
#include "UuidSource.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeDatabase>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

namespace {
// The entry name used to read, write and remove the key. A key stored under one name is not found
// under another.
const QString apiKeyName = QStringLiteral("APIKey");

// The host test matters because addresses are built by joining strings: with an empty base
// address, a bare path would still parse as a valid relative QUrl. QUrl lowercases the scheme, so
// "HTTPS" passes as well.
bool isWebAddress(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
           && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

using Limits = LimitedReply::Limits;
using Outcome = LimitedReply::Outcome;

// None for bytes that are not valid UTF-8. Stateless decoding treats a sequence cut off at the end
// as an error instead of waiting for more bytes. Empty input gives an empty string, not none, so
// callers that care must test for it first.
std::optional<QString> utf8Text(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The HTTP reply as text: address, status and headers.
QString replyText(const QNetworkReply *reply)
{
    QStringList headers;
    for (const auto &[name, value] : reply->rawHeaderPairs())
        headers << QString::fromLatin1(name) + QStringLiteral(": ") + QString::fromLatin1(value);
    return QStringLiteral("{ URL: %1 } { Status Code: %2, Headers { %3 } }")
        .arg(reply->url().toString())
        .arg(ServiceReplies::httpStatus(reply))
        .arg(headers.join(QStringLiteral(", ")));
}

// A file name inside the quoted filename parameter: quotes and line breaks would end
// the header, so they are escaped the way browsers do it.
QByteArray quotedFileName(const QString &name)
{
    QByteArray bytes = name.toUtf8();
    // The name a"b.obj goes out as a%22b.obj; letters outside ASCII stay as raw UTF-8 bytes.
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return bytes;
}

// Encodes everything but letters, digits, "-", ".", "_" and "~", so a value cannot end its field
// or start another: "a&b" becomes "a%26b", and a space becomes "%20", not "+".
QByteArray formValue(const QString &value)
{
    return QUrl::toPercentEncoding(value);
}
} // namespace

PublishingServiceClient::PublishingServiceClient(ServiceSettings settings, CredentialStore &credentials,
                                                 Console &console, UuidSource &uuids, Scheduler &scheduler,
                                                 QObject *parent)
    : QObject(parent), settings_(std::move(settings)), credentials_(credentials), console_(console), uuids_(uuids),
      scheduler_(scheduler)
{
}

// The key sent with a request may differ from the stored one, so both are listed beside the
// default. The store is read afresh on each call; with no key stored, that entry is an empty
// string.
QStringList PublishingServiceClient::keys(const QString &sentKey) const
{
    return {sentKey, storedAPIKey(), defaultServiceAPIKey()};
}

// Strict parsing rejects malformed text instead of repairing it. fetchCodeImage() parses the same
// string in the same mode, so the address checked here is the one requested.
bool PublishingServiceClient::isCodeImageAddress(const QString &address)
{
    // A user part ("http://service@elsewhere/...") only makes another host look like the
    // service: no code image address has one.
    const QUrl url(address, QUrl::StrictMode);
    return address.size() <= maxCodeAddressLength && isWebAddress(url) && url.userInfo().isEmpty();
}

// Callers append paths such as "apis/..." with no separator, so the configured address must end in
// a slash: without it, a host named example would turn into exampleapis.
QString PublishingServiceClient::serviceBaseURL() const
{
    return settings_.baseUrl.toString();
}

// When the store returns no value the result is empty, which uploadAPIKey() takes as the sign to
// use the default key.
QString PublishingServiceClient::storedAPIKey() const
{
    return credentials_.read(apiKeyName).value_or(QString());
}

// An empty key removes the entry, so that no empty value is stored as if it were a key.
CredentialStore::Result PublishingServiceClient::setStoredAPIKey(const QString &key)
{
    return key.isEmpty() ? credentials_.remove(apiKeyName) : credentials_.write(apiKeyName, key);
}

// Text that fails isValidAPIKey(), not just an empty field, asks the store to remove the present
// key: entering eleven characters has the same effect as clearing the field.
PublishingServiceClient::APIKeyEntry PublishingServiceClient::saveEnteredAPIKey(const QString &entered)
{
    if (!isValidAPIKey(entered)) {
        setStoredAPIKey(QString());
        return {APIKeyEntry::Removed, {}};
    }
    const CredentialStore::Result stored = setStoredAPIKey(entered);
    if (!stored.ok)
        // No secure store: the key is not kept, and the sheet says so.
        return {APIKeyEntry::NotKept, ResultTexts::keyNotKept(stored.error)};
    return {APIKeyEntry::Stored, {}};
}

QString PublishingServiceClient::uploadAPIKey() const
{
    const QString stored = storedAPIKey();
    return stored.isEmpty() ? defaultServiceAPIKey() : stored;
}

// Queues the work on this object's event loop, so a caller gets control back before its callback
// runs, even when a check fails at once. Work still queued when this object is destroyed is
// dropped.
void PublishingServiceClient::deliverLater(std::function<void()> work)
{
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// Sends a multipart form with two parts, the key and the file, built whole in memory. The reply is
// plain text: if it contains "Error", in that exact case, it is the service's message; otherwise
// it is passed on as the code image's address, untrimmed and unchecked, since fetchCodeImage()
// does its own check.
void PublishingServiceClient::uploadModel(const QUrl &fileURL, const QString &apiKey,
                                          std::function<void(UploadResult)> completion)
{
    const QUrl address(serviceBaseURL() + QStringLiteral("apis/objectcapture_catch.php"), QUrl::StrictMode);
    if (!isWebAddress(address)) {
        console_.writeLine(QStringLiteral("Error: the service address is not valid"));
        deliverLater([completion] { completion(UploadResult::failure(QStringLiteral("Error, the service address is not valid."))); });
        return;
    }
    QFile file(fileURL.toLocalFile());
    if (!fileURL.isLocalFile() || !file.open(QIODevice::ReadOnly)) {
        console_.writeLine(QStringLiteral("Error: cannot read the model file: ") + file.errorString());
        deliverLater([completion] { completion(UploadResult::failure(QStringLiteral("Error, the model file could not be read."))); });
        return;
    }

    // A fresh UUID for each upload keeps the boundary from turning up inside the model's bytes,
    // which are not searched for it.
    const QByteArray boundary = "Boundary-" + UuidSource::text(uuids_.next()).toUtf8();
    QByteArray head;
    head += "--" + boundary + "\r\n";
    head += "Content-Disposition: form-data; name=\"apiKey\"\r\n\r\n";
    head += apiKey.toUtf8() + "\r\n";
    head += "--" + boundary + "\r\n";
    head += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quotedFileName(fileURL.fileName()) + "\"\r\n";
    head += "Content-Type: " + mimeType(fileURL).toUtf8() + "\r\n\r\n";
    // The leading line break belongs to the delimiter, not to the file, so the model arrives byte
    // for byte. The two dashes after the boundary close the form.
    const QByteArray tail = "\r\n--" + boundary + "--\r\n";

    // The file is read straight into the one request body.
    const qint64 size = file.size();
    // Reserving the full length lets the tail be appended without copying the model again. With a
    // head of 300 bytes, a file of 1000 and a tail of 50, 1350 are reserved, the body is resized
    // to 1300, and the file is read in at offset 300.
    QByteArray body;
    body.reserve(head.size() + size + tail.size());
    body += head;
    body.resize(head.size() + size);
    const qint64 read = file.read(body.data() + head.size(), size);
    // A file that shrank since its size was taken gives a short read, and one that grew is not at
    // its end. Either stops the upload, so no partial model is sent.
    if (read != size || !file.atEnd()) {
        console_.writeLine(QStringLiteral("Error: cannot read the model file: ") + file.errorString());
        deliverLater([completion] { completion(UploadResult::failure(QStringLiteral("Error, the model file could not be read."))); });
        return;
    }
    file.close();
    body += tail;

    QNetworkRequest request(address);
    // The boundary is named here without the two dashes that precede it in the body.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=" + boundary));
    // A redirect would carry the model and the key elsewhere: it is the service's answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Taken before the body is cleared below; the size gives a large model more time under the
    // total cap.
    const Limits limits{maxUploadReplyBytes, body.size()};
    QNetworkReply *reply = network_.post(request, body);
    // The request holds its own implicitly shared reference to the bytes, so this drops only the
    // local one.
    body.clear();
    LimitedReply::watch(reply, scheduler_, limits, [this, apiKey, completion, limits](QNetworkReply *reply, Outcome outcome) {
        // Gathered when the reply is handled, so a key stored during the upload is covered along
        // with the one sent.
        const QStringList secrets = keys(apiKey);
        if (outcome == Outcome::tooLarge) {
            // The service did answer, with something far too long for an address: the
            // screen treats it as an answer that is no address.
            console_.writeLine(QStringLiteral("Error: ") + LimitedReply::describe(outcome, limits));
            completion(UploadResult::codeImageAddress(QString()));
            return;
        }
        if (outcome != Outcome::finished || ServiceReplies::isTransportFailure(reply)) {
            // A reply aborted at a limit would only report that it was cancelled, so the limit is
            // described instead.
            const QString error = outcome != Outcome::finished ? LimitedReply::describe(outcome, limits) : reply->errorString();
            console_.writeLine(QStringLiteral("Error: ") + ConsoleQuote::of(error, secrets));
            completion(UploadResult::failure(QStringLiteral("Error, please try again later.")));
            return;
        }
        // The status is logged but not judged: an error status or a redirect that is no transport
        // failure still has its body read as the answer.
        console_.writeLine(QStringLiteral("Response: ") + ConsoleQuote::of(replyText(reply), secrets));
        const std::optional<QString> text = utf8Text(reply->readAll());
        // Reached for bytes that are not UTF-8. An empty body decodes to empty text and goes on as
        // an empty address.
        if (!text) {
            console_.writeLine(QStringLiteral("No Data"));
            completion(UploadResult::failure(QStringLiteral("Error, no data received. Please try again later.")));
            return;
        }
        console_.writeLine(QStringLiteral("Data: ") + ConsoleQuote::of(*text, secrets));
        // The alert shows the service's message whole; only the keys are taken out.
        if (text->contains(QLatin1String("Error")))
            completion(UploadResult::failure(ServiceReplies::withoutSecrets(*text, secrets)));
        else
            completion(UploadResult::codeImageAddress(*text));
    });
}

// Ends either in `completion` with a decoded image or in `fail`, which logs the reason and calls
// `failed` if one was given.
void PublishingServiceClient::fetchCodeImage(const QString &address, std::function<void(QImage)> completion,
                                             std::function<void(const CodeImageFailure &)> failed)
{
    using Kind = CodeImageFailure::Kind;
    // The default kind covers addresses, replies and pictures that cannot be used, including one
    // over the size limit. Running out of time counts as transport, an empty body as noData.
    auto fail = [this, failed](const QString &reason, Kind kind = Kind::unusable) {
        // The caller gets the same quoted text as the console, with keys replaced and the length
        // cut.
        const QString quoted = ConsoleQuote::of(reason, keys());
        console_.writeLine(QStringLiteral("Error loading image: ") + quoted);
        if (failed)
            failed(CodeImageFailure{kind, quoted});
    };
    // The address comes from the network: only web addresses are fetched, never local files.
    if (!isCodeImageAddress(address)) {
        deliverLater([fail] { fail(QStringLiteral("not a web address")); });
        return;
    }
    QNetworkRequest request{QUrl(address, QUrl::StrictMode)};
    // Under this policy Qt holds each redirect until redirectAllowed is emitted, so the handler
    // below must answer every one: a redirect left unanswered would wait until the time limit.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply *reply = network_.get(request);
    connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl &target) {
        // The target may be relative; resolving leaves an absolute one unchanged. An abort here
        // does not come from the watcher, so its outcome stays `finished` and the reply's own
        // error reports the failure.
        const QUrl next = reply->url().resolved(target);
        if (isWebAddress(next))
            emit reply->redirectAllowed();
        else
            reply->abort();
    });
    // A GET sends no body, so sentBytes stays 0.
    const Limits limits{maxCodeImageBytes};
    LimitedReply::watch(reply, scheduler_, limits, [completion, fail, limits](QNetworkReply *reply, Outcome outcome) {
        if (outcome == Outcome::tooLarge)
            return fail(QStringLiteral("the image is larger than %1 bytes").arg(maxCodeImageBytes));
        if (outcome != Outcome::finished)
            return fail(LimitedReply::describe(outcome, limits), Kind::transport);
        if (ServiceReplies::isTransportFailure(reply))
            return fail(reply->errorString(), Kind::transport);
        const QByteArray bytes = reply->readAll();
        // Emptiness is tested before the error, so an error reply without a body becomes noData
        // and one with a body becomes unusable; both carry the reply's error text.
        if (bytes.isEmpty())
            return fail(reply->error() != QNetworkReply::NoError ? reply->errorString() : QStringLiteral("no data"), Kind::noData);
        if (reply->error() != QNetworkReply::NoError)
            return fail(reply->errorString());
        QBuffer buffer;
        buffer.setData(bytes);
        // No format is given, so the reader recognises it from the bytes, not from the address or
        // content type. It also opens the buffer itself.
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        // The size is read from the header first: a small file may claim a huge picture.
        if (size.isValid() && (size.width() > maxCodeImageSide || size.height() > maxCodeImageSide))
            return fail(QStringLiteral("the image is larger than %1 pixels across").arg(maxCodeImageSide));
        const QImage image = reader.read();
        if (image.isNull())
            return fail(QStringLiteral("nil"));
        completion(image);
    });
}

// Takes away every occurrence of the suffix and the base address, wherever they stand: the base
// followed by x1 and the suffix leaves x1. An address from another host keeps that host, so the
// result need not be a short code.
QString PublishingServiceClient::codeIdentifier(const QString &imageAddress) const
{
    QString identifier = imageAddress;
    identifier.remove(imageAddressSuffix);
    const QString base = serviceBaseURL();
    if (!base.isEmpty())
        identifier.remove(base);
    return identifier;
}

// Each path ends in "id=", so the identifier has to come last. None when the configured base
// address does not make a web address.
std::optional<QUrl> PublishingServiceClient::customisationPageURL(CustomisationPage page,
                                                                  const QString &codeIdentifier) const
{
    QString path;
    switch (page) {
    case CustomisationPage::scaleModel:
        path = QStringLiteral("apis/scale3dmodel.php?id=");
        break;
    case CustomisationPage::bannerCustomisation:
        path = QStringLiteral("apis/bannercustomization.php?id=");
        break;
    case CustomisationPage::designCustomisation:
        path = QStringLiteral("qrcustom/?lang=en&id=");
        console_.writeLine(QStringLiteral("Modified URL String: ") + ConsoleQuote::of(codeIdentifier, keys()));
        break;
    }
    // The identifier comes from the network: encoded, it stays one query value.
    const QUrl url(serviceBaseURL() + path + QString::fromLatin1(QUrl::toPercentEncoding(codeIdentifier)),
                   QUrl::StrictMode);
    if (!isWebAddress(url))
        return std::nullopt;
    return url;
}

// The reply is sorted in a fixed order: transport failure, status outside 200 to 299, no readable
// text, then saved or rejected by what the text says. This handler logs nothing; the result
// carries the details to the caller.
void PublishingServiceClient::saveToAccount(const QString &apiKey, const QString &codeIdentifier,
                                            std::function<void(SaveToAccountResult)> completion)
{
    const QUrl address(serviceBaseURL() + QStringLiteral("apis/objectcapture_savetoaccount.php"), QUrl::StrictMode);
    if (!isWebAddress(address)) {
        console_.writeLine(QStringLiteral("Invalid URL"));
        return;
    }
    QNetworkRequest request(address);
    // A form-encoded body with its content type: the service fills its form fields only for it.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    // A redirect would carry the key elsewhere: it is the service's answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const QByteArray body = "key=" + formValue(apiKey) + "&code=" + formValue(codeIdentifier);
    QNetworkReply *reply = network_.post(request, body);
    const Limits limits{maxSaveReplyBytes, body.size()};
    LimitedReply::watch(reply, scheduler_, limits, [completion, limits](QNetworkReply *reply, Outcome outcome) {
        SaveToAccountResult result;
        if (outcome != Outcome::finished || ServiceReplies::isTransportFailure(reply)) {
            result.kind = SaveToAccountResult::Kind::transportFailure;
            // Set outright because the reply may hold no error of its own: one found too large
            // after it had already ended is not aborted.
            result.error = outcome == Outcome::finished ? reply->error() : QNetworkReply::OperationCanceledError;
            result.errorText = outcome == Outcome::finished ? reply->errorString() : LimitedReply::describe(outcome, limits);
            completion(result);
            return;
        }
        const int status = ServiceReplies::httpStatus(reply);
        // Redirects are not followed, so a 302 lands here too.
        if (status < 200 || status > 299) {
            result.kind = SaveToAccountResult::Kind::serverFailure;
            completion(result);
            return;
        }
        const QByteArray bytes = reply->readAll();
        // Empty bytes are caught first: utf8Text() would turn them into an empty string, which
        // would count as rejected instead of noResult.
        const std::optional<QString> text = bytes.isEmpty() ? std::nullopt : utf8Text(bytes);
        if (!text) {
            result.kind = SaveToAccountResult::Kind::noResult;
            completion(result);
            return;
        }
        // Trimming lets "OK" with a line break after it count as saved, while "ok" or "OK done" is
        // rejected. The body below keeps the untrimmed text.
        result.kind = text->trimmed() == QLatin1String("OK") ? SaveToAccountResult::Kind::saved
                                                              : SaveToAccountResult::Kind::rejected;
        result.body = *text;
        completion(result);
    });
}

// Counts characters as a reader sees them, so a letter with a combining accent is one. The finder
// starts at 0 and returns each later boundary, the end included: "abc" gives 1, 2, 3 and then -1,
// a count of three. Empty text gives -1 at once.
bool PublishingServiceClient::isValidAPIKey(const QString &key)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, key);
    int characters = 0;
    while (finder.toNextBoundary() != -1)
        ++characters;
    return characters == 12;
}

// The platform's registry is asked first, and the table only for extensions it does not know.
// Lowercasing makes "USDZ" and "usdz" alike.
QString PublishingServiceClient::mimeType(const QUrl &fileURL)
{
    // By the extension alone: the registry would also match whole names like "README".
    const QString extension = QFileInfo(fileURL.fileName()).suffix().toLower();
    if (extension.isEmpty())
        return QStringLiteral("application/octet-stream");
    static const QMimeDatabase database;
    // The made-up name "file." plus the extension keeps the real name out of the lookup, and
    // matching by extension opens no file.
    const QMimeType type = database.mimeTypeForFile(QStringLiteral("file.") + extension, QMimeDatabase::MatchExtension);
    // The default type is application/octet-stream, the registry's way of saying it found no
    // match.
    if (type.isValid() && !type.isDefault())
        return type.name();
    // IANA registrations the platform's registry may lack.
    static const QHash<QString, QString> registered{
        {QStringLiteral("usdz"), QStringLiteral("model/vnd.usdz+zip")},
        {QStringLiteral("usda"), QStringLiteral("model/vnd.usda")},
        {QStringLiteral("glb"), QStringLiteral("model/gltf-binary")},
        {QStringLiteral("gltf"), QStringLiteral("model/gltf+json")},
        {QStringLiteral("obj"), QStringLiteral("model/obj")},
        {QStringLiteral("stl"), QStringLiteral("model/stl")},
        {QStringLiteral("3mf"), QStringLiteral("model/3mf")},
    };
    return registered.value(extension, QStringLiteral("application/octet-stream"));
}
