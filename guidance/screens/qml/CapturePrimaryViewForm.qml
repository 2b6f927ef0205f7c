import QtQuick
import QtQuick.Controls
import Elomir.Shell
import Elomir.Guidance

// The capture screen: the camera feed with its gradient, the overlay, and the help and
// review sheets.
Item {
    id: root
    required property CapturePrimaryView view

    ObjectCaptureView {
        id: feed
        anchors.fill: parent
        visible: root.view.cameraSessionReady
        session: root.view.session
        layer.enabled: root.view.blurRadius > 0
        opacity: root.view.blurRadius > 0 ? 0.55 : 1
        Behavior on opacity { NumberAnimation { duration: 250 } }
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
