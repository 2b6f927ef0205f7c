/*
 * Keeps a table of issued codes in memory in step with one folder per code on disk, where a
 * meta.json is what makes a folder count as a code. Startup fills the table from those folders.
 * Storing a file or linking an account writes to disk first and changes the table only once that
 * has worked, so lookups need the table alone. A file comes in by two steps: the caller writes it
 * to a path of its own, then hands that path over to be moved into the new code's folder.
 */
#include "CodeStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

namespace {
// "Chair.USDZ" gives ".usdz"; a name without a suffix, or with one longer than eight characters,
// gives an empty string and the file is stored as plain "model".
QString safeSuffix(const QString &name)
{
    static const QRegularExpression alnum(QStringLiteral("^[A-Za-z0-9]{1,8}$"));
    const QString suffix = QFileInfo(name).suffix();
    return alnum.match(suffix).hasMatch() ? QLatin1Char('.') + suffix.toLower() : QString();
}
} // namespace

CodeStore::CodeStore(QString folder) : folder_(std::move(folder)) {}

bool CodeStore::isCodeId(const QString &text)
{
    static const QRegularExpression codeIdPattern(QStringLiteral("^[a-z0-9]{10}$"));
    return codeIdPattern.match(text).hasMatch();
}

bool CodeStore::writeWhole(const QString &path, QByteArrayView data)
{
    // QSaveFile writes to a temporary file that commit() renames over `path`; the early returns
    // leave without a commit, so an older file there stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(data.data(), data.size()) != data.size())
        return false;
    return file.commit();
}

void CodeStore::load()
{
    const QDir folder(folder_);
    for (const QString &id : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile meta(folder.filePath(id + QStringLiteral("/meta.json")));
        // Passes over folders that are not codes, such as an "incoming-…-served" one left behind,
        // instead of failing the start.
        if (!isCodeId(id) || !meta.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject object = QJsonDocument::fromJson(meta.readAll()).object();
        // The file is one inside the code's folder, whatever the folder holds.
        const QString file = object.value(QStringLiteral("file")).toString();
        if (file.isEmpty() || file.contains('/') || file.contains('\\') || file == QLatin1String("..")
            || file == QLatin1String("."))
            continue;
        codes_.insert(id, Code{object.value(QStringLiteral("name")).toString(), folder.filePath(id + '/' + file),
                               object.value(QStringLiteral("contentType")).toString(), folder.filePath(id),
                               object.value(QStringLiteral("account")).toString().toLatin1()});
    }
}

std::optional<CodeStore::Code> CodeStore::find(const QString &id) const
{
    const auto it = codes_.constFind(id);
    if (it == codes_.constEnd())
        return std::nullopt;
    return *it;
}

QString CodeStore::incomingPath() const
{
    return QDir(folder_).filePath(QStringLiteral("incoming-%1").arg(QRandomGenerator::global()->generate64()));
}

QString CodeStore::store(const QString &name, const QString &contentType, const QString &sourcePath, QString *error)
{
    const QString id = newCodeId();
    QDir folder(QDir(folder_).filePath(id));
    const QString fileName = QStringLiteral("model") + safeSuffix(name);
    const Code code{name, folder.filePath(fileName), contentType, folder.path(), {}};
    // The folder must exist before the move, and meta.json comes last: load() ignores a folder
    // where the work stopped before it.
    if (!folder.mkpath(QStringLiteral(".")) || !QFile::rename(sourcePath, code.filePath) || !writeMeta(code)) {
        *error = QStringLiteral("cannot store the file");
        return {};
    }
    codes_.insert(id, code);
    return id;
}

bool CodeStore::writeMeta(const Code &code)
{
    QJsonObject meta{{QStringLiteral("name"), code.name},
                     {QStringLiteral("file"), QFileInfo(code.filePath).fileName()},
                     {QStringLiteral("contentType"), code.contentType}};
    if (!code.account.isEmpty())
        meta.insert(QStringLiteral("account"), QString::fromLatin1(code.account));
    return writeWhole(QDir(code.folder).filePath(QStringLiteral("meta.json")), QJsonDocument(meta).toJson());
}

QByteArray CodeStore::keyHash(const QString &apiKey)
{
    return QCryptographicHash::hash(apiKey.toUtf8(), QCryptographicHash::Sha256).toHex();
}

bool CodeStore::saveToAccount(const QString &id, const QString &apiKey)
{
    const auto it = codes_.find(id);
    if (it == codes_.end())
        return false;
    // Changed as a copy, so a failed write leaves the table saying the same as the disk.
    Code linked = *it;
    linked.account = keyHash(apiKey);
    if (!writeMeta(linked))
        return false;
    *it = linked;
    return true;
}

bool CodeStore::isOwner(const QString &id, const QString &apiKey) const
{
    const auto it = codes_.constFind(id);
    return it != codes_.constEnd() && !it->account.isEmpty() && !apiKey.isEmpty() && it->account == keyHash(apiKey);
}

QString CodeStore::newCodeId() const
{
    // bounded(36) gives 0 to 35, which never reaches the literal's closing null.
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (;;) {
        QString id;
        for (int i = 0; i < 10; ++i)
            id += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(36)]);
        if (!codes_.contains(id))
            return id;
    }
}
