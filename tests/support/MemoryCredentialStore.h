/*
 * Keeps credentials in a public hash, so a test can seed or inspect them directly and make writes
 * fail on demand.
 */
#pragma once

#include "CredentialStore.h"

// Test double for screens whose tests are not about the secure store itself.
class MemoryCredentialStore final : public CredentialStore {
public:
    std::optional<QString> read(const QString &key) const override
    {
        const auto it = values.constFind(key);
        // A missing key gives nullopt, while a stored empty string comes back as a value.
        return it == values.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    Result write(const QString &key, const QString &value) override
    {
        // A refused write leaves any earlier value in place.
        if (failWrites)
            return Result{false, QStringLiteral("The secure store is not available.")};
        values.insert(key, value);
        return {};
    }
    Result remove(const QString &key) override
    {
        values.remove(key);
        return {};
    }

    QHash<QString, QString> values;
    bool failWrites = false;
};
