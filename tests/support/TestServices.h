#pragma once

#include "Console.h"
#include "DesktopDevice.h"
#include "DocumentsFolder.h"
#include "Logging.h"
#include "MemoryCredentialStore.h"
#include "Scheduler.h"
#include "ServiceSettings.h"
#include "UuidSource.h"

#include <QCoreApplication>
#include <QHash>
#include <QSettings>
#include <QTranslator>
#include <QTemporaryDir>

#include <memory>

// A sequence of predictable UUIDs: 00000000-0000-0000-0000-000000000001, ...
class SequenceUuidSource final : public UuidSource {
public:
    QUuid next() override;

private:
    quint64 counter_ = 0;
};

// Every platform service a unit needs, for one test: a manual clock, captured log and
// console lines, a settings file, a documents folder and a photo library in a fresh
// temporary folder, an in-memory credential store and a headless device.
struct TestServices {
    TestServices();

    QTemporaryDir temp;
    std::shared_ptr<CapturingLogSink> logSink = std::make_shared<CapturingLogSink>();
    Logging logging{QStringLiteral("com.elomir.capture"), logSink};
    CapturingConsole console;
    std::unique_ptr<QSettings> settings;
    DocumentsFolder documents;
    ManualScheduler scheduler;
    MemoryCredentialStore credentials;
    std::unique_ptr<DesktopDevice> device;
    SequenceUuidSource uuids;

    // The user's documents folder stand-in (parent of the application's own).
    QString userDocumentsPath() const;
};

// Installs the compiled English catalogue into the running test application.
void installTestLocalization();

// A second language for a few catalogue ids, installed in front of the English one while
// it lives: a text that does not change with it was not looked up in the catalogue.
class TestTranslation final : public QTranslator {
public:
    explicit TestTranslation(QHash<QByteArray, QString> texts) : texts_(std::move(texts))
    {
        QCoreApplication::installTranslator(this);
    }
    ~TestTranslation() override { QCoreApplication::removeTranslator(this); }
    QString translate(const char *, const char *sourceText, const char *, int) const override
    {
        return texts_.value(sourceText);
    }
    bool isEmpty() const override { return false; }

private:
    QHash<QByteArray, QString> texts_;
};
