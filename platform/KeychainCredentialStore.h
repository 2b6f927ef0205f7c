#pragma once

#include "CredentialStore.h"
#include "Logging.h"

#include <QStringList>

// QtKeychain underneath: the Secret Service on Linux, the Keychain/Keystore on phones.
// When no secure store answers, nothing is kept: there is no plain-text fallback.
class KeychainCredentialStore final : public CredentialStore {
public:
    KeychainCredentialStore(QString serviceName, Logger logger, const QStringList &keysToLoad);

    std::optional<QString> read(const QString &key) const override;
    Result write(const QString &key, const QString &value) override;
    Result remove(const QString &key) override;

    // False when loading found no secure store to talk to.
    bool isAvailable() const { return available_; }

private:
    QString serviceName_;
    Logger logger_;
    QHash<QString, QString> values_;
    bool available_ = true;
};
