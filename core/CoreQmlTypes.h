#pragma once

// Registers the capture model's types with QML as module "Elomir.Core" 1.0: the enumerations
// under `ElomirCore`, used scoped (ElomirCore.ModelState.capturing, since two enumerations
// share "capturing"); `AppDataModel` and `TimedMessageList` as uncreatable types; and
// `FeedbackView`. Safe to call more than once.
void registerCoreQmlTypes();
