import QtQuick
import QtQuick.Controls
import Elomir.Controls
import Elomir.Guidance

// The capture screen: the camera feed with its gradient, the overlay, and the help and
// review sheets.
Item {
    id: root
    required property CapturePrimaryView view

    // Until the camera may show, an empty text stands in.
    Text {
        anchors.centerIn: parent
        visible: !root.view.cameraSessionReady
        text: ""
        Accessible.ignored: true
    }

    // The session's feed with its own guidance, blurred behind the review sheet; it fades
    // in and out with the camera.
    ObjectCaptureView {
        id: feed
        objectName: "cameraFeed"
        anchors.fill: parent
        session: root.view.session
        opacity: root.view.cameraSessionReady ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: Motion.duration } }
        blurRadius: root.view.blurRadius
        blurAmount: root.view.blurRadius > 0 ? 1 : 0
        Behavior on blurAmount { NumberAnimation { duration: Motion.duration } }
        Accessible.role: Accessible.Graphic
        Accessible.name: root.view.cameraFeedAccessibleName
        GradientBackground { frameHeight: 300 }
    }

    Loader {
        anchors.fill: parent
        active: root.view.overlay !== null
        sourceComponent: CaptureOverlayViewForm { view: root.view.overlay }
    }

    Popup {
        id: help
        parent: Overlay.overlay
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        modal: true
        visible: root.view.showInfo
        onClosed: root.view.showInfo = false
        background: Rectangle { color: "white" }
        contentItem: Loader {
            active: root.view.helpPageView !== null
            sourceComponent: HelpPageViewForm { view: root.view.helpPageView }
        }
    }

    Popup {
        id: review
        parent: Overlay.overlay
        y: 40
        width: parent ? parent.width : 0
        height: parent ? parent.height - 40 : 0
        modal: true
        padding: 0
        visible: root.view.showOnboardingView
        closePolicy: Popup.NoAutoClose
        background: Rectangle { color: "transparent" }
        contentItem: Loader {
            active: root.view.onboardingView !== null
            sourceComponent: OnboardingViewForm {
                view: root.view.onboardingView
                onSwipedDown: root.view.swipeDismissOnboardingView()
            }
        }
    }
}
