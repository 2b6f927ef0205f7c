#pragma once

#include "HttpServer.h"
#include "ModelingQueue.h"

#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// A fault to inject: for requests of `route` (optionally of one chunk index), on the
// listed occurrences (1-based; empty = every one), do `action`.
struct ServiceFault {
    enum class Action { drop, status, error, noSlot, delay };
    QString route;          // "upload", "save", "chunk", "image", "page", "custom", "*"
    int chunkIndex = -1;    // for "chunk=N"
    QSet<int> occurrences;  // empty: every occurrence
    Action action = Action::error;
    int value = 0;          // status code or delay in ms

    // "ROUTE[=INDEX]:N[,N...]|*:ACTION", ACTION = drop | status=CODE | error | noslot | delay=MS
    static std::optional<ServiceFault> parse(const QString &text, QString *error = nullptr);
};

struct ServiceOptions {
    QHostAddress bind = QHostAddress::LocalHost;
    quint16 port = 0;
    QString dataPath;
    QString baseUrl;        // empty: http://<bind>:<port>/
    QString appKey;
    QStringList userKeys;
    int slotCount = 4;
    int takesPerKey = 2;    // takes one key may have coming in at once
    int takeIdleSeconds = 900; // an incomplete take with no chunk for this long is dropped
    qint64 maxBody = 512ll * 1024 * 1024;
    HttpLimits limits;
    QList<ServiceFault> faults;
    ModelingSettings modeling;
    // model-viewer's module, which the code's pages load from the service itself.
    QString modelViewerScript = QStringLiteral(ELOMIR_MODEL_VIEWER_SCRIPT);

    // Parses the command line (arguments without the program name). On failure returns
    // nothing and sets `error`.
    static std::optional<ServiceOptions> parse(const QStringList &arguments, QString *error);
    static QString usage();
};
