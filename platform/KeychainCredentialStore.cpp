/*
 * Keeps credentials in the system's secure store with an in-memory copy in front of it. The
 * constructor loads the listed keys once, and read answers from that copy alone, so a stored key
 * that was not listed looks absent until it is written here. Write and remove change the store
 * first and the copy only after it agreed, which keeps the two in step when the store refuses.
 */
#include "KeychainCredentialStore.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>

namespace {

// QtKeychain jobs are asynchronous; the behaviour reads and writes synchronously, so
// each job is waited for on a local loop. Jobs are short (a D-Bus round trip).
template <typename Job>
void runToCompletion(Job &job)
{
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    // Jobs delete themselves after finishing by default; these live on the caller's stack, so that
    // must be off before the start.
    job.setAutoDelete(false);
    job.start();
    loop.exec();
}

} // namespace

KeychainCredentialStore::KeychainCredentialStore(QString serviceName, Logger logger, const QStringList &keysToLoad)
    : serviceName_(std::move(serviceName)), logger_(std::move(logger))
{
    for (const QString &key : keysToLoad) {
        QKeychain::ReadPasswordJob job(serviceName_);
        job.setKey(key);
        runToCompletion(job);
        if (job.error() == QKeychain::NoError) {
            values_.insert(key, job.textData());
        } else if (job.error() != QKeychain::EntryNotFound) {
            // A missing entry is normal and leaves the store available; other errors mark it
            // unavailable, and loading goes on with the next key.
            available_ = false;
            logger_.error("Credential store unavailable reading %s: %s", {key, job.errorString()});
        }
    }
}

std::optional<QString> KeychainCredentialStore::read(const QString &key) const
{
    const auto it = values_.constFind(key);
    if (it == values_.constEnd())
        return std::nullopt;
    return *it;
}

CredentialStore::Result KeychainCredentialStore::write(const QString &key, const QString &value)
{
    QKeychain::WritePasswordJob job(serviceName_);
    job.setKey(key);
    job.setTextData(value);
    job.setInsecureFallback(false);
    runToCompletion(job);
    if (job.error() != QKeychain::NoError) {
        logger_.error("Credential store refused to keep %s: %s", {key, job.errorString()});
        return Result{false, job.errorString()};
    }
    values_.insert(key, value);
    return {};
}

CredentialStore::Result KeychainCredentialStore::remove(const QString &key)
{
    QKeychain::DeletePasswordJob job(serviceName_);
    job.setKey(key);
    runToCompletion(job);
    // Removing a key the store does not hold counts as success.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
        logger_.error("Credential store refused to remove %s: %s", {key, job.errorString()});
        return Result{false, job.errorString()};
    }
    values_.remove(key);
    return {};
}
