#include "ServiceOptions.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <sys/resource.h>

// Checks the whole text against one pattern first, so the code after the match only has to convert
// pieces already known to have the right shape. `error` may be null here, unlike in
// ServiceOptions::parse.
std::optional<ServiceFault> ServiceFault::parse(const QString &text, QString *error)
{
    // Groups: 1 route, 2 chunk index, 3 occurrences, 4 whole action, 5 status code, 6 delay. For
    // "chunk=3:1,2:status=503" they give route "chunk", index 3, occurrences {1, 2} and value 503.
    // The pattern is static so that it is built once.
    static const QRegularExpression form(
        QStringLiteral("^(upload|save|chunk|image|page|custom|\\*)(?:=([0-9]+))?:(\\*|[0-9]+(?:,[0-9]+)*):"
                       "(drop|error|noslot|status=([0-9]{3})|delay=([0-9]+))$"));
    const auto match = form.match(text);
    if (!match.hasMatch()) {
        if (error)
            *error = QStringLiteral("invalid fault \"%1\"").arg(text);
        return std::nullopt;
    }
    ServiceFault fault;
    fault.route = match.captured(1);
    // A group that took no part in the match starts at -1. Without an index, chunkIndex keeps its
    // default of -1.
    if (match.capturedStart(2) >= 0) {
        if (fault.route != QLatin1String("chunk")) {
            if (error)
                *error = QStringLiteral("only chunk faults take an index: \"%1\"").arg(text);
            return std::nullopt;
        }
        fault.chunkIndex = match.captured(2).toInt();
    }
    // For "*" the set stays empty, which by the rule in the header means every occurrence.
    if (match.captured(3) != QLatin1String("*"))
        for (const QString &n : match.captured(3).split(','))
            fault.occurrences.insert(n.toInt());
    const QString action = match.captured(4);
    if (action == QLatin1String("drop"))
        fault.action = Action::drop;
    else if (action == QLatin1String("error"))
        fault.action = Action::error;
    else if (action == QLatin1String("noslot"))
        fault.action = Action::noSlot;
    else if (action.startsWith(QLatin1String("status="))) {
        fault.action = Action::status;
        fault.value = match.captured(5).toInt();
    } else {
        // The pattern admits only five actions, so what reaches this branch is a delay. A new
        // action added to the pattern needs its own branch above, or it would be taken for a
        // delay.
        fault.action = Action::delay;
        fault.value = match.captured(6).toInt();
    }
    return fault;
}

QString ServiceOptions::usage()
{
    return QStringLiteral(
        "usage: elomir-devservice --data DIR [options]\n"
        "  --port N           port to listen on (0 = any free port; default 0)\n"
        "  --bind ADDRESS     address to bind (default 127.0.0.1)\n"
        "  --data DIR         data folder (models, codes, videos)\n"
        "  --base-url URL     public base address used in replies (default http://<bind>:<port>/)\n"
        "  --app-key KEY      the application's own key\n"
        "  --user-key KEY     a user's key (repeatable)\n"
        "  --slots N          videos that may be in progress at once (default 4)\n"
        "  --takes-per-key N  takes one key may have coming in at once (default 2)\n"
        "  --take-idle-s N    an incomplete take with no chunk for N seconds is dropped (default 900)\n"
        "  --connections N    open connections in all (default 256, at most half the open files allowed)\n"
        "  --connections-per-peer N  open connections from one address (default 32)\n"
        "  --max-body BYTES   largest accepted request body (default 536870912)\n"
        "  --fault SPEC       inject a fault (repeatable): ROUTE[=CHUNK]:N[,N...]|*:ACTION\n"
        "                     ROUTE = upload|save|chunk|image|page|custom|*,\n"
        "                     ACTION = drop|error|noslot|status=CODE|delay=MS\n"
        "  --drop-chunk I[:N] drop the connection for the first N sends of chunk I (default 1)\n"
        "  --delay MS         delay every reply\n"
        "  --modeling on|off  model every complete video take into a USDZ (default on)\n"
        "  --modeling-frames N  frames picked from a take for modeling (default 80)\n"
        "  --object-height-cm N  the filmed object's height, for the model's scale\n"
        "                     (default: the engine's assumed height)\n"
        "  --modeling-jobs N  takes modelled at once (default 1)\n"
        "  --modeling-queue local|redis://[:PASSWORD@]HOST:PORT  where jobs run: worker processes\n"
        "                     here (default) or a pool of elomir-modeling-worker --queue on any machine;\n"
        "                     Redis must be reachable by the service and its workers only\n"
        "  --worker-token-file FILE  the token pool workers show (needed with a Redis queue); with it\n"
        "                     operators read a job whole, worker and full error, at modeling/<code>/status\n"
        "  --model-viewer FILE  model-viewer's module for the code's pages (default: the build's copy)\n");
}

