#pragma once

#include "ObjectCaptureSession.h"

#include <QString>

#include <optional>

// The capture session's feedback values as texts for the user, and the pass guidance texts.
namespace FeedbackMessages {

// None for values that are not shown to the user.
std::optional<QString> messageFor(ObjectCapture::Feedback feedback);

// Pass guidance texts, looked up once and kept.
QString moveSlowlyAroundObject();
QString flipObjectAndMoveAround();
QString moveLowAndCaptureAgain();
QString moveAboveObjectAndCaptureAgain();

} // namespace FeedbackMessages
