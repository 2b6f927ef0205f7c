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

// `text` with every non-empty secret replaced by "<private>" in each form a service may
// echo it (as sent, percent-encoded, form-encoded): no key may reach a console line or a
// screen.
QString withoutSecrets(QString text, const QStringList &secrets);

} // namespace ServiceReplies
