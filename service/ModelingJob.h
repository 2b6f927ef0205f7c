#pragma once

#include "ModelingJobSettings.h"
#include "PhotogrammetrySession.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// One take modelled, as the worker process runs it: frames picked from the take, the
// photos-only engine on them, the model read back to check it. Everything it makes
// goes into its work folder; the model is "model.usdz" there.
class ModelingJob final : public QObject {
    Q_OBJECT
public:
    using Settings = ModelingJobSettings;

    ModelingJob(Settings settings, Photogrammetry::SessionFactory &engine, QObject *parent = nullptr);
    ~ModelingJob() override;

    QString modelPath() const;
    // Starts on this thread's event loop; reports `finished` once.
    void start();

signals:
    // Stage names as the service's status gives them; fraction of the whole job.
    void progressed(const QString &stage, double fraction);
    // {"frames", "triangles", "bytes"} when the model is written and reads back;
    // {"error"} otherwise.
    void finished(const QJsonObject &result);

private:
    void pickFrames();
    void reconstruct();
    void readOutput();
    void checkModel();
    void report(const QString &stage, double fraction);
    void fail(const QString &reason);

    Settings settings_;
    Photogrammetry::SessionFactory &engine_;
    std::unique_ptr<Photogrammetry::Session> session_;
    Photogrammetry::OutputStream outputs_;
    QString engineError_;
    bool requestComplete_ = false;
    bool done_ = false;
    int frames_ = 0;
    QString stage_;
    double fraction_ = 0;
};
