#include "ObjectCaptureSession.h"

namespace ObjectCapture {

QString Error::text() const
{
    switch (code) {
    case Code::cancelled: return QStringLiteral("cancelled");
    case Code::invalidImagesDirectory: return QStringLiteral("invalidImagesDirectory(%1)").arg(message);
    case Code::invalidCheckpointDirectory: return QStringLiteral("invalidCheckpointDirectory(%1)").arg(message);
    case Code::sessionFailed: return message.isEmpty() ? QStringLiteral("sessionFailed") : message;
    }
    return message;
}

QString CaptureState::text() const
{
    switch (kind) {
    case Kind::initializing: return QStringLiteral("initializing");
    case Kind::ready: return QStringLiteral("ready");
    case Kind::detecting: return QStringLiteral("detecting");
    case Kind::capturing: return QStringLiteral("capturing");
    case Kind::finishing: return QStringLiteral("finishing");
    case Kind::completed: return QStringLiteral("completed");
    case Kind::failed: return QStringLiteral("failed(%1)").arg(error.text());
    }
    return QString();
}

} // namespace ObjectCapture
