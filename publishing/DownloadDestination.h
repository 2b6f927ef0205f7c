#pragma once

#include <QSet>
#include <QString>

// Where a file that a web page downloads is written: the application's documents folder
// joined with the name the server suggests. That name comes from the network, so it is
// reduced to a plain file name first, and an existing file is never overwritten.
namespace DownloadDestination {

// The suggested name as a plain file name: no folders, no "." or "..", no path
// separators of any kind, no control characters, not hidden, at most 255 bytes.
// Falls back to "download" when nothing usable is left.
QString safeFileName(const QString &suggestedName);

// A path in `folder` for `suggestedName` that names no existing file and none of
// `reserved` (paths already handed out): "name.ext", then "name-1.ext", "name-2.ext", ...
QString freePath(const QString &folder, const QString &suggestedName, const QSet<QString> &reserved = {});

} // namespace DownloadDestination