std::optional<ServiceOptions> ServiceOptions::parse(const QStringList &arguments, QString *error)
{
    ServiceOptions options;
    // Connections past the descriptors left would be accepted and never answered; the
    // service keeps some for its files (spooled bodies, chunks, replies).
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        options.limits.connections = int(qBound<rlim_t>(8, files.rlim_cur / 2, rlim_t(options.limits.connections)));
    auto fail = [error](const QString &message) {
        *error = message;
        return std::nullopt;
    };
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &name = arguments[i];
        if (i + 1 >= arguments.size())
            return fail(QStringLiteral("option %1 needs a value").arg(name));
        const QString value = arguments[++i];
        bool ok = true;
        if (name == QLatin1String("--port")) {
            const uint port = value.toUInt(&ok);
            if (!ok || port > 65535)
                return fail(QStringLiteral("invalid port \"%1\"").arg(value));
            options.port = quint16(port);
        } else if (name == QLatin1String("--bind")) {
            if (!options.bind.setAddress(value))
                return fail(QStringLiteral("invalid bind address \"%1\"").arg(value));
        } else if (name == QLatin1String("--data")) {
            options.dataPath = value;
        } else if (name == QLatin1String("--base-url")) {
            const QUrl url(value, QUrl::StrictMode);
            if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
                || !value.endsWith('/'))
                return fail(QStringLiteral("the base URL must be an http(s) address ending in \"/\""));
            options.baseUrl = value;
        } else if (name == QLatin1String("--app-key")) {
            options.appKey = value;
        } else if (name == QLatin1String("--user-key")) {
            options.userKeys << value;
        } else if (name == QLatin1String("--slots")) {
            options.slotCount = value.toInt(&ok);
            if (!ok || options.slotCount < 0)
                return fail(QStringLiteral("invalid slot count \"%1\"").arg(value));
        } else if (name == QLatin1String("--takes-per-key")) {
            options.takesPerKey = value.toInt(&ok);
            if (!ok || options.takesPerKey < 1)
                return fail(QStringLiteral("invalid take count \"%1\"").arg(value));
        } else if (name == QLatin1String("--take-idle-s")) {
            options.takeIdleSeconds = value.toInt(&ok);
            if (!ok || options.takeIdleSeconds < 1)
                return fail(QStringLiteral("invalid idle time \"%1\"").arg(value));
        } else if (name == QLatin1String("--connections")) {
            options.limits.connections = value.toInt(&ok);
            if (!ok || options.limits.connections < 1)
                return fail(QStringLiteral("invalid connection count \"%1\"").arg(value));
        } else if (name == QLatin1String("--connections-per-peer")) {
            options.limits.connectionsPerPeer = value.toInt(&ok);
            if (!ok || options.limits.connectionsPerPeer < 1)
                return fail(QStringLiteral("invalid connection count \"%1\"").arg(value));
        } else if (name == QLatin1String("--max-body")) {
            options.maxBody = value.toLongLong(&ok);
            if (!ok || options.maxBody < 0)
                return fail(QStringLiteral("invalid body limit \"%1\"").arg(value));
        } else if (name == QLatin1String("--fault")) {
            QString faultError;
            const auto fault = ServiceFault::parse(value, &faultError);
            if (!fault)
                return fail(faultError);
            options.faults << *fault;
        } else if (name == QLatin1String("--drop-chunk")) {
            const QStringList parts = value.split(':');
            const int index = parts.value(0).toInt(&ok);
            const int count = parts.size() > 1 ? parts[1].toInt() : 1;
            if (!ok || index < 0 || count < 1 || parts.size() > 2)
                return fail(QStringLiteral("invalid --drop-chunk \"%1\"").arg(value));
            ServiceFault fault;
            fault.route = QStringLiteral("chunk");
            fault.chunkIndex = index;
            fault.action = ServiceFault::Action::drop;
            for (int n = 1; n <= count; ++n)
                fault.occurrences.insert(n);
            options.faults << fault;
        } else if (name == QLatin1String("--modeling")) {
            if (value != QLatin1String("on") && value != QLatin1String("off"))
                return fail(QStringLiteral("--modeling takes on or off, not \"%1\"").arg(value));
            options.modeling.enabled = value == QLatin1String("on");
        } else if (name == QLatin1String("--modeling-frames")) {
            options.modeling.frames = value.toInt(&ok);
            if (!ok || options.modeling.frames < 3 || options.modeling.frames > 1000)
                return fail(QStringLiteral("invalid frame count \"%1\" (3 to 1000)").arg(value));
        } else if (name == QLatin1String("--object-height-cm")) {
            const double height = value.toDouble(&ok);
            if (!ok || !(height > 0) || height > 10000)
                return fail(QStringLiteral("invalid object height \"%1\"").arg(value));
            options.modeling.objectHeightCm = height;
        } else if (name == QLatin1String("--modeling-jobs")) {
            options.modeling.concurrentJobs = value.toInt(&ok);
            if (!ok || options.modeling.concurrentJobs < 1 || options.modeling.concurrentJobs > 16)
                return fail(QStringLiteral("invalid job count \"%1\" (1 to 16)").arg(value));
        } else if (name == QLatin1String("--modeling-queue")) {
            options.modeling.queue.reset();
            if (value != QLatin1String("local")) {
                QString queueError;
                options.modeling.queue = RedisAddress::parse(value, &queueError);
                if (!options.modeling.queue)
                    return fail(queueError);
            }
        } else if (name == QLatin1String("--worker-token-file")) {
            QFile file(value);
            if (!file.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("cannot read the worker token file %1").arg(value));
            options.modeling.workerToken = file.readAll().trimmed();
            if (options.modeling.workerToken.size() < 16)
                return fail(QStringLiteral("the worker token in %1 is shorter than 16 characters").arg(value));
        } else if (name == QLatin1String("--model-viewer")) {
            options.modelViewerScript = value;
        } else if (name == QLatin1String("--delay")) {
            ServiceFault fault;
            fault.route = QStringLiteral("*");
            fault.action = ServiceFault::Action::delay;
            fault.value = value.toInt(&ok);
            if (!ok || fault.value < 0)
                return fail(QStringLiteral("invalid delay \"%1\"").arg(value));
            options.faults << fault;
        } else {
            return fail(QStringLiteral("unknown option %1").arg(name));
        }
    }
    if (options.dataPath.isEmpty())
        return fail(QStringLiteral("--data DIR is required"));
    if (options.modeling.queue && options.modeling.workerToken.isEmpty())
        return fail(QStringLiteral("a Redis modeling queue needs --worker-token-file"));
    return options;
}
