#include "BoundingBoxGuidanceView.h"

using Kind = ObjectCapture::CaptureState::Kind;

BoundingBoxGuidanceView::BoundingBoxGuidanceView(const ScreenEnvironment &environment, ObjectCapture::Session *session,
                                                 bool hasDetectionFailed, QObject *parent)
    : QObject(parent), environment_(environment), session_(session), hasDetectionFailed_(hasDetectionFailed)
{
    if (session_)
        connect(session_, &ObjectCapture::Session::stateChanged, this, &BoundingBoxGuidanceView::changed);
}

std::optional<QString> BoundingBoxGuidanceView::instructionFor(Kind state, bool hasDetectionFailed)
{
    switch (state) {
    case Kind::ready:
        if (hasDetectionFailed) {
            //: Feedback message when detection has failed.
            //% "Can‘t find your object. It should be larger than 3in (8cm) in each dimension."
            return qtTrId("Can‘t find your object. It should be larger than 3in (8cm) in each dimension.");
        }
        //: Feedback message to fill camera feed with object.
        //% "Move close and center the dot on your object, then tap Continue."
        return qtTrId("Move close and center the dot on your object, then tap Continue. (Object Capture, State)");
    case Kind::detecting:
        //: Feedback message to size box to object.
        //% "Move around to ensure that the whole object is inside the box. Drag handles to manually resize."
        return qtTrId("Move around to ensure that the whole object is inside the box. Drag handles to manually resize. (Object Capture, State)");
    default:
        return std::nullopt;
    }
}

void BoundingBoxGuidanceView::setHasDetectionFailed(bool value)
{
    if (hasDetectionFailed_ == value)
        return;
    hasDetectionFailed_ = value;
    emit changed();
}

std::optional<QString> BoundingBoxGuidanceView::instruction() const
{
    if (!session_)
        return std::nullopt;
    return instructionFor(session_->state().kind, hasDetectionFailed_);
}

QString BoundingBoxGuidanceView::title() const
{
    //: Title of the guidance shown while the object is being found.
    //% "Elomir Object Capture"
    return qtTrId("Elomir Object Capture");
}

qreal BoundingBoxGuidanceView::maximumTextWidth() const
{
    return environment_.horizontalSizeClass() == SizeClass::regular ? 400 : 360;
}
