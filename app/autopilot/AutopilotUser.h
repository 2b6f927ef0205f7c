#pragma once

#include "DocumentsFolder.h"
#include "Scheduler.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

class QQuickItem;
class SimulatedPhone;

// A careful user who walks one path of the application on the simulated phone: it looks
// at what the screens show a few times a second and taps what a person would tap. It acts
// only through the screens (their properties and actions, as their drawing uses them),
// never past them, and says in one line what it sees and does.
class AutopilotUser : public QObject {
    Q_OBJECT

public:
    enum class Path { photo, video };

    struct Services {
        Scheduler &scheduler;
        const DocumentsFolder &documents;
        SimulatedPhone &phone; // the user walks with it
        std::function<void(const QString &)> narrate;
        QString userAPIKey;    // what the user types into the account field
        double giveUpAfterSeconds = 1800; // of the application's clock
    };

    // `contentView` is the root screen; `screenRoot` holds what the drawing created
    // (the sheets' screens are found below it).
    AutopilotUser(Path path, QObject *contentView, QObject *screenRoot, Services services, QObject *parent = nullptr);
    ~AutopilotUser() override;

    void start();
    bool isFinished() const { return finished_; }
    bool succeeded() const { return succeeded_; }
    // The step that failed, a colon, and what the user saw: "generating: ...".
    QString failure() const { return failure_; }
    // Files the path produced, for the summary.
    QStringList producedFiles() const { return producedFiles_; }

signals:
    void finished(bool success);

private:
    enum class Step {
        // photo
        capturing, reconstructing, generating, openingAccountField, savingToAccount, viewingInAR, viewing,
        // video
        waitingForCamera, recording, confirmingTake, uploading,
        done
    };

    // A step that does not move on within its time fails the path at once, with its name.
    void enterStep(Step step);
    static Scheduler::Duration deadline(Step step);
    static QString stepName(Step step);
    void look();
    void lookAtPhotoPath();
    void lookAtCaptureScreen();
    void lookAtResultSheet();
    void lookAtVideoPath();
    // Drags the drawn box's handle to the box the user wants; true when it did.
    bool fitBoxOnScreen();
    void drag(QQuickItem *item, const QPointF &from, const QPointF &to);
    void walk();
    void say(const QString &line);
    void sayOnce(const QString &key, const QString &line);
    void succeed();
    void fail(const QString &why);
    QObject *findScreen(const char *className) const;
    QString documentsFile(const QString &nameFilter) const;

    Path path_;
    QPointer<QObject> contentView_;
    QPointer<QObject> screenRoot_;
    Services services_;
    Step step_;
    QDateTime stepStartedAt_;
    TimerHandle glance_;
    TimerHandle walking_;
    QDateTime startedAt_;
    QDateTime lastCaptureTap_;
    QDateTime lastStep_;
    QHash<QString, QString> lastSaid_;
    bool boxFitted_ = false; // for the box drawn now
    int lastProgressDecile_ = -1;
    int lastShots_ = -1;
    int lastTenSeconds_ = -1;
    bool finished_ = false;
    bool succeeded_ = false;
    QString failure_;
    QStringList producedFiles_;
};
