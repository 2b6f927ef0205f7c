/*
 * Keeps one capture's sessions, folders and interface flags together and drives them from a single
 * state value that both C++ and QML can write. A state write goes to applyStateChange with the old
 * and new values. Session updates come the other way, as streams read by listeners that hand each
 * value to a private member function. Listeners belong to the capture session they read, so they
 * have to be attached and detached along with it.
 */
#pragma once

#include "CaptureFolderManager.h"
#include "CaptureTypes.h"
#include "Console.h"
#include "DocumentsFolder.h"
#include "Logging.h"
#include "ObjectCaptureSession.h"
#include "PhotogrammetrySession.h"
#include "Scheduler.h"
#include "TimedMessageList.h"

#include <QFuture>
#include <QObject>
#include <QSettings>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The central model of the photo capture flow. Every write of `state` runs that state's
// side effects: starting a capture, starting reconstruction, clearing up, reporting.
class AppDataModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(ObjectCapture::Session *objectCaptureSession READ objectCaptureSession NOTIFY objectCaptureSessionChanged)
    Q_PROPERTY(TimedMessageList *messageList READ messageList CONSTANT)
    Q_PROPERTY(ElomirCore::ModelState state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(ElomirCore::OrbitState orbitState READ orbitState WRITE setOrbitState NOTIFY orbitStateChanged)
    Q_PROPERTY(ElomirCore::Orbit orbit READ orbit WRITE setOrbit NOTIFY orbitChanged)
    Q_PROPERTY(bool isObjectFlipped READ isObjectFlipped WRITE setIsObjectFlipped NOTIFY isObjectFlippedChanged)
    Q_PROPERTY(bool hasIndicatedFlipObjectAnyway READ hasIndicatedFlipObjectAnyway WRITE setHasIndicatedFlipObjectAnyway NOTIFY hasIndicatedFlipObjectAnywayChanged)
    Q_PROPERTY(bool showAlert READ showAlert WRITE setShowAlert NOTIFY showAlertChanged)
    Q_PROPERTY(bool lidarEquipped READ lidarEquipped NOTIFY lidarEquippedChanged)
    Q_PROPERTY(QString alertMessage READ alertMessage NOTIFY alertMessageChanged)
    Q_PROPERTY(bool showPreviewModel READ showPreviewModel NOTIFY showPreviewModelChanged)

public:
    // The model copies this struct, but the copy still holds references, so every service must
    // outlive the model. The documents folder is const because the model only reads from it.
    struct Services {
        Logging &logging;
        Console &console;
        QSettings &settings;
        const DocumentsFolder &documents;
        Scheduler &scheduler;
        ObjectCapture::SessionFactory &captureSessions;
        Photogrammetry::SessionFactory &reconstructionSessions;
    };

    // Construction ends by writing `ready`, which starts the first capture.
    explicit AppDataModel(const Services &services, QObject *parent = nullptr);
    ~AppDataModel() override;

    // The process's one instance, made once by the composition root.
    static AppDataModel &createShared(const Services &services);
    // Takes no services and so cannot build an instance itself: createShared() must have run
    // first.
    static AppDataModel &shared();

    // Callers only borrow the session and folder pointers. Each is null while the model holds no
    // such object and dangles once the model replaces or drops it, so ask again rather than
    // storing one.
    ObjectCapture::Session *objectCaptureSession() const { return objectCaptureSession_.get(); }
    Photogrammetry::Session *photogrammetrySession() const { return photogrammetrySession_.get(); }
    CaptureFolderManager *scanFolderManager() const { return scanFolderManager_.get(); }
    TimedMessageList *messageList() const { return messageList_; }

    ModelState state() const { return state_; }
    void setState(ModelState state);
    OrbitState orbitState() const { return orbitState_; }
    void setOrbitState(OrbitState state);
    Orbit orbit() const { return orbit_; }
    void setOrbit(Orbit orbit);
    bool isObjectFlipped() const { return isObjectFlipped_; }
    void setIsObjectFlipped(bool value);
    bool hasIndicatedFlipObjectAnyway() const { return hasIndicatedFlipObjectAnyway_; }
    void setHasIndicatedFlipObjectAnyway(bool value);
    bool showAlert() const { return showAlert_; }
    void setShowAlert(bool value);
    bool lidarEquipped() const { return lidarEquipped_; }
    QString alertMessage() const { return alertMessage_; }
    // Neither this nor currentFeedback() is a property with its own change signal, so QML cannot
    // bind to them and C++ callers read them when needed.
    const std::optional<ObjectCapture::Error> &error() const { return error_; }
    bool showPreviewModel() const { return showPreviewModel_; }
    const ObjectCapture::FeedbackSet &currentFeedback() const { return currentFeedback_; }

    bool startNewCapture();
    // Throws Photogrammetry::Error when the session cannot be made.
    void startReconstruction();
    Q_INVOKABLE void reset();
    // The showPreviewModel property has no WRITE accessor, so QML asks for a change through this
    // call.
    Q_INVOKABLE void setPreviewModelVisible(bool visible);

    // The background removal of the last snapshots folder (finished when none ran).
    QFuture<void> snapshotsDeletion() const { return snapshotsDeletion_; }

signals:
    void objectCaptureSessionChanged();
    void stateChanged();
    void orbitStateChanged();
    void orbitChanged();
    void isObjectFlippedChanged();
    void hasIndicatedFlipObjectAnywayChanged();
    void showAlertChanged();
    void lidarEquippedChanged();
    void alertMessageChanged();
    void showPreviewModelChanged();

private:
    // Lets SessionPtr run the model's own code when a session is let go. The unique_ptr does not
    // call it for a null pointer.
    struct SessionDeleter {
        void operator()(ObjectCapture::Session *session) const;
    };
    using SessionPtr = std::unique_ptr<ObjectCapture::Session, SessionDeleter>;

    // Gets both ends of the transition, so that a side effect can depend on the state being left
    // as well as on the one entered.
    void applyStateChange(ModelState from, ModelState to);
    void setObjectCaptureSession(SessionPtr session);
    void attachListeners();
    void detachListeners();
    template <typename T>
    std::shared_ptr<bool> addListener(AsyncStream<T> stream);
    // Hands every value of `stream` to `apply` while `alive` holds.
    template <typename T>
    void readUpdates(AsyncStream<T> stream, std::shared_ptr<bool> alive, void (AppDataModel::*apply)(const T &));
    // The const reference parameter matches the member pointer readUpdates expects, with
    // CaptureState as T. applyFeedback fits in the same way with FeedbackSet, so a changed
    // signature here breaks the listener that uses it.
    void onSessionStateChanged(const ObjectCapture::CaptureState &state);
    void applyFeedback(const ObjectCapture::FeedbackSet &feedback);
    void deleteScansFolder();
    void setLidarEquipped(bool value);
    void setAlertMessage(const QString &value);
    void setShowPreviewModel(bool value);

    // Members are built in declaration order, so this must stay above logger_ for the logger to be
    // made from it.
    Services services_;
    Logger logger_;
    // Members are destroyed in reverse order, so listeners_ is torn down while this session still
    // exists.
    SessionPtr objectCaptureSession_;
    std::unique_ptr<Photogrammetry::Session> photogrammetrySession_;
    std::unique_ptr<CaptureFolderManager> scanFolderManager_;
    // The property is CONSTANT, so the constructor must set this pointer and nothing may replace
    // it later: QML bindings would not be told. It has no initialiser here.
    TimedMessageList *messageList_;
    // Differs from ready, so the constructor's final write is a real transition, from notSet to
    // ready.
    ModelState state_ = ModelState::notSet;
    OrbitState orbitState_ = OrbitState::initial;
    Orbit orbit_ = Orbit::orbit1;
    bool isObjectFlipped_ = false;
    bool hasIndicatedFlipObjectAnyway_ = false;
    bool showAlert_ = false;
    // Starts true, unlike the other flags, so the device counts as equipped until
    // setLidarEquipped(false) is called.
    bool lidarEquipped_ = true;
    QString alertMessage_;
    std::optional<ObjectCapture::Error> error_;
    bool showPreviewModel_ = false;
    // A running listener: its flag is cleared to silence it, and its waiting read is
    // cancelled, or the stream and the read would keep each other alive.
    struct Listener {
        // Shared because readUpdates takes its own copy: a read that wakes after this entry is
        // gone still has a valid flag to test.
        std::shared_ptr<bool> alive;
        // Hides the stream's value type, so listeners for different types fit into one vector.
        std::function<void()> cancelRead;
    };
    std::vector<Listener> listeners_;
    ObjectCapture::FeedbackSet currentFeedback_;
    // A default-constructed QFuture reports itself as cancelled as well as finished, so
    // isCanceled() alone does not show that a removal was stopped.
    QFuture<void> snapshotsDeletion_;
};
