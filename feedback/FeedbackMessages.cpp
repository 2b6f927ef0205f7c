#include "FeedbackMessages.h"

namespace FeedbackMessages {

std::optional<QString> messageFor(ObjectCapture::Feedback feedback)
{
    using ObjectCapture::Feedback;
    switch (feedback) {
    case Feedback::objectTooClose:
        //: Feedback message to move back for object capture
        //% "Move Farther Away"
        return qtTrId("Move Farther Away (Object Capture)");
    case Feedback::objectTooFar:
        //: Feedback message to move closer for object capture
        //% "Move Closer"
        return qtTrId("Move Closer (Object Capture)");
    case Feedback::movingTooFast:
        //: Feedback message to slow down for object capture
        //% "Move slower"
        return qtTrId("Move slower (Object Capture)");
    case Feedback::environmentLowLight:
    case Feedback::environmentTooDark:
        //: Feedback message to increase lighting for object capture
        //% "More Light Required"
        return qtTrId("More Light Required (Object Capture)");
    case Feedback::outOfFieldOfView:
        //: Feedback message to aim at your object for object capture
        //% "Aim at your object"
        return qtTrId("Aim at your object (Object Capture)");
    default:
        return std::nullopt;
    }
}

QString moveSlowlyAroundObject()
{
    //: Guided feedback message to move slowly around object to start capturing.
    //% "Move slowly around your object."
    static const QString text = qtTrId("Move slowly around your object. (Object Capture, Segment, Feedback)");
    return text;
}

QString flipObjectAndMoveAround()
{
    //: Guided feedback message for user to move around object again after flipping.
    //% "Flip object on its side and move around."
    static const QString text = qtTrId("Flip object on its side and move around. (Object Capture, Segment, Feedback)");
    return text;
}

QString moveLowAndCaptureAgain()
{
    //: Guided feedback message for user to move around object again from a lower angle without flipping
    //% "Move low and capture again."
    static const QString text = qtTrId("Move low and capture again. (Object Capture, Segment, Feedback)");
    return text;
}

QString moveAboveObjectAndCaptureAgain()
{
    //: Guided feedback message for user to move around object again from a higher angle without flipping
    //% "Move above your object and capture again."
    static const QString text = qtTrId("Move above your object and capture again. (Object Capture, Segment, Feedback)");
    return text;
}

} // namespace FeedbackMessages
