#pragma once

#include "CredentialStore.h"
#include "ServiceSettings.h"

#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class Console;
class Scheduler;
class UuidSource;

enum class CustomisationPage { scaleModel, bannerCustomisation, designCustomisation };

struct UploadResult {
    enum class Kind { codeImageAddress, failure };
    Kind kind = Kind::failure;
    QString text; // the code image address, or the failure's message

    static UploadResult codeImageAddress(QString address) { return {Kind::codeImageAddress, std::move(address)}; }
    static UploadResult failure(QString message) { return {Kind::failure, std::move(message)}; }
};

struct SaveToAccountResult {
    enum class Kind { saved, rejected, transportFailure, serverFailure, noResult };
    Kind kind = Kind::noResult;
    QString body;                                            // saved, rejected: the untrimmed reply body
    QNetworkReply::NetworkError error = QNetworkReply::NoError; // transportFailure
    QString errorText; // transportFailure: the error's text form (quote it through ConsoleQuote)
};

// The Elomir web service protocol: model upload, code image, identifiers and
// customisation page addresses, saving a code to the user's account, and the API
// key rules. Every completion runs on the thread that owns the client (the main thread).
// Why a code image was not obtained: no answer came, the answer had no bytes, or its bytes
// were no code image that may be shown. `reason` is the console line's text.
struct CodeImageFailure {
    enum class Kind { transport, noData, unusable };
    Kind kind = Kind::unusable;
    QString reason;
};

class PublishingServiceClient : public QObject {
    Q_OBJECT
public:
    PublishingServiceClient(ServiceSettings settings, CredentialStore &credentials, Console &console,
                            UuidSource &uuids, Scheduler &scheduler, QObject *parent = nullptr);

    // Base of every service address, as text ending in "/".
    QString serviceBaseURL() const;
    QString defaultServiceAPIKey() const { return settings_.appApiKey; }
    const ServiceSettings &settings() const { return settings_; }

    // The user's key from the credential store; empty when there is none.
    QString storedAPIKey() const;
    // Writing the empty text removes the key.
    CredentialStore::Result setStoredAPIKey(const QString &key);
    // The key sheet's save: a valid key is stored, anything else removes the stored one.
    struct APIKeyEntry {
        enum Outcome { Stored, NotKept, Removed } outcome;
        QString error; // NotKept: what the sheet shows
    };
    APIKeyEntry saveEnteredAPIKey(const QString &entered);
    // The key an upload sends: the user's, else the application's own.
    QString uploadAPIKey() const;

    void uploadModel(const QUrl &fileURL, const QString &apiKey, std::function<void(UploadResult)> completion);
    // `completion` runs only when an image was obtained; otherwise `failed` runs, with the
    // reason (the console line's text).
    void fetchCodeImage(const QString &address, std::function<void(QImage)> completion,
                        std::function<void(const CodeImageFailure &)> failed = {});
    QString codeIdentifier(const QString &imageAddress) const;
    std::optional<QUrl> customisationPageURL(CustomisationPage page, const QString &codeIdentifier) const;
    void saveToAccount(const QString &apiKey, const QString &codeIdentifier,
                       std::function<void(SaveToAccountResult)> completion);

    static bool isValidAPIKey(const QString &key);
    static QString mimeType(const QUrl &fileURL);
    // A code image address the app may fetch: an absolute http(s) address of sane length.
    static bool isCodeImageAddress(const QString &address);

    // Every key a reply might echo: `sentKey`, the stored one and the application's own.
    // Console lines quote outside text only through ConsoleQuote with these.
    QStringList keys(const QString &sentKey = {}) const;

    // Reply sizes: a code address and a save-to-account answer are short texts; a code
    // image is a PNG of a few hundred kilobytes.
    static constexpr qint64 maxUploadReplyBytes = 8 * 1024;
    static constexpr qint64 maxSaveReplyBytes = 8 * 1024;
    static constexpr qint64 maxCodeImageBytes = 8 * 1024 * 1024;
    static constexpr int maxCodeImageSide = 4096;
    static constexpr qsizetype maxCodeAddressLength = 2048;
    static inline const QString imageAddressSuffix = QStringLiteral("/ar?default=1&size=1000");

private:
    void deliverLater(std::function<void()> work);

    ServiceSettings settings_;
    CredentialStore &credentials_;
    Console &console_;
    UuidSource &uuids_;
    Scheduler &scheduler_;
    QNetworkAccessManager network_;
};
