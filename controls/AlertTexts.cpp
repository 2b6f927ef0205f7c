#include "AlertTexts.h"

QString AlertTexts::ok()
{
    //: Button that closes an alert.
    //% "OK"
    return qtTrId("OK");
}

QString AlertTexts::cancel()
{
    //: Button of an alert with a choice that closes it without choosing.
    //% "Cancel"
    return qtTrId("Cancel (Alert)");
}
