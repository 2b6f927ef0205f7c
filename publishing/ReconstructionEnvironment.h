#pragma once

#include "DocumentsFolder.h"
#include "Logging.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class AppDataModel;
class Console;
class Device;
class PublishingServiceClient;
class QSettings;
class Scheduler;

// What the reconstruction and result screens find in their environment: the capture
// model and the services they call. The composition root makes one and hands it to the
// screens (QML: the `environment` property of their forms). Nothing here is owned.
class ReconstructionEnvironment : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")

public:
    struct Services {
        AppDataModel *appModel = nullptr;
        const Logging *logging = nullptr;
        Console *console = nullptr;
        Scheduler *scheduler = nullptr;
        DocumentsFolder documents{QString()};
        QSettings *settings = nullptr;
        Device *device = nullptr;
        PublishingServiceClient *publisher = nullptr;
        QString siteName; // the service's public site name, shown to users
    };

    explicit ReconstructionEnvironment(Services services, QObject *parent = nullptr)
        : QObject(parent), services_(std::move(services))
    {
    }

    AppDataModel &appModel() const { return *services_.appModel; }
    Logger logger(const QString &category) const { return services_.logging->logger(category); }
    Console &console() const { return *services_.console; }
    Scheduler &scheduler() const { return *services_.scheduler; }
    const DocumentsFolder &documents() const { return services_.documents; }
    QSettings &settings() const { return *services_.settings; }
    Device &device() const { return *services_.device; }
    PublishingServiceClient &publisher() const { return *services_.publisher; }
    const QString &siteName() const { return services_.siteName; }

private:
    Services services_;
};
