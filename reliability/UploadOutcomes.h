#pragma once

#include <QHash>
#include <QObject>
#include <QStringList>

// The outcomes a chunked upload reports, in the order they come, read from the
// recorder's published flags as its screen reads them: "complete" (uploadCompleted),
// "refused" (showNoSlotAvailableAlert), "failed" (showUploadFailedAlert, where the
// recorder has it). A flag that turns true is one outcome.
class UploadOutcomes : public QObject {
    Q_OBJECT
public:
    explicit UploadOutcomes(QObject *recorder);

    const QStringList &outcomes() const { return outcomes_; }

private slots:
    void flagChanged();

private:
    QObject *recorder_;
    QList<QPair<QByteArray, QString>> flags_; // property, outcome
    QHash<QByteArray, bool> last_;
    QStringList outcomes_;
};
