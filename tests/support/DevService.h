#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// Runs the built elomir-devservice as a process for one test: a free loopback port,
// a fresh data folder, a known application key and user key. Tests that use it add
// `add_dependencies(<test> elomir-devservice)` so the executable is built.
class DevService {
public:
    static inline const QString appKey = QStringLiteral("APPKEY000001");
    static inline const QString userKey = QStringLiteral("USERKEY00001");

    DevService();
    ~DevService();

    // Starts with the default keys plus `extraArguments` (faults, slots, ...) and waits
    // until it prints "listening on <url>". False with `errorString()` on failure.
    bool start(const QStringList &extraArguments = {});
    void stop();

    QUrl baseUrl() const { return baseUrl_; }  // ends with "/"
    QString dataPath() const { return data_.path(); }
    QString errorString() const { return error_; }
    qint64 processId() const { return process_.processId(); }
    // Everything the service printed so far (its access log).
    QString output();

    static QString executablePath();
    // A small valid model, for uploads whose test is not about the model: the service
    // refuses broken ones.
    static QByteArray sampleModel();

private:
    QTemporaryDir data_;
    QProcess process_;
    QUrl baseUrl_;
    QString error_;
    QByteArray output_;
};
