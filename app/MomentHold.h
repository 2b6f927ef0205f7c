#pragma once

#include "Console.h"
#include "PhotogrammetrySession.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class AppDataModel;

// For crash tests (--hold-at): at a moment of its flow the app says so on the console,
// "held at <moment>", and stops still until it is killed, so the kill lands at that moment
// however fast the machine runs. Moments: "images:N", the capture's N-th image;
// "reconstruction:N", with N from 1 to 10 the reconstruction's progress reaching N tenths,
// and 11 the model written.
class MomentHold : public QObject {
    Q_OBJECT

public:
    struct Moment {
        enum class Stage { images, reconstruction };
        Stage stage = Stage::images;
        int count = 1;
        QString text() const;
    };
    // None when `text` names no moment.
    static std::optional<Moment> parse(const QString &text);

    MomentHold(Moment moment, Console &console, QObject *parent = nullptr);

    // Follows the images of every capture session the model starts.
    void watchCapture(AppDataModel &model);
    // Sessions of `engine` whose outputs pass by the hold on their way to the screen.
    std::unique_ptr<Photogrammetry::SessionFactory> watchReconstruction(Photogrammetry::SessionFactory &engine);

    // What a reconstruction output means for the moment; holds when it is reached.
    void reconstructionOutput(const Photogrammetry::Output &output);

private:
    void shotsTaken(int shots);
    [[noreturn]] void hold();

    Moment moment_;
    Console &console_;
    QPointer<QObject> watchedSession_;
};
