#pragma once

#include <QString>
#include <QStringList>

// What a console line may quote of text that came from outside (a service's reply, an
// error): the keys in `secrets` replaced (ServiceReplies::withoutSecrets), and at most
// `maxChars` characters.
namespace ConsoleQuote {
constexpr qsizetype maxChars = 300;

QString of(const QString &text, const QStringList &secrets);
} // namespace ConsoleQuote
