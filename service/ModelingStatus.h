#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

// Where the modeling of one code's take stands. Kept on disk in the code's folder as
// "modeling.json" (written only by the service), so it survives a restart.
struct ModelingStatus {
    enum class State { modeling, ready, failed };

    State state = State::modeling;
    QString stage = QStringLiteral("queued"); // see stageText()
    double fraction = 0;                      // of the whole job, 0...1
    QString error;                            // why it failed
    QString take;                             // the take's file name in the code's folder
    QDateTime queuedAt;
    int attempts = 0;                         // worker runs started; a restart interrupts one
    // Once ready:
    int frames = 0;
    qint64 triangles = 0;
    qint64 bytes = 0;
    qint64 peakMemoryBytes = 0; // of the worker that built it
    double seconds = 0; // from queued to ready
    QString worker;     // the pool worker that ran the job last; empty for the local runner

    static QString stateName(State state);
    // What the code's page says for a stage name.
    static QString stageText(const QString &stage);

    // The answer of "<code>/status", for anyone who has the code: state, stage, fraction
    // and error (null unless failed; no server paths); the model's figures once ready.
    // Which machine built it and where things lie stay with the operators.
    QJsonObject toStatusJson() const;
    // Why it failed, as the public may read it: the reason with its paths taken out.
    QString publicError() const;

    // Everything, as kept on disk and shown to operators: the worker, the full error,
    // the take's file, when it was queued and the attempts.
    QJsonObject toJson() const;
    static std::optional<ModelingStatus> fromJson(const QJsonObject &object);

    static QString fileName() { return QStringLiteral("modeling.json"); }
    static std::optional<ModelingStatus> read(const QString &codeFolder);
    bool write(const QString &codeFolder) const;
};
