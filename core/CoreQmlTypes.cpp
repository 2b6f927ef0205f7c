/*
 * Registers the types on the first call and returns early on later ones; it must run before QML
 * that imports the module is loaded.
 */
#include "CoreQmlTypes.h"

#include "AppDataModel.h"
#include "CaptureTypes.h"
#include "FeedbackView.h"
#include "TimedMessageList.h"

#include <QtQml/qqml.h>

void registerCoreQmlTypes()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    const char *uri = "Elomir.Core";
    qmlRegisterUncreatableMetaObject(ElomirCore::staticMetaObject, uri, 1, 0, "ElomirCore",
                                     QStringLiteral("Enumerations only"));
    qmlRegisterUncreatableType<AppDataModel>(uri, 1, 0, "AppDataModel", QStringLiteral("Use the shared model"));
    qmlRegisterUncreatableType<TimedMessageList>(uri, 1, 0, "TimedMessageList",
                                                 QStringLiteral("Owned by the capture model"));
    // The only type here that QML may create itself; for the others an attempt fails with the text
    // given.
    qmlRegisterType<FeedbackView>(uri, 1, 0, "FeedbackView");
}
