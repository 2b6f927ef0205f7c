#pragma once

#include <QHash>
#include <QString>

#include <optional>

// The platform's secure credential store, offered synchronously: values are loaded
// once at start and every write goes through to the store before it returns.
class CredentialStore {
public:
    struct Result {
        bool ok = true;
        QString error; // empty when ok
    };

    virtual ~CredentialStore() = default;
    virtual std::optional<QString> read(const QString &key) const = 0;
    virtual Result write(const QString &key, const QString &value) = 0;
    virtual Result remove(const QString &key) = 0;
};
