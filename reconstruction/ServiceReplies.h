#pragma once

#include <QString>
#include <QStringList>

class QNetworkReply;

// How the app reads the service's replies, shared by the photo and the video path.
namespace ServiceReplies {

// Qt reports HTTP error statuses as reply errors too (400, 407 and 418 even as protocol
// or proxy errors); only a failure without any HTTP reply is a transport failure.
bool isTransportFailure(const QNetworkReply *reply);
// The reply's HTTP status; 0 when none arrived.
int httpStatus(const QNetworkReply *reply);

// `text` with every non-empty secret, as sent and percent-encoded, replaced by "<private>":
// a service may echo a form back, and no key may reach a console line or a screen.
QString withoutSecrets(QString text, const QStringList &secrets);

} // namespace ServiceReplies
