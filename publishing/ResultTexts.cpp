#include "ResultTexts.h"

#include "Device.h"

#include <QStringList>

QString ResultTexts::notAnElomirAddress()
{
    //: The service answered an upload with something that is not a code image address.
    //% "The service's answer is not the address of an Elomir. Please try again."
    return qtTrId("The service's answer is not the address of an Elomir. Please try again. (Result screen)");
}

QString ResultTexts::notAnElomirAddressTitle()
{
    //: Title of the alert when the service answered an upload with something that is not a code image address.
    //% "The service's answer is not a code address."
    return qtTrId("The service's answer is not a code address. (Result screen)");
}

QString ResultTexts::codeImageNotLoaded()
{
    //: Shown instead of the code image when it could not be downloaded or read.
    //% "Your Elomir could not be loaded."
    return qtTrId("Your Elomir could not be loaded. (Result screen)");
}

QString ResultTexts::keyNotKept(const QString &reason)
{
    //: The user's API key could not be stored securely; the store's reason follows.
    //% "The API key could not be kept on this device: %1"
    return qtTrId("The API key could not be kept on this device: %1 (Result screen)").arg(reason);
}

QString ResultTexts::tryAgain()
{
    //: Button that repeats a step that failed (loading the code image, uploading a take).
    //% "Try again"
    return qtTrId("Try again (Result screen)");
}

QString ResultTexts::shared(const ShareOutcome &outcome)
{
    QStringList lines;
    if (outcome.presentedShareSheet) {
        //: The platform's share sheet was shown with the code image.
        //% "Elomir shared"
        lines << qtTrId("Elomir shared (Result screen)");
    }
    if (outcome.copiedToClipboard) {
        //: The desktop has no share sheet: the code image was put on the clipboard.
        //% "Your Elomir has been copied to the clipboard."
        lines << qtTrId("Your Elomir has been copied to the clipboard. (Result screen)");
    }
    if (!outcome.openedFolders.isEmpty()) {
        //: The desktop has no share sheet: the folder of the shared file was opened.
        //% "The folder holding your Elomir has been opened."
        lines << qtTrId("The folder holding your Elomir has been opened. (Result screen)");
    }
    return lines.join(QLatin1Char('\n'));
}
