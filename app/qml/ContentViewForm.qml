import QtQuick
import QtQuick.Controls
import Elomir.Shell
import Elomir.Guidance
import Elomir.App

// The root screen: the capture screen, the busy indicator or the video mode, the
// reconstruction sheet, and the two application alerts.
Item {
    id: root
    required property ContentView view
    readonly property color background: view.darkColorScheme ? "black" : "white"
    readonly property color foreground: view.darkColorScheme ? "white" : "black"

    Rectangle { anchors.fill: parent; color: root.background }

    Loader {
        anchors.fill: parent
        active: root.view.screen === ContentView.CaptureScreen && root.view.capturePrimaryView !== null
        sourceComponent: CapturePrimaryViewForm { view: root.view.capturePrimaryView }
    }

    CircularProgressView {
        visible: root.view.screen === ContentView.BusyIndicator
        dark: root.view.darkColorScheme
    }

    Text {
        anchors.centerIn: parent
        width: parent.width - 64
        visible: root.view.screen === ContentView.VideoCapture
        text: root.view.videoCapturePlaceholder
        color: root.foreground
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
    }

    Popup {
        id: reconstructionSheet
        parent: Overlay.overlay
        y: 40
        width: parent ? parent.width : 0
        height: parent ? parent.height - 40 : 0
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: root.view.showReconstructionView
        background: Rectangle { color: root.background; radius: 12 }
        contentItem: Item {
            Text {
                anchors.centerIn: parent
                width: parent.width - 48
                visible: root.view.reconstructionOutputFile !== ""
                text: root.view.reconstructionPlaceholder + "\n\n" + root.view.reconstructionOutputFile
                color: root.foreground
                wrapMode: Text.WrapAnywhere
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    AlertDialog {
        title: root.view.infoAlertTitle
        message: root.view.infoAlertMessage
        buttonTitle: root.view.alertButtonTitle
        visible: root.view.showInfoAlert && !root.view.showErrorAlert
        onAccepted: root.view.dismissInfoAlert()
    }

    AlertDialog {
        title: root.view.errorAlertTitle
        message: ""
        buttonTitle: root.view.alertButtonTitle
        visible: root.view.showErrorAlert
        onAccepted: root.view.acknowledgeErrorAlert()
    }
}
