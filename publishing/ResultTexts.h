#pragma once

#include <QString>

struct ShareOutcome;

// Texts the photo and the video result screens both show: one catalogue entry each.
namespace ResultTexts {
// The service answered with something that is not the address of a code image.
QString notAnElomirAddress();
// The title of that alert: the service did answer, so it does not blame the connection.
QString notAnElomirAddressTitle();
// The code image could not be downloaded or read.
QString codeImageNotLoaded();
// The user's API key was not kept (no secure store), with the store's reason.
QString keyNotKept(const QString &reason);
// The button that tries a failed step again.
QString tryAgain();
// What a share did, as the share sheet's stand-in says it; empty when nothing was shared.
QString shared(const ShareOutcome &outcome);
} // namespace ResultTexts
