/*
 * Converts a modeling state to JSON and back, and keeps it in a file in the code's folder. There
 * are two forms: toStatusJson() gives the public one, and toJson() extends it with the full error
 * and the service's own fields for write(). read() goes the other way through fromJson(), which
 * turns down objects it does not recognise. A field added to the stored form has to be added to
 * both toJson() and fromJson(), or it is lost at a restart.
 */
#include "ModelingStatus.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace {
// fromJson() finds a state by trying these. A state missing here could be written but not read
// back, and its job would be skipped at the next restart.
const ModelingStatus::State kStates[] = {ModelingStatus::State::modeling, ModelingStatus::State::ready,
                                         ModelingStatus::State::failed};
}

// These names are part of the stored file, so changing one makes files already written with it
// unreadable to fromJson().
QString ModelingStatus::stateName(State state)
{
    switch (state) {
    case State::modeling: return QStringLiteral("modeling");
    case State::ready: return QStringLiteral("ready");
    case State::failed: return QStringLiteral("failed");
    }
    return {};
}

QString ModelingStatus::stageText(const QString &stage)
{
    static const QHash<QString, QString> texts{
        {QStringLiteral("queued"), QStringLiteral("Waiting for its turn")},
        {QStringLiteral("pickingFrames"), QStringLiteral("Picking frames from the video")},
        {QStringLiteral("preProcessing"), QStringLiteral("Pre-processing")},
        {QStringLiteral("imageAlignment"), QStringLiteral("Aligning images")},
        {QStringLiteral("pointCloudGeneration"), QStringLiteral("Generating the point cloud")},
        {QStringLiteral("meshGeneration"), QStringLiteral("Generating the mesh")},
        {QStringLiteral("textureMapping"), QStringLiteral("Mapping the texture")},
        {QStringLiteral("optimization"), QStringLiteral("Optimizing")},
        {QStringLiteral("completed"), QStringLiteral("Completed")},
    };
    // A stage without a text here is shown under its own name.
    return texts.value(stage, stage);
}

QJsonObject ModelingStatus::toStatusJson() const
{
    QJsonObject object{{QStringLiteral("state"), stateName(state)},
                       {QStringLiteral("stage"), stage},
                       {QStringLiteral("fraction"), std::round(fraction * 1000) / 1000},
                       {QStringLiteral("error"), state == State::failed ? QJsonValue(publicError()) : QJsonValue()}};
    // Before that the figures are left out altogether, and fromJson() reads the missing ones as 0.
    if (state == State::ready) {
        object.insert(QStringLiteral("frames"), frames);
        object.insert(QStringLiteral("triangles"), triangles);
        object.insert(QStringLiteral("bytes"), bytes);
        object.insert(QStringLiteral("peakMemoryBytes"), peakMemoryBytes);
        object.insert(QStringLiteral("seconds"), std::round(seconds * 10) / 10);
    }
    return object;
}

QString ModelingStatus::publicError() const
{
    // A reason may name a folder or a take on the server ("cannot open /srv/..."): any
    // word with a slash in it goes.
    QStringList words = error.split(QLatin1Char(' '));
    // The words are replaced in place: "cannot open /srv/take" becomes "cannot open (a file)". The
    // test looks only for a slash, so "I/O error" also turns into "(a file) error".
    for (QString &word : words)
        if (word.contains(QLatin1Char('/')) || word.contains(QLatin1Char('\\')))
            word = QStringLiteral("(a file)");
    return words.join(QLatin1Char(' '));
}

QJsonObject ModelingStatus::toJson() const
{
    QJsonObject object = toStatusJson();
    // Replaces the shortened public error that toStatusJson() put under the same key.
    object.insert(QStringLiteral("error"), state == State::failed ? QJsonValue(error) : QJsonValue());
    if (!worker.isEmpty())
        object.insert(QStringLiteral("worker"), worker);
    object.insert(QStringLiteral("take"), take);
    // ModelingQueue::resume() orders jobs by this time, so the milliseconds are kept. fromJson()
    // has to parse with the same format.
    object.insert(QStringLiteral("queuedAt"), queuedAt.toString(Qt::ISODateWithMs));
    object.insert(QStringLiteral("attempts"), attempts);
    return object;
}

std::optional<ModelingStatus> ModelingStatus::fromJson(const QJsonObject &object)
{
    ModelingStatus status;
    const QString state = object.value(QStringLiteral("state")).toString();
    bool known = false;
    for (State s : kStates)
        if (stateName(s) == state) {
            status.state = s;
            known = true;
        }
    // The name is later joined to the code's folder to find the take, so it has to be a bare file
    // name: "a/b" and ".." are both turned down.
    status.take = object.value(QStringLiteral("take")).toString();
    // The take is named by the service itself; anything else is not ours.
    if (!known || status.take.isEmpty() || status.take.contains('/') || status.take.startsWith('.'))
        return std::nullopt;
    status.stage = object.value(QStringLiteral("stage")).toString();
    // Holds the 0 to 1 range whatever the file says: 1.7 is read as 1, and a missing or
    // non-numeric value as 0.
    status.fraction = std::clamp(object.value(QStringLiteral("fraction")).toDouble(), 0.0, 1.0);
    status.error = object.value(QStringLiteral("error")).toString();
    status.queuedAt = QDateTime::fromString(object.value(QStringLiteral("queuedAt")).toString(), Qt::ISODateWithMs);
    status.attempts = object.value(QStringLiteral("attempts")).toInt();
    status.frames = object.value(QStringLiteral("frames")).toInt();
    status.triangles = object.value(QStringLiteral("triangles")).toInteger();
    status.bytes = object.value(QStringLiteral("bytes")).toInteger();
    status.peakMemoryBytes = object.value(QStringLiteral("peakMemoryBytes")).toInteger();
    status.seconds = object.value(QStringLiteral("seconds")).toDouble();
    status.worker = object.value(QStringLiteral("worker")).toString();
    return status;
}

// A missing file, broken JSON and a rejected object all give the same empty result, which callers
// take as a code without modeling.
std::optional<ModelingStatus> ModelingStatus::read(const QString &codeFolder)
{
    QFile file(QDir(codeFolder).filePath(fileName()));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isObject() ? fromJson(document.object()) : std::nullopt;
}

bool ModelingStatus::write(const QString &codeFolder) const
{
    // QSaveFile writes to a temporary file that takes the real name at commit(). After a short
    // write commit() is not reached, and the previous state stays whole. The folder has to exist,
    // as nothing here creates it.
    QSaveFile file(QDir(codeFolder).filePath(fileName()));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray data = QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
    return file.write(data) == data.size() && file.commit();
}
